// Where a strict fake server's problems go when it is destroyed. The suites
// fail the running test with them, the benchmarks print them: each library
// that carries the fakes defines this once (see tests/support/CMakeLists.txt).
#pragma once

#include <string_view>

namespace nimbrel::test_support {

// `report` names the server and lists its problems, one a line.
void reportServerProblems(std::string_view report);

}  // namespace nimbrel::test_support
