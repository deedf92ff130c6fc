// The one error type of keyward. Every failure of a run becomes one of these
// and is answered with one response and one exit status.
#pragma once

#include <cstdint>
#include <expected>

namespace keyward {

struct HelperFailure {
  enum class Case { keychain, unauthorizedParent, invalidRequest };

  Case what = Case::invalidRequest;
  // The failing keychain call's status; meaningful for `keychain` only.
  std::int32_t osStatus = 0;

  static HelperFailure keychain(std::int32_t status) { return {Case::keychain, status}; }
  static HelperFailure unauthorizedParent() { return {Case::unauthorizedParent, 0}; }
  static HelperFailure invalidRequest() { return {Case::invalidRequest, 0}; }

  bool operator==(const HelperFailure&) const = default;
};

template <class T>
using Outcome = std::expected<T, HelperFailure>;

}  // namespace keyward
