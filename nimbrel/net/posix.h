// Small helpers around POSIX calls, shared by the listener, the server and the
// engine's stop signal.
#pragma once

#include "nimbrel/net/failure.h"

namespace nimbrel::net {

// A network failure naming the call and the system's text for `error` (an
// errno value).
[[nodiscard]] Failure systemFailure(const char* call, int error);

// Makes `fd` non-blocking and closed on exec; false when either fails.
[[nodiscard]] bool setNonBlockingCloseOnExec(int fd);

}  // namespace nimbrel::net
