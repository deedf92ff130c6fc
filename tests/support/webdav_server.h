// What the real WebDAV servers of the integration tests and benchmarks have in
// common: a child process serving a folder on a loopback port, below a base
// path, behind a user name and password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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
  // "http://127.0.0.1:PORT" + basePath + path.
  [[nodiscard]] std::string url(std::string_view path = "/") const {
    std::string out = "http://127.0.0.1:" + std::to_string(port_) + options_.basePath;
    if (out.ends_with('/') && path.starts_with('/')) path.remove_prefix(1);
    return out + std::string(path);
  }
  [[nodiscard]] const Options& options() const { return options_; }

 protected:
  WebdavServer(std::string name, Options options)
      : options_(std::move(options)), process_(std::move(name)) {}

  Options options_;
  // Stopped when the server goes, after the members of a derived server: one
  // that keeps files of the process stops it in its own destructor.
  ServerProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace nimbrel::test_support
