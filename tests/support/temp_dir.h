// A fresh folder for a test, removed with everything in it when it goes.
#pragma once

#include <filesystem>

namespace nimbrel::test_support {

// Made under the system's temporary directory, readable by its owner only.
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

}  // namespace nimbrel::test_support
