// A libcurl share handle through which the transfers of one transport share
// TLS sessions and name lookups, on whichever thread they run.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

namespace nimbrel::net {

// Each transfer that sets it as CURLOPT_SHARE resumes the TLS sessions the
// others made, so a new connection to a server seen before costs an
// abbreviated handshake. Must outlive every easy handle set to it.
class CurlShare {
 public:
  CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  // Null when libcurl could not make one; transfers then share nothing.
  [[nodiscard]] CURLSH* handle() const { return share_.get(); }

 private:
  struct Deleter {
    void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
  };

  // Called by libcurl, which no exception may unwind through.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept;
  static void unlock(CURL*, curl_lock_data data, void* self) noexcept;

  // One per kind of shared data; leaf locks. Plain mutexes: libcurl takes
  // each in one callback and lets it go in another, which no analysis follows.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::unique_ptr<CURLSH, Deleter> share_;
};

}  // namespace nimbrel::net
