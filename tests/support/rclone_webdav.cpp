/*
 * Runs rclone as a WebDAV server over a given folder, reads from its log which port it got, and
 * only then checks that it answers, because the URL needs that port.
 */
#include "tests/support/rclone_webdav.h"

#include <regex>

namespace nimbrel::test_support {

RcloneWebdav::RcloneWebdav(const std::filesystem::path& folder, Options options)
    : WebdavServer("rclone webdav", std::move(options)) {
  // Port 0: the kernel picks a free port and rclone reports it.
  process_.start(installedProgram({"rclone"}),
                 {"serve", "webdav", "--config", "/dev/null", "--addr", "127.0.0.1:0", "--user",
                  options_.username, "--pass", options_.password, "--baseurl", options_.basePath,
                  folder.string()});
  awaitPort();
  if (!process_.answers(url("/"))) process_.fail("server does not answer");
}

void RcloneWebdav::awaitPort() {
  static const std::regex announced(R"(started on \[?http://127\.0\.0\.1:([0-9]+))");
  bool found = pollUntil(kServerStartBound, [&] {
    std::smatch match;
    auto text = process_.log();
    // Polling also ends when the process has exited. found is then true without a port, which is
    // why port_ is checked as well.
    if (!std::regex_search(text, match, announced)) return !process_.running();
    port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    return true;
  });
  if (!found || port_ == 0) process_.fail("no listening port announced");
}

}  // namespace nimbrel::test_support
