// Matchers for results, so that a failed expectation says what the result
// was instead of only "false".
//
//   EXPECT_THAT(client.List(ctx, "/", "/"), ErrorIs(providers::ErrNotFound));
//   EXPECT_THAT(parsed, IsOkAndHolds(Eq(3)));
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "nimbrel/net/failure.h"
#include "nimbrel/providers/provider.h"

namespace nimbrel::test_support {

inline std::string describeFailure(const providers::Failure& failure) {
  if (const auto* error = failure.error()) return "error \"" + (*error)->Code + "\"";
  return failure.contextError() == net::ContextError::cancelled ? "the context's cancellation"
                                                                : "the context's deadline";
}

inline std::string describeFailure(const net::Failure& failure) {
  return "a failure of kind " + std::to_string(static_cast<int>(failure.kind)) + " (" +
         failure.detail + ")";
}

// A provider result that failed with that very Error (identity, as the fixed
// errors compare).
MATCHER_P(ErrorIs, expected,
          std::string(negation ? "does not fail" : "fails") + " with error \"" + expected->Code +
              "\"") {
  if (arg.has_value()) {
    *result_listener << "which holds a value";
    return false;
  }
  *result_listener << "which fails with " << describeFailure(arg.error());
  return arg.error().is(expected);
}

// A result that holds a value matching `inner`.
MATCHER_P(IsOkAndHolds, inner,
          std::string(negation ? "does not hold" : "holds") + " a value that matches") {
  if (!arg.has_value()) {
    *result_listener << "which fails with " << describeFailure(arg.error());
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

}  // namespace nimbrel::test_support
