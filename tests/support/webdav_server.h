// What the real WebDAV servers of the integration tests and benchmarks have in
// common: a child process serving a folder on a loopback port, below a base
// path, behind a user name and password.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/server_process.h"

namespace nimbrel::test_support {

class WebdavServer {
 public:
  struct Options {
    std::string username = "tester";
    std::string password = "open sesame";
    std::string basePath = "/dav";  // where the folder appears on the server
  };

  virtual ~WebdavServer() = default;
  WebdavServer(const WebdavServer&) = delete;
  WebdavServer& operator=(const WebdavServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + basePath + path ("https" for a server on TLS).
  [[nodiscard]] std::string url(std::string_view path = "/") const {
    std::string out = scheme_ + "://127.0.0.1:" + std::to_string(port_) + options_.basePath;
    if (out.ends_with('/') && path.starts_with('/')) path.remove_prefix(1);
    return out + std::string(path);
  }
  [[nodiscard]] const Options& options() const { return options_; }

 protected:
  WebdavServer(std::string name, Options options)
      : options_(std::move(options)), process_(std::move(name)) {}

  // For servers that bind the port their configuration names: takes a free
  // port into port_, has `configure` write the configuration for it and
  // return the program's arguments, and starts `program`. Another process may
  // take the port in between; then it tries again on another. Returns once
  // the server answers; throws std::runtime_error otherwise.
  void startOnFreePort(const std::string& program,
                       const std::function<std::vector<std::string>()>& configure,
                       std::optional<Identity> runAs = std::nullopt);

  Options options_;
  std::string scheme_ = "http";
  // Stopped when the server goes, after the members of a derived server: one
  // that keeps files of the process stops it in its own destructor.
  ServerProcess process_;
  std::uint16_t port_ = 0;
};

// A password file line "NAME:{SHA}" + the Base64 of the password's SHA-1, a
// form Apache and nginx both read on every system.
[[nodiscard]] std::string sha1PasswordLine(std::string_view username, std::string_view password);

}  // namespace nimbrel::test_support
