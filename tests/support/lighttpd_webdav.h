// lighttpd serving a folder over WebDAV (mod_webdav, read-only) behind Basic
// authorization. It writes hrefs with every byte escaped that could need it,
// and reports a size for folders too.
#pragma once

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tests/support/webdav_server.h"

namespace nimbrel::test_support {

class LighttpdWebdav final : public WebdavServer {
 public:
  // Serves `folder` on a free loopback port and returns once the server
  // answers. Throws std::runtime_error when lighttpd or mod_webdav is
  // missing, or when it exits or does not answer within a bound; it is
  // stopped on that path too.
  LighttpdWebdav(const std::filesystem::path& folder, Options options);
  explicit LighttpdWebdav(const std::filesystem::path& folder)
      : LighttpdWebdav(folder, Options{}) {}
  ~LighttpdWebdav() override;

 private:
  void writeConfiguration(const std::filesystem::path& folder) const;

  TempDir root_;  // configuration, user file, pid file, an empty document root
};

}  // namespace nimbrel::test_support
