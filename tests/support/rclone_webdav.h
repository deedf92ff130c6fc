// rclone's WebDAV server (`rclone serve webdav`), which escapes every byte of
// its hrefs that could need it.
#pragma once

#include <filesystem>

#include "tests/support/webdav_server.h"

namespace nimbrel::test_support {

class RcloneWebdav final : public WebdavServer {
 public:
  // Serves `folder`, which should be filled already: rclone may cache what it
  // has listed. Returns once the server answers requests. Throws
  // std::runtime_error when rclone is missing, exits, or does not answer
  // within a bound; the process is stopped on that path too.
  RcloneWebdav(const std::filesystem::path& folder, Options options);
  explicit RcloneWebdav(const std::filesystem::path& folder) : RcloneWebdav(folder, Options{}) {}

 private:
  void awaitPort();
};

}  // namespace nimbrel::test_support
