// The failures of the network layer: a context that ended, or a transport,
// protocol or input problem. Callers above map them to their own errors.
#pragma once

#include <expected>
#include <string>

#include "nimbrel/net/context.h"

namespace nimbrel::net {

enum class FailureKind {
  cancelled,         // the context was cancelled
  deadlineExceeded,  // the context's deadline passed
  timeout,           // a transport time limit of its own
  tlsVerification,   // the peer's certificate failed verification
  network,           // any other transport failure
  tooManyRedirects,
  tooLarge,         // input over its size limit
  malformed,        // input that does not parse or bind
  invalidArgument,  // a request that cannot be built
};

struct Failure {
  FailureKind kind;
  std::string detail;  // for diagnostics only, never shown to users
};

[[nodiscard]] inline Failure contextFailure(ContextError error) {
  return error == ContextError::cancelled
             ? Failure{FailureKind::cancelled, "context cancelled"}
             : Failure{FailureKind::deadlineExceeded, "context deadline exceeded"};
}

template <class T>
using Result = std::expected<T, Failure>;

}  // namespace nimbrel::net
