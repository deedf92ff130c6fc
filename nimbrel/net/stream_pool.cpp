#include "nimbrel/net/stream_pool.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <string_view>

#include "nimbrel/net/mutex.h"

namespace nimbrel::net {

namespace {

using namespace std::chrono_literals;

// How often the reaper looks for connections their servers have dropped, and
// for spares that are due.
constexpr auto kReapInterval = 1s;

// The conditions a player's request may carry; the first byte is asked for
// unconditionally.
constexpr std::array<std::string_view, 6> kConditionalHeaders = {
    "Range", "If-Range", "If-None-Match", "If-Match", "If-Modified-Since", "If-Unmodified-Since"};

// A kept connection may carry another request only while its server has sent
// nothing since the last answer ended: any byte would be read as the start of
// the next answer (a body sent with an answer that has none, to a HEAD or as
// a 204 or 304, or bytes past the length), and a hang-up or an error means
// the connection is gone.
bool quiet(curl_socket_t connection) {
  if (connection == CURL_SOCKET_BAD) return true;  // none kept: the next exchange opens one
  pollfd polled{connection, POLLIN, 0};
  return ::poll(&polled, 1, 0) == 0;
}

MultiHandle newMultiHandle() {
  MultiHandle made(curl_multi_init());
  // One connection per handle: the handle is the connection's place in the pool.
  if (made && curl_multi_setopt(made.get(), CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) made.reset();
  return made;
}

}  // namespace

std::string originOf(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return url;
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
}

Request warmUpRequest(const Request& request) {
  Request warmUp;
  warmUp.method = request.method;
  warmUp.url = request.url;
  for (const auto& [name, value] : request.headers) warmUp.headers.add(name, value);
  for (auto name : kConditionalHeaders) warmUp.headers.erase(name);
  if (warmUp.method == "GET") warmUp.headers.set("Range", "bytes=0-0");
  return warmUp;
}

StreamPool::StreamPool(StreamPoolLimits limits) : limits_(limits) {
  reaper_ = std::thread([this] { closeExpired(); });
}

StreamPool::~StreamPool() {
  {
    MutexLock guard(mu_);
    stopping_ = true;
    warmUpsStopped_ = true;
  }
  changed_.notify_all();
  warmUpDue_.notify_all();
  reaper_.join();
}

StreamPool::Taken StreamPool::take(const std::string& origin) {
  for (;;) {
    Idle found;
    {
      MutexLock guard(mu_);
      auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                             [&](const Idle& idle) { return idle.origin == origin; });
      if (it == idle_.rend()) break;
      found = std::move(*it);
      idle_.erase(std::next(it).base());
      // A spare taken is a spare to replace while streams go on.
      if (auto wanted = wanted_.find(origin); wanted != wanted_.end() && wanted->second.streams) {
        warmUpDue_.notify_one();
      }
    }
    if (quiet(found.connection)) return {std::move(found.multi), true};
    // Closed here, outside the lock, and the next candidate tried.
  }
  return takeForNewConnection();
}

StreamPool::Taken StreamPool::takeForNewConnection() {
  {
    MutexLock guard(mu_);
    if (!kept_.empty()) {
      Taken loaded{std::move(kept_.back()), false};
      kept_.pop_back();
      return loaded;
    }
  }
  return {newMultiHandle(), false};
}

void StreamPool::give(std::string origin, MultiHandle multi, curl_socket_t connection) {
  MultiHandle surplus;  // closed after the lock is released
  {
    MutexLock guard(mu_);
    if (stopping_) return;
    idle_.push_back({std::move(origin), std::move(multi), connection, Clock::now()});
    if (idle_.size() + warmingLocked() > limits_.maxIdle) {
      surplus = std::move(idle_.front().multi);
      idle_.pop_front();
    }
  }
  changed_.notify_all();
}

void StreamPool::recycle(MultiHandle multi) {
  MutexLock guard(mu_);
  if (stopping_ || kept_.size() >= limits_.keptHandles) return;  // closed on the way out
  kept_.push_back(std::move(multi));
}

void StreamPool::streamBegan(const std::string& origin, Request warmUp) {
  MutexLock guard(mu_);
  auto& wanted = wanted_[origin];
  ++wanted.streams;
  wanted.warmUp = std::move(warmUp);
  // Streams start at every seek: a warmer is woken only when one has work.
  if (!wanted.warming && idleLocked(origin) < limits_.spares) warmUpDue_.notify_one();
}

void StreamPool::streamEnded(const std::string& origin) {
  MutexLock guard(mu_);
  auto it = wanted_.find(origin);
  if (it == wanted_.end() || it->second.streams == 0) return;
  --it->second.streams;
  forgetIfUnwantedLocked(origin);
}

void StreamPool::preconnect(Request warmUp, std::size_t idleWanted) {
  auto origin = originOf(warmUp.url);
  {
    MutexLock guard(mu_);
    // Each origin asked for holds an entry until its connection is made.
    if (warmUpsStopped_ || idleLocked(origin) >= idleWanted ||
        (!wanted_.contains(origin) && wanted_.size() >= limits_.maxIdle)) {
      return;
    }
    auto& wanted = wanted_[origin];
    wanted.idleAskedFor = std::max(wanted.idleAskedFor, idleWanted);
    wanted.warmUp = std::move(warmUp);
  }
  warmUpDue_.notify_one();
}

std::optional<Request> StreamPool::nextWarmUp() {
  MutexLock lock(mu_);
  for (;;) {
    if (warmUpsStopped_) return std::nullopt;
    auto now = Clock::now();
    for (auto it = wanted_.begin(); it != wanted_.end();) {
      auto& [origin, wanted] = *it;
      if (idleLocked(origin) >= idleWanted(wanted)) {
        // Connections came back before this one was opened: what was asked
        // for ahead is there.
        wanted.idleAskedFor = 0;
        bool unwanted = wanted.streams == 0 && !wanted.warming;
        it = unwanted ? wanted_.erase(it) : std::next(it);
        continue;
      }
      if (dueLocked(wanted, now)) {
        wanted.warming = true;
        wanted.idleAskedFor = 0;
        return wanted.warmUp;
      }
      ++it;
    }
    // Woken by every change that can make one due; the reaper's tick covers
    // a retry whose time has come.
    warmUpDue_.wait_for(lock.native(), kReapInterval);
  }
}

void StreamPool::warmUpEnded(const std::string& origin, bool kept) {
  {
    MutexLock guard(mu_);
    auto it = wanted_.find(origin);
    if (it == wanted_.end()) return;
    auto& wanted = it->second;
    wanted.warming = false;
    if (kept) {
      wanted.losses = 0;
      wanted.retryAfter.reset();
    } else {
      countLossLocked(wanted, Clock::now());
    }
    forgetIfUnwantedLocked(origin);
  }
  warmUpDue_.notify_one();
}

void StreamPool::stopWarmUps() {
  {
    MutexLock guard(mu_);
    warmUpsStopped_ = true;
  }
  warmUpDue_.notify_all();
}

std::size_t StreamPool::idleForTesting(const std::string& origin) {
  MutexLock guard(mu_);
  return idleLocked(origin);
}

std::size_t StreamPool::idleLocked(const std::string& origin) const {
  return static_cast<std::size_t>(std::count_if(
      idle_.begin(), idle_.end(), [&](const Idle& idle) { return idle.origin == origin; }));
}

std::size_t StreamPool::idleWanted(const Wanted& wanted) const {
  return std::max<std::size_t>(wanted.idleAskedFor, wanted.streams > 0 ? limits_.spares : 0);
}

bool StreamPool::dueLocked(const Wanted& wanted, Clock::time_point now) const {
  if (wanted.warming || idleWanted(wanted) == 0) return false;
  if (wanted.retryAfter && now < *wanted.retryAfter) return false;
  auto warming = warmingLocked();
  return warming < limits_.maxWarmUps && idle_.size() + warming < limits_.maxIdle;
}

std::size_t StreamPool::warmingLocked() const {
  return static_cast<std::size_t>(std::count_if(
      wanted_.begin(), wanted_.end(), [](const auto& entry) { return entry.second.warming; }));
}

void StreamPool::countLossLocked(Wanted& wanted, Clock::time_point now) const {
  constexpr unsigned kMostDoublings = 6;
  wanted.retryAfter = now + limits_.warmUpRetry * (1u << std::min(wanted.losses, kMostDoublings));
  ++wanted.losses;
}

void StreamPool::forgetIfUnwantedLocked(const std::string& origin) {
  auto it = wanted_.find(origin);
  if (it == wanted_.end()) return;
  const auto& wanted = it->second;
  if (idleWanted(wanted) == 0 && !wanted.warming) wanted_.erase(it);
}

Clock::time_point StreamPool::reapLocked(Clock::time_point now, std::vector<MultiHandle>& closing) {
  auto next = now + kReapInterval;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto due = it->since + limits_.idleLifetime;
    bool expired = now >= due;
    if (!expired && quiet(it->connection)) {
      next = std::min(next, due);
      ++it;
      continue;
    }
    if (!expired) {
      // Its server hung up: a spare dropped while idle is a loss.
      if (auto wanted = wanted_.find(it->origin); wanted != wanted_.end()) {
        countLossLocked(wanted->second, now);
      }
    }
    closing.push_back(std::move(it->multi));
    it = idle_.erase(it);
  }
  return next;
}

void StreamPool::closeExpired() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (idle_.empty() && wanted_.empty()) {
      changed_.wait(lock.native());
      continue;
    }
    std::vector<MultiHandle> closing;
    auto next = reapLocked(Clock::now(), closing);
    if (!closing.empty()) {
      lock.unlock();
      closing.clear();
      warmUpDue_.notify_one();
      lock.lock();
      continue;
    }
    changed_.wait_until(lock.native(), next);
  }
}

}  // namespace nimbrel::net
