// A throwaway self-signed server certificate, made at test time, so fake peers
// can speak TLS without any key material checked into the tree.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::test_support {

struct TestCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

// An EC P-256 key and a certificate valid from an hour ago for a day, naming
// "localhost" (CN and SAN), 127.0.0.1 (SAN) and every name in `extraHostNames`
// (SAN). Throws std::runtime_error when OpenSSL fails.
[[nodiscard]] TestCertificate makeTestCertificate(const std::vector<std::string>& extraHostNames);

}  // namespace nimbrel::test_support
