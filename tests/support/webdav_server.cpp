/*
 * Starts a server process on a free loopback port, trying again when the port is lost, and formats
 * SHA-1 password lines. Each attempt sets port_ first, because url() reads it and the
 * configuration has to name it.
 */
#include "tests/support/webdav_server.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace nimbrel::test_support {

namespace {

constexpr int kStartAttempts = 3;

}  // namespace

void WebdavServer::startOnFreePort(const std::string& program,
                                   const std::function<std::vector<std::string>()>& configure,
                                   std::optional<Identity> runAs) {
  for (int attempt = 1;; ++attempt) {
    port_ = freeLoopbackPort();
    process_.start(program, configure(), runAs);
    if (process_.answers(url("/"))) return;
    process_.stop();
    // Apache, nginx and lighttpd all quote the system's own words for it.
    bool portTaken = process_.log().find("Address already in use") != std::string::npos;
    // Attempts one and two loop only if the port was taken; any other cause, or a third failure,
    // is reported at once.
    if (attempt == kStartAttempts || !portTaken) process_.fail("server does not answer");
  }
}

std::string sha1PasswordLine(std::string_view username, std::string_view password) {
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest.data());
  // 20 digest bytes need 4 * (22 / 3) = 28 characters, plus the terminating NUL that
  // EVP_EncodeBlock writes.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(username) + ":{SHA}" + reinterpret_cast<const char*>(encoded.data()) + "\n";
}

}  // namespace nimbrel::test_support
