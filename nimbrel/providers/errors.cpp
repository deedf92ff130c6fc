#include "nimbrel/providers/errors.h"

#include <string_view>

namespace nimbrel::providers {

namespace {

ErrorRef fixedError(std::string code, std::string message) {
  return std::make_shared<const Error>(Error{std::move(code), std::move(message)});
}

// Closes the bracket the prefix leaves open: a prefix ending in "（" with number 12 ends in
// "（12）。".
std::string withNumber(std::string_view prefix, std::int64_t number) {
  return std::string(prefix) + std::to_string(number) + "）。";
}

}  // namespace

const ErrorRef ErrAuthenticationExpired =
    fixedError("authentication_expired", "登录已过期，请重新连接网盘。");
const ErrorRef ErrProviderUnavailable =
    fixedError("provider_unavailable", "暂时无法连接网盘，请稍后重试。");
const ErrorRef ErrInvalidRequest = fixedError("invalid_request", "连接信息不完整或格式不正确。");
const ErrorRef ErrNotFound = fixedError("not_found", "文件已移动、删除，或无权访问。");
const ErrorRef ErrThumbnailUnavailable =
    fixedError("thumbnail_unavailable", "网盘未提供此文件的封面。");
const ErrorRef ErrSecureConnectionFailed =
    fixedError("secure_connection_failed", "无法验证云盘连接，请检查服务器证书或系统时间。");
const ErrorRef ErrNetworkUnavailable =
    fixedError("network_unavailable", "无法连接网络，请检查网络连接。");
const ErrorRef ErrNetworkTimeout =
    fixedError("network_timeout", "连接超时，请检查网络或稍后再试。");
const ErrorRef ErrAccessDenied =
    fixedError("access_denied", "云盘拒绝访问，请在网盘中检查文件权限或账户限制。");
const ErrorRef ErrRateLimited =
    fixedError("rate_limited", "云盘请求过于频繁，已暂停请求，请稍后再试。");

ErrorRef newBaiduError(std::int64_t errorNumber) {
  return fixedError("provider_error", withNumber("百度网盘暂时无法完成请求（", errorNumber));
}

ErrorRef newQuarkError(std::int64_t code) {
  return fixedError("provider_error", withNumber("夸克网盘暂时无法完成请求（", code));
}

ErrorRef newFolderTooLarge() {
  return fixedError("folder_too_large", "此文件夹项目过多，请选择更具体的子文件夹。");
}

std::optional<net::ContextError> Failure::contextError() const {
  if (auto* error = std::get_if<net::ContextError>(&cause_)) return *error;
  return std::nullopt;
}

// Compares addresses, so two NewQuarkError(5) results differ although their texts match. A Failure
// holding a context end matches no Error.
bool Failure::is(const ErrorRef& error) const {
  auto* own = std::get_if<ErrorRef>(&cause_);
  return own && own->get() == error.get();
}

Failure TransportError(const net::Failure& failure) {
  // Cancellation stays a context end, but a deadline reported here becomes ErrNetworkTimeout, so
  // contextError() is empty for it.
  switch (failure.kind) {
    case net::FailureKind::cancelled:
      return net::ContextError::cancelled;
    case net::FailureKind::tlsVerification:
      return ErrSecureConnectionFailed;
    case net::FailureKind::deadlineExceeded:
    case net::FailureKind::timeout:
      return ErrNetworkTimeout;
    default:
      return ErrNetworkUnavailable;
  }
}

ErrorRef SafeError(const Failure& failure) {
  if (auto* error = failure.error()) return *error;
  // A cancelled context has no sentence of its own and falls through to ErrProviderUnavailable.
  if (failure.contextError() == net::ContextError::deadlineExceeded) return ErrNetworkTimeout;
  return ErrProviderUnavailable;
}

ErrorRef statusError(int status) {
  switch (status) {
    case 401:
      return ErrAuthenticationExpired;
    case 403:
      return ErrAccessDenied;
    case 404:
    case 410:
      return ErrNotFound;
    case 408:
    case 504:
      return ErrNetworkTimeout;
    case 429:
      return ErrRateLimited;
    default:
      return ErrProviderUnavailable;
  }
}

}  // namespace nimbrel::providers
