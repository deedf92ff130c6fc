#include <cstdio>

#include "tests/support/problem_report.h"

namespace nimbrel::test_support {

// A benchmark whose fake saw problems measured something else than it says;
// the run goes on, but not silently.
void reportServerProblems(std::string_view report) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(report.size()), report.data());
}

}  // namespace nimbrel::test_support
