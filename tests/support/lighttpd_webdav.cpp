/*
 * Runs lighttpd as a read-only WebDAV server over a given folder. The constructor puts the user
 * file and an empty document root in a temporary directory, then hands startOnFreePort a callback
 * that writes the configuration and returns the arguments. The base class holds the port, options
 * and process that these steps share.
 */
#include "tests/support/lighttpd_webdav.h"

#include <fstream>
#include <stdexcept>

namespace nimbrel::test_support {

LighttpdWebdav::LighttpdWebdav(const std::filesystem::path& folder, Options options)
    : WebdavServer("lighttpd webdav", std::move(options)) {
  auto program = installedProgram({"lighttpd"}, {"/usr/sbin"});
  const auto& root = root_.path();
  // Its plain user file takes the password as it is, spaces included.
  std::ofstream(root / "users") << options_.username << ':' << options_.password << '\n';
  // Paths outside the WebDAV location fall through to this empty directory.
  std::filesystem::create_directories(root / "empty");
  startOnFreePort(program, [&]() -> std::vector<std::string> {
    // Written inside the callback because the configuration names port_.
    writeConfiguration(folder);
    return {"-D", "-f", (root / "lighttpd.conf").string()};
  });
}

LighttpdWebdav::~LighttpdWebdav() {
  // Before root_ goes: the server keeps its pid file there.
  process_.stop();
}

void LighttpdWebdav::writeConfiguration(const std::filesystem::path& folder) const {
  const auto root = root_.path().string();
  auto location = options_.basePath;
  while (location.ends_with('/')) location.pop_back();
  // Leaves exactly one slash at the end: "/dav//" becomes "/dav/", and an empty path becomes "/".
  // The alias target ends in a slash too, so names join correctly.
  location += '/';
  std::ofstream out(root_.path() / "lighttpd.conf");
  out << "server.document-root = \"" << root << "/empty\"\n"
      << "server.bind = \"127.0.0.1\"\n"
      << "server.port = " << port_ << "\n"
      << "server.pid-file = \"" << root << "/lighttpd.pid\"\n"
      << "server.errorlog = \"/dev/stderr\"\n"
      << "server.modules = (\"mod_alias\", \"mod_auth\", \"mod_authn_file\", \"mod_webdav\")\n"
      << "alias.url = (\"" << location << "\" => \"" << folder.string() << "/\")\n"
      << "webdav.activate = \"enable\"\n"
      << "webdav.is-readonly = \"enable\"\n"
      << "auth.backend = \"plain\"\n"
      << "auth.backend.plain.userfile = \"" << root << "/users\"\n"
      << "auth.require = (\"" << location
      << "\" => (\"method\" => \"basic\", \"realm\" => \"WebDAV\", \"require\" => "
         "\"valid-user\"))\n";
  // Flushing brings out buffered write errors, and a failed open is caught here as well.
  if (!out.flush()) throw std::runtime_error("lighttpd: cannot write " + root + "/lighttpd.conf");
}

}  // namespace nimbrel::test_support
