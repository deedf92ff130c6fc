// nginx serving a folder over WebDAV (PROPFIND comes from its dav-ext module)
// behind Basic authorization, over plain HTTP or over TLS with HTTP/1.1 or
// HTTP/2, with an access log that tells connections and resumed TLS sessions
// apart. It writes hrefs with brackets and "&" left raw.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/webdav_server.h"

namespace nimbrel::test_support {

class NginxWebdav final : public WebdavServer {
 public:
  struct Wire {
    bool tls = false;
    bool http2 = false;  // over TLS only
    // Streams one HTTP/2 connection carries at once; 0 keeps nginx's own.
    unsigned maxStreams = 0;
    // Requests after which nginx ends a connection (with a GOAWAY on
    // HTTP/2); 0 keeps nginx's own.
    unsigned requestsPerConnection = 0;
    // Seconds after which nginx closes an idle connection; 0 keeps nginx's own.
    unsigned idleSeconds = 0;
  };

  // The PROPFIND requests the access log shows so far, and the connections
  // that carried them. nginx logs a request once it has sent the answer, so a
  // caller that just read one may have to wait for its line.
  struct Traffic {
    std::size_t requests = 0;
    std::size_t connections = 0;
    std::size_t resumedConnections = 0;  // TLS connections that resumed a session
  };

  // Serves `folder` on a free loopback port and returns once the server
  // answers. Throws std::runtime_error when nginx or its dav-ext module is
  // missing, or when it exits or does not answer within a bound; it is
  // stopped on that path too.
  NginxWebdav(const std::filesystem::path& folder, Options options, Wire wire);
  explicit NginxWebdav(const std::filesystem::path& folder)
      : NginxWebdav(folder, Options{}, Wire{}) {}
  ~NginxWebdav() override;

  // The certificate a server on TLS presents, for clients to trust.
  [[nodiscard]] const std::string& certificatePem() const { return certificatePem_; }
  [[nodiscard]] Traffic traffic() const;

 private:
  void writeConfiguration(const std::filesystem::path& folder, const Wire& wire) const;

  TempDir root_;  // configuration, password file, certificate, logs, pid file
  std::string certificatePem_;
};

}  // namespace nimbrel::test_support
