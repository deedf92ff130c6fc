/*
 * Runs a real Apache server on the loopback address that serves a given folder over WebDAV with
 * Basic authentication. The constructor writes the password file, hands the files to an
 * unprivileged user if there is one, and starts the server through the base class, which calls
 * back for the configuration and command line. The base also holds the working folder, the port
 * and the process, which the destructor stops.
 */
#include "tests/support/apache_webdav.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace nimbrel::test_support {

namespace {

namespace fs = std::filesystem;

// Modules the configuration needs. One compiled into the server has no file.
constexpr std::array<std::string_view, 10> kModules = {
    "mpm_event",  "unixd",      "authn_core", "authn_file", "authz_core",
    "authz_user", "auth_basic", "alias",      "dav",        "dav_fs",
};

// Where Debian, Homebrew (Apple silicon and Intel) and macOS keep them.
constexpr std::array<std::string_view, 4> kModuleDirectories = {
    "/usr/lib/apache2/modules",
    "/opt/homebrew/lib/httpd/modules",
    "/usr/local/lib/httpd/modules",
    "/usr/libexec/apache2",
};

// The first directory that has mod_dav_fs wins, and all other modules are then looked up there as
// well.
fs::path moduleDirectory() {
  for (auto directory : kModuleDirectories) {
    if (fs::exists(fs::path(directory) / "mod_dav_fs.so")) return directory;
  }
  throw std::runtime_error("apache: mod_dav_fs is not installed (scripts/bootstrap installs it)");
}

// Gives `path` and everything below it to the user the server runs as.
void handOver(const fs::path& path, const Identity& identity) {
  // lchown changes a symbolic link itself and not its target, so files outside the tree keep their
  // owner.
  auto give = [&](const fs::path& item) {
    if (::lchown(item.c_str(), identity.uid, identity.gid) != 0) {
      throw std::runtime_error("apache: chown " + item.string() + ": " + std::strerror(errno));
    }
  };
  // The iterator yields only what lies below the path, so the path itself is done separately.
  give(path);
  for (const auto& item : fs::recursive_directory_iterator(path)) give(item.path());
}

}  // namespace

ApacheWebdav::ApacheWebdav(const std::filesystem::path& folder, Options options)
    : WebdavServer("apache webdav", std::move(options)) {
  auto program = installedProgram({"apache2", "httpd"}, {"/usr/sbin"});
  // The temporary stream closes at the end of this statement, so the file is complete before it
  // changes owner and before the server reads it.
  std::ofstream(root_.path() / "htpasswd")
      << sha1PasswordLine(options_.username, options_.password);
  auto runAs = unprivilegedIdentity();
  if (runAs) {
    handOver(folder, *runAs);
    handOver(root_.path(), *runAs);
  }
  startOnFreePort(
      program,
      [&]() -> std::vector<std::string> {
        // Written within the callback because the Listen line needs port_. -DFOREGROUND keeps the
        // server from detaching, so that process_ can stop it.
        writeConfiguration(folder);
        return {"-f", (root_.path() / "httpd.conf").string(), "-DFOREGROUND"};
      },
      runAs);
}

ApacheWebdav::~ApacheWebdav() {
  // Before root_ goes: the server keeps its pid and lock files there.
  process_.stop();
}

void ApacheWebdav::writeConfiguration(const std::filesystem::path& folder) const {
  const auto& root = root_.path();
  auto modules = moduleDirectory();
  std::ofstream out(root / "httpd.conf");
  out << "ServerRoot \"" << root.string() << "\"\n"
      << "ServerName 127.0.0.1\n"
      << "Listen 127.0.0.1:" << port_ << "\n"
      << "PidFile \"" << (root / "httpd.pid").string() << "\"\n"
      << "DefaultRuntimeDir \"" << root.string() << "\"\n"
      << "ErrorLog /dev/stderr\n"
      << "LogLevel warn\n";
  // Each name serves twice: "dav_fs" gives the file mod_dav_fs.so and the identifier
  // dav_fs_module.
  for (auto module : kModules) {
    auto file = modules / ("mod_" + std::string(module) + ".so");
    if (fs::exists(file)) {
      out << "LoadModule " << module << "_module \"" << file.string() << "\"\n";
    }
  }
  // One process with 25 threads makes up the 25 workers.
  out << "StartServers 1\nServerLimit 1\nThreadsPerChild 25\nMaxRequestWorkers 25\n"
      << "DavLockDB \"" << (root / "dav-lock").string() << "\"\n"
      << "Alias \"" << options_.basePath << "\" \"" << folder.string() << "\"\n"
      << "<Directory \"" << folder.string() << "\">\n"
      << "  Dav On\n"
      << "  AuthType Basic\n"
      << "  AuthName \"WebDAV\"\n"
      << "  AuthBasicProvider file\n"
      << "  AuthUserFile \"" << (root / "htpasswd").string() << "\"\n"
      << "  Require valid-user\n"
      << "</Directory>\n";
  // A failed open or an earlier failed write leaves the stream in a failed state, so this one
  // check covers them all.
  if (!out.flush())
    throw std::runtime_error("apache: cannot write " + (root / "httpd.conf").string());
}

}  // namespace nimbrel::test_support
