// One version of a drive file, asked for by byte range on behalf of one
// player: every answer checked to be that version's bytes from where they
// were asked, every request observed like the player's first, and a link the
// drive refuses resolved afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>

#include "nimbrel/context_mutex.h"
#include "nimbrel/file_version.h"
#include "nimbrel/net/client.h"
#include "nimbrel/net/mutex.h"
#include "nimbrel/providers/provider.h"
#include "nimbrel/stream_policy.h"

namespace nimbrel {

class trafficStats;

// Where the link for each request comes from.
struct LinkSource {
  // The link as held, with the provider's current credentials (a cookie
  // renewed by an answer since), so that a request an hour later still
  // carries live ones.
  std::function<providers::Link(const providers::Link&)> current;
  // A link resolved afresh after the drive refused the one held: the cached
  // one forgotten, in the cache and in the provider, under the account's lock.
  std::function<providers::Result<providers::Link>(const net::Context&)> afresh;
};

// An answer whose body carries `span` of the version.
struct RangeExchange {
  net::Response response;
  ByteSpan span;
};

enum class RangeFault {
  noAnswer,        // the drive could not be reached, or the context ended: worth another try
  notThisVersion,  // another file, another version, or no range: never to be spliced in
};

class DriveFile {
 public:
  // `client` sends through the player's observed transport and must outlive
  // this; `link` is the one the player's first answer came from.
  DriveFile(const net::Client& client, LinkSource links, providers::Link link, FileVersion version,
            trafficStats& traffic, const StreamPolicy& policy);
  DriveFile(const DriveFile&) = delete;
  DriveFile& operator=(const DriveFile&) = delete;

  // An exchange for the version's bytes from span.first up to at most
  // span.end, asked with Range and the version's If-Range, its body bound to
  // `ctx`. A 401 or 403 is answered by one fresh link and one more request.
  // Safe from many threads at once.
  [[nodiscard]] std::expected<RangeExchange, RangeFault> open(const net::Context& ctx,
                                                              ByteSpan span);

  // Hands the body a stall timeout of the policy's resumeStall: one of this
  // version can be replaced by asking for the rest.
  void replaceWhenSilent(net::Body& body) const;

  [[nodiscard]] const StreamPolicy& policy() const { return policy_; }
  [[nodiscard]] trafficStats& traffic() const { return traffic_; }

 private:
  struct HeldLink {
    providers::Link link;
    std::uint64_t generation = 0;
  };
  [[nodiscard]] HeldLink held();
  // A link the drive has not refused yet: a fresher one another request got
  // since `refused` was held, else one resolved afresh.
  [[nodiscard]] std::expected<HeldLink, RangeFault> renewed(const net::Context& ctx,
                                                            const HeldLink& refused);
  [[nodiscard]] net::Request request(const providers::Link& link, ByteSpan span) const;

  const net::Client& client_;
  const LinkSource links_;
  const FileVersion version_;
  trafficStats& traffic_;
  const StreamPolicy& policy_;

  // Held while a fresh link is resolved, so that requests the drive refused
  // at once wait for that one link instead of each resolving their own.
  // Taken before mu_, and before the account's lock.
  ContextMutex renewing_;
  net::Mutex mu_;  // a leaf lock, never held across a call out
  HeldLink link_ GUARDED_BY(mu_);
};

}  // namespace nimbrel
