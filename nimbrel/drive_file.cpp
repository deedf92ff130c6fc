#include "nimbrel/drive_file.h"

#include <string>
#include <utility>

#include "nimbrel/net/curl_stream_transport.h"
#include "nimbrel/net/mutex.h"

namespace nimbrel {

namespace {

bool refusesTheLink(int status) {
  return status == 401 || status == 403;
}

}  // namespace

DriveFile::DriveFile(const net::Client& client, LinkSource links, providers::Link link,
                     FileVersion version, trafficStats& traffic, const StreamPolicy& policy)
    : client_(client),
      links_(std::move(links)),
      version_(std::move(version)),
      traffic_(traffic),
      policy_(policy),
      link_{std::move(link), 0} {}

std::expected<RangeExchange, RangeFault> DriveFile::open(const net::Context& ctx, ByteSpan span) {
  auto link = held();
  for (bool renewedOnce : {false, true}) {
    auto answer = client_.send(ctx, request(links_.current(link.link), span));
    if (!answer) return std::unexpected(RangeFault::noAnswer);
    if (refusesTheLink(answer->status) && !renewedOnce) {
      answer->body->close();
      auto fresh = renewed(ctx, link);
      if (!fresh) return std::unexpected(fresh.error());
      link = std::move(*fresh);
      continue;
    }
    auto carried = continuation(version_, *answer, span.first);
    if (!carried) {
      answer->body->close();
      return std::unexpected(RangeFault::notThisVersion);
    }
    replaceWhenSilent(*answer->body);
    return RangeExchange{std::move(*answer), *carried};
  }
  std::unreachable();  // the second request always returns
}

void DriveFile::replaceWhenSilent(net::Body& body) const {
  // A body of another transport (none the engine uses) keeps its own limit.
  (void)net::setBodyStallTimeout(body, policy_.resumeStall);
}

DriveFile::HeldLink DriveFile::held() {
  net::MutexLock guard(mu_);
  return link_;
}

std::expected<DriveFile::HeldLink, RangeFault> DriveFile::renewed(const net::Context& ctx,
                                                                  const HeldLink& refused) {
  if (!renewing_.lock(ctx)) return std::unexpected(RangeFault::noAnswer);
  std::unique_lock<ContextMutex> renewal(renewing_, std::adopt_lock);
  if (auto now = held(); now.generation != refused.generation) return now;
  auto fresh = links_.afresh(ctx);
  if (!fresh) {
    // A file the account can no longer resolve is gone for this stream.
    return std::unexpected(ctx.err() ? RangeFault::noAnswer : RangeFault::notThisVersion);
  }
  net::MutexLock guard(mu_);
  link_ = {std::move(*fresh), refused.generation + 1};
  return link_;
}

net::Request DriveFile::request(const providers::Link& link, ByteSpan span) const {
  net::Request asked;
  asked.url = link.URL;
  for (const auto& [name, value] : link.Headers) asked.headers.set(name, value);
  asked.headers.set("Range",
                    "bytes=" + std::to_string(span.first) + "-" + std::to_string(span.end - 1));
  if (auto validator = version_.ifRange(); !validator.empty()) {
    asked.headers.set("If-Range", std::move(validator));
  } else {
    asked.headers.erase("If-Range");
  }
  return asked;
}

}  // namespace nimbrel
