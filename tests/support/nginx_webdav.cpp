/*
 * Runs nginx as a WebDAV server over a given folder and reports how clients used their
 * connections. The constructor fills a temporary directory with the password file, any TLS files
 * and the temp directory, then lets startOnFreePort call back for the configuration and arguments.
 * The Wire settings decide which directives are written. traffic() later reads the access log
 * which that configuration asked for, so the log format and its parser must change together.
 */
#include "tests/support/nginx_webdav.h"

#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_certificate.h"

namespace nimbrel::test_support {

namespace {

namespace fs = std::filesystem;

// Where Debian and Fedora keep it.
constexpr std::array<std::string_view, 2> kDavModules = {
    "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so",
    "/usr/lib64/nginx/modules/ngx_http_dav_ext_module.so",
};

// Takes the first path that exists and throws when none does, before nginx could fail on its
// load_module line.
fs::path davModule() {
  for (auto module : kDavModules) {
    if (fs::exists(module)) return module;
  }
  throw std::runtime_error(
      "nginx: the dav-ext module is not installed (scripts/bootstrap installs it)");
}

}  // namespace

NginxWebdav::NginxWebdav(const std::filesystem::path& folder, Options options, Wire wire)
    : WebdavServer("nginx webdav", std::move(options)) {
  auto program = installedProgram({"nginx"}, {"/usr/sbin"});
  const auto& root = root_.path();
  std::ofstream(root / "htpasswd") << sha1PasswordLine(options_.username, options_.password);
  // The configuration names both files, so they have to exist before the server starts. The
  // certificate is also kept in memory for clients.
  if (wire.tls) {
    auto certificate = makeTestCertificate({});
    certificatePem_ = certificate.certificatePem;
    std::ofstream(root / "certificate.pem") << certificate.certificatePem;
    std::ofstream(root / "key.pem") << certificate.privateKeyPem;
    scheme_ = "https";
  }
  // nginx creates the directories named in the configuration below this one, but not their parent.
  fs::create_directories(root / "temp");
  startOnFreePort(program, [&]() -> std::vector<std::string> {
    writeConfiguration(folder, wire);
    // Errors before the configuration is read go to standard error too.
    return {"-p", root.string() + "/", "-c", (root / "nginx.conf").string(), "-e", "stderr"};
  });
}

NginxWebdav::~NginxWebdav() {
  // Before root_ goes: the server keeps its pid and logs there.
  process_.stop();
}

void NginxWebdav::writeConfiguration(const std::filesystem::path& folder, const Wire& wire) const {
  const auto root = root_.path().string();
  // Strips trailing slashes and the location line adds one back: "/dav/" is served as "/dav/", and
  // an empty path as "/".
  auto location = options_.basePath;
  while (location.ends_with('/')) location.pop_back();
  std::ofstream out(root_.path() / "nginx.conf");
  // One process, as the user who starts it: nothing to hand over.
  out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << root << "/nginx.pid;\n"
      << "error_log stderr warn;\n"
      << "load_module " << davModule().string() << ";\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n"
      << "  log_format traffic '$connection $ssl_session_reused';\n"
      // Listings only: not the probe that saw the server start.
      << "  map $request_method $listing { PROPFIND 1; default 0; }\n"
      << "  access_log " << root << "/access.log traffic if=$listing;\n";
  // The built-in locations often need more rights than the user running the tests has, so each is
  // moved into the temporary directory.
  for (auto temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    out << "  " << temp << "_temp_path " << root << "/temp/" << temp << ";\n";
  }
  // A directive is written only for a value above 0; otherwise nginx's own default holds.
  if (wire.maxStreams > 0) out << "  http2_max_concurrent_streams " << wire.maxStreams << ";\n";
  if (wire.idleSeconds > 0) out << "  keepalive_timeout " << wire.idleSeconds << "s;\n";
  if (wire.requestsPerConnection > 0) {
    out << "  keepalive_requests " << wire.requestsPerConnection << ";\n";
  }
  // http2 takes effect only together with TLS; without it the flag is ignored.
  out << "  server {\n"
      << "    listen 127.0.0.1:" << port_ << (wire.tls ? " ssl" : "")
      << (wire.tls && wire.http2 ? " http2" : "") << ";\n";
  if (wire.tls) {
    // A session cache, as servers are commonly set up: without one nginx
    // lets no session be resumed.
    out << "    ssl_certificate " << root << "/certificate.pem;\n"
        << "    ssl_certificate_key " << root << "/key.pem;\n"
        << "    ssl_session_cache shared:tls:1m;\n";
  }
  out << "    location " << location << "/ {\n"
      << "      alias \"" << folder.string() << "/\";\n"
      << "      dav_ext_methods PROPFIND OPTIONS;\n"
      << "      auth_basic \"WebDAV\";\n"
      << "      auth_basic_user_file " << root << "/htpasswd;\n"
      << "    }\n  }\n}\n";
  // Write errors may stay hidden in the buffer until this flush, and a failed open shows here too.
  if (!out.flush()) throw std::runtime_error("nginx: cannot write " + root + "/nginx.conf");
}

// Every line is one request, so the sets reduce repeats to connections. The lines "5 .", "5 ." and
// "8 r" give 3 requests, 2 connections and 1 resumed. A log that cannot be opened gives zeros.
NginxWebdav::Traffic NginxWebdav::traffic() const {
  Traffic traffic;
  std::set<std::string> connections, resumed;
  std::ifstream log(root_.path() / "access.log");
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    std::string connection, reused;
    fields >> connection >> reused;
    ++traffic.requests;
    connections.insert(connection);
    // nginx logs "r" for a resumed session and "." for a new one; plain HTTP has neither.
    if (reused == "r") resumed.insert(connection);
  }
  traffic.connections = connections.size();
  traffic.resumedConnections = resumed.size();
  return traffic;
}

}  // namespace nimbrel::test_support
