// What the drive clients report and the engine answers with: the Error a
// user is shown (a stable code and a sentence), the fixed errors, and the
// Failure of an operation, which is an Error or the end of its context.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "nimbrel/net/context.h"
#include "nimbrel/net/failure.h"

namespace nimbrel::providers {

// What the user is shown of any failure: a stable code and a sentence.
struct Error {
  std::string Code;
  std::string Message;  // also the error's whole text form
};

// Errors travel by pointer so the fixed ones keep their identity.
using ErrorRef = std::shared_ptr<const Error>;

extern const ErrorRef ErrAuthenticationExpired;
extern const ErrorRef ErrProviderUnavailable;
extern const ErrorRef ErrInvalidRequest;
extern const ErrorRef ErrNotFound;
extern const ErrorRef ErrThumbnailUnavailable;
extern const ErrorRef ErrSecureConnectionFailed;
extern const ErrorRef ErrNetworkUnavailable;
extern const ErrorRef ErrNetworkTimeout;
extern const ErrorRef ErrAccessDenied;
extern const ErrorRef ErrRateLimited;

// Errors built at the time of failure, new values each time.
[[nodiscard]] ErrorRef newBaiduError(std::int64_t errorNumber);
[[nodiscard]] ErrorRef newQuarkError(std::int64_t code);
[[nodiscard]] ErrorRef newFolderTooLarge();

// A failure of a provider operation: an Error, or the end of the caller's
// context (cancelled or past its deadline).
class Failure {
 public:
  Failure(ErrorRef error) : cause_(std::move(error)) {}  // NOLINT: errors convert freely
  Failure(net::ContextError error) : cause_(error) {}    // NOLINT

  // The Error this failure is, or null.
  [[nodiscard]] const ErrorRef* error() const { return std::get_if<ErrorRef>(&cause_); }
  [[nodiscard]] std::optional<net::ContextError> contextError() const;
  // True when this failure is that very Error (identity, not equal text).
  [[nodiscard]] bool is(const ErrorRef& error) const;

 private:
  std::variant<ErrorRef, net::ContextError> cause_;
};

template <class T>
using Result = std::expected<T, Failure>;

// The Error to show for any failure.
[[nodiscard]] ErrorRef SafeError(const Failure& failure);

// The provider error for a failure of the HTTP client (no response at all).
// The context's cancellation passes through unchanged.
[[nodiscard]] Failure TransportError(const net::Failure& failure);

// The error of a drive answer's status outside 200 to 299.
[[nodiscard]] ErrorRef statusError(int status);

}  // namespace nimbrel::providers
