// A real WebDAV server for integration tests and benchmarks: `rclone serve
// webdav` over a folder, on a free loopback port, behind a user name and
// password.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/unique_fd.h"

namespace nimbrel::test_support {

// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();  // throws std::runtime_error when it cannot be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class RcloneWebdav {
 public:
  struct Options {
    std::string username = "tester";
    std::string password = "open sesame";
    std::string basePath = "/dav";  // where the folder appears on the server
  };

  // Serves `folder`, which should be filled already: rclone may cache what it
  // has listed. Returns once the server answers requests. Throws
  // std::runtime_error when rclone is missing, exits, or does not answer
  // within a bound; the process is stopped on that path too.
  RcloneWebdav(const std::filesystem::path& folder, Options options);
  explicit RcloneWebdav(const std::filesystem::path& folder) : RcloneWebdav(folder, Options{}) {}
  // Stops the server and waits for it.
  ~RcloneWebdav();
  RcloneWebdav(const RcloneWebdav&) = delete;
  RcloneWebdav& operator=(const RcloneWebdav&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + basePath + path.
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  [[nodiscard]] const Options& options() const { return options_; }

 private:
  // Owns the child: SIGTERM, then SIGKILL when it lingers, and always reaped.
  class Child {
   public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    void start(const std::string& program, const std::vector<std::string>& arguments, int logFd);
    [[nodiscard]] bool running();
    void stop();

   private:
    pid_t pid_ = -1;
  };

  [[nodiscard]] std::string log() const;
  void awaitPort();
  void awaitAnswers();

  Options options_;
  UniqueFd log_;  // rclone's standard error, an unlinked file
  Child child_;   // after log_, so it is stopped before the log closes
  std::uint16_t port_ = 0;
};

}  // namespace nimbrel::test_support
