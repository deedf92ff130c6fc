/*
 * Runs a server program as a child process and watches it from the test. The constructor opens the
 * log, start() forks and gives the child that log as standard error, answers() polls over HTTP
 * while running() checks that the child is still there, and stop() ends it. These methods share
 * pid_, which is -1 while there is no child to signal or reap. The free functions supply what a
 * caller passes to start(): a program path, a port and a user.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "tests/support/sockets.h"

extern char** environ;

namespace nimbrel::test_support {

namespace {

// How long stop() waits after SIGTERM before it turns to SIGKILL.
constexpr auto kStopBound = std::chrono::seconds(10);

std::optional<std::string> executableIn(std::string_view directory, std::string_view name) {
  auto candidate = std::filesystem::path(std::string(directory)) / std::string(name);
  if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  return std::nullopt;
}

// Only async-signal-safe calls: the child of a threaded process runs this.
[[noreturn]] void runChild(const char* program, char* const* argv, int devNull, int logFd,
                           pid_t parent, const std::optional<Identity>& runAs) {
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  if (runAs &&
      (::setgroups(0, nullptr) != 0 || ::setgid(runAs->gid) != 0 || ::setuid(runAs->uid) != 0)) {
    ::_exit(126);
  }
#ifdef __linux__
  // Set after the change of user, which clears it. A test binary that dies
  // without unwinding takes the server with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before prctl took effect would never trigger the signal; a changed parent
  // id reveals that case.
  if (::getppid() != parent) ::_exit(127);
#else
  (void)parent;
#endif
  ::dup2(devNull, STDIN_FILENO);
  ::dup2(devNull, STDOUT_FILENO);
  ::dup2(logFd, STDERR_FILENO);
  ::execve(program, argv, environ);
  ::_exit(127);
}

}  // namespace

std::string installedProgram(std::initializer_list<std::string_view> names,
                             const std::vector<std::string>& extraDirectories) {
  const char* path = std::getenv("PATH");
  std::vector<std::string> directories;
  for (std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";;) {
    auto colon = rest.find(':');
    // With "/a:/b" this takes "/a", then "/b" once three characters are dropped; at the last entry
    // colon is npos and substr takes all that is left. An empty entry stays in the list and makes
    // the candidate the bare name, looked up in the current directory.
    directories.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  directories.insert(directories.end(), extraDirectories.begin(), extraDirectories.end());
  // Names are the outer loop, so an earlier name in the last directory wins over a later name in
  // the first.
  for (auto name : names) {
    for (const auto& directory : directories) {
      if (auto found = executableIn(directory, name)) return *found;
    }
  }
  throw std::runtime_error(std::string(*names.begin()) +
                           " is not installed (scripts/bootstrap installs it)");
}

std::optional<Identity> unprivilegedIdentity() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) throw std::runtime_error("running as root, and there is no user \"nobody\"");
  return Identity{nobody->pw_uid, nobody->pw_gid};
}

ServerProcess::ServerProcess(std::string name) : name_(std::move(name)) {
  std::string logName = (std::filesystem::temp_directory_path() / "server-log-XXXXXX").string();
  // mkostemp fills in the X's inside logName itself, so the unlink below gets the real name.
  log_ = UniqueFd(::mkostemp(logName.data(), O_CLOEXEC));
  if (!log_.valid()) fail(std::string("log file: ") + std::strerror(errno));
  ::unlink(logName.c_str());
}

void ServerProcess::start(std::string program, const std::vector<std::string>& arguments,
                          std::optional<Identity> runAs) {
  // A server that opens its standard error by name (/dev/stderr) needs to own it.
  if (runAs && ::fchown(log_.get(), runAs->uid, runAs->gid) != 0) {
    fail(std::string("fchown of the log: ") + std::strerror(errno));
  }
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls are allowed in a threaded process.
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) fail(std::string("open /dev/null: ") + std::strerror(errno));
  // Taken before the fork, for the child to compare with getppid().
  pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) fail(std::string("fork: ") + std::strerror(errno));
  // runChild does not return, so only the parent goes on from here.
  if (pid_ == 0) runChild(program.c_str(), argv.data(), devNull.get(), log_.get(), parent, runAs);
}

bool ServerProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  // A reaped pid may be given to another process, so it is forgotten at once and stop() cannot
  // signal a stranger.
  pid_ = -1;
  return false;
}

void ServerProcess::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  // running() reaps the child as soon as it has exited, so the blocking waitpid is needed only
  // after SIGKILL.
  if (!pollUntil(kStopBound, [&] { return !running(); })) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string ServerProcess::log() const {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    // The child writes through the same open file description, and so shares its offset. pread
    // leaves that offset alone, where a seek and read would move the place of the child's next
    // write.
    auto got = ::pread(log_.get(), buffer, sizeof buffer, offset);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return text;
}

std::uint16_t freeLoopbackPort() {
  UniqueFd probe = tcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!probe.valid() || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("no free loopback port: ") + std::strerror(errno));
  }
  // The probe closes on return, which frees the port for the server to bind.
  return ntohs(address.sin_port);
}

bool ServerProcess::answers(const std::string& url) {
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) fail("curl_easy_init");
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  // Each try is cut off after a second, so that the loop gets back to checking the child and the
  // overall bound.
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 1000L);
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  // Readiness only: any answer will do, so a test certificate need not be trusted.
  curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  bool ended = pollUntil(kServerStartBound, [&] {
    // An exited child also ends the poll with true, hence the second running() check in the return
    // below.
    if (!running()) return true;
    long status = 0;
    // A 404 counts as an answer: without CURLOPT_FAILONERROR curl still returns CURLE_OK for it,
    // and the status is above 0.
    return curl_easy_perform(easy.get()) == CURLE_OK &&
           curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0;
  });
  return ended && running();
}

void ServerProcess::fail(const std::string& what) const {
  std::string message = name_ + ": " + what;
  // The constructor comes here too when the log could not be opened, and then there is nothing to
  // read.
  if (log_.valid()) message += "; log:\n" + log();
  throw std::runtime_error(message);
}

}  // namespace nimbrel::test_support
