/*
 * Records a nonfatal failure, so the calling destructor carries on.
 */
#include <gtest/gtest.h>

#include "tests/support/problem_report.h"

namespace nimbrel::test_support {

void reportServerProblems(std::string_view report) {
  ADD_FAILURE() << report;
}

}  // namespace nimbrel::test_support
