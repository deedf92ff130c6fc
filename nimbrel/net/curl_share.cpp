#include "nimbrel/net/curl_share.h"

#include "nimbrel/net/curl_easy.h"

namespace nimbrel::net {

CurlShare::CurlShare() {
  // libcurl's global setup has to come before its other calls.
  initCurlOnce();
  share_.reset(curl_share_init());
  if (!share_) return;
  auto* handle = share_.get();
  bool ok = curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &lock) == CURLSHE_OK &&
            curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &unlock) == CURLSHE_OK &&
            curl_share_setopt(handle, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
            curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
            curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  // Half set up, it would be used without its locks: better shared nothing.
  if (!ok) share_.reset();
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
  static_cast<CurlShare*>(self)->locks_[data].lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) noexcept {
  static_cast<CurlShare*>(self)->locks_[data].unlock();
}

}  // namespace nimbrel::net
