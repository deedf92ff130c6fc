#include "tests/support/rclone_webdav.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace nimbrel::test_support {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStartBound = std::chrono::seconds(30);
constexpr auto kStopBound = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("rclone webdav: " + what);
}

std::string findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = directories.find(':');
    std::filesystem::path candidate(std::string(directories.substr(0, colon)));
    candidate /= std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    directories.remove_prefix(colon + 1);
  }
  fail(std::string(name) + " is not installed (scripts/bootstrap installs it)");
}

// Polls `ready` until it holds or the bound passes; the waits between polls
// are short, so the caller sees readiness promptly.
template <class Predicate>
bool pollUntil(Clock::duration bound, Predicate ready) {
  auto end = Clock::now() + bound;
  while (!ready()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail(std::string("mkdtemp: ") + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void RcloneWebdav::Child::start(const std::string& program,
                                const std::vector<std::string>& arguments, int logFd) {
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls are allowed in a threaded process.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) fail(std::string("open /dev/null: ") + std::strerror(errno));
  pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(devNull);
    fail(std::string("fork: ") + std::strerror(errno));
  }
  if (pid_ == 0) {
#ifdef __linux__
    // A test binary that dies without unwinding takes the server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
#endif
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  ::close(devNull);
}

bool RcloneWebdav::Child::running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

void RcloneWebdav::Child::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  if (!pollUntil(kStopBound, [&] { return !running(); })) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

RcloneWebdav::RcloneWebdav(const std::filesystem::path& folder, Options options)
    : options_(std::move(options)) {
  std::string logName = (std::filesystem::temp_directory_path() / "rclone-log-XXXXXX").string();
  log_ = UniqueFd(::mkostemp(logName.data(), O_CLOEXEC));
  if (!log_.valid()) fail(std::string("log file: ") + std::strerror(errno));
  ::unlink(logName.c_str());

  // Port 0: the kernel picks a free port and rclone reports it.
  child_.start(findProgram("rclone"),
               {"serve", "webdav", "--config", "/dev/null", "--addr", "127.0.0.1:0", "--user",
                options_.username, "--pass", options_.password, "--baseurl", options_.basePath,
                folder.string()},
               log_.get());
  awaitPort();
  awaitAnswers();
}

RcloneWebdav::~RcloneWebdav() = default;

std::string RcloneWebdav::url(std::string_view path) const {
  std::string out = "http://127.0.0.1:" + std::to_string(port_) + options_.basePath;
  if (out.ends_with('/') && path.starts_with('/')) path.remove_prefix(1);
  return out + std::string(path);
}

std::string RcloneWebdav::log() const {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    auto got = ::pread(log_.get(), buffer, sizeof buffer, offset);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return text;
}

void RcloneWebdav::awaitPort() {
  static const std::regex announced(R"(started on \[?http://127\.0\.0\.1:([0-9]+))");
  bool found = pollUntil(kStartBound, [&] {
    std::smatch match;
    auto text = log();
    if (!std::regex_search(text, match, announced)) return !child_.running();
    port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    return true;
  });
  if (!found || port_ == 0) fail("no listening port announced; log:\n" + log());
}

void RcloneWebdav::awaitAnswers() {
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) fail("curl_easy_init");
  auto address = url("/");
  curl_easy_setopt(easy.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 1000L);
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  bool answered = pollUntil(kStartBound, [&] {
    if (!child_.running()) return true;
    long status = 0;
    return curl_easy_perform(easy.get()) == CURLE_OK &&
           curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0;
  });
  if (!answered || !child_.running()) fail("server does not answer; log:\n" + log());
}

}  // namespace nimbrel::test_support
