// Apache httpd serving a folder over WebDAV (mod_dav with mod_dav_fs) behind
// Basic authorization: a server that escapes hrefs as most servers do, with
// its own configuration in a temporary folder.
#pragma once

#include <filesystem>

#include "tests/support/temp_dir.h"
#include "tests/support/webdav_server.h"

namespace nimbrel::test_support {

class ApacheWebdav final : public WebdavServer {
 public:
  // Serves `folder` on a free loopback port and returns once the server
  // answers. Apache refuses to serve as root: a test running as root runs it
  // as the user "nobody" and hands `folder` and all in it to that user, so
  // the folder's parent must let that user pass (a TempDir's does). Throws
  // std::runtime_error when Apache or its modules are missing, or when it
  // exits or does not answer within a bound; it is stopped on that path too.
  ApacheWebdav(const std::filesystem::path& folder, Options options);
  explicit ApacheWebdav(const std::filesystem::path& folder) : ApacheWebdav(folder, Options{}) {}
  ~ApacheWebdav() override;

 private:
  void writeConfiguration(const std::filesystem::path& folder) const;

  TempDir root_;  // configuration, password file, lock database, pid file
};

}  // namespace nimbrel::test_support
