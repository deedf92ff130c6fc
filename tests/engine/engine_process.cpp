/*
 * Starts the engine binary in a child process and reads its output through pipes. The constructor
 * forks once, or twice when a go-between is wanted, in which case the engine's pid comes back over
 * a report pipe and a hold pipe keeps the go-between alive. Both output streams are then drained
 * by pump(), on which readLine(), outputEnds() and wait() all rely. With a go-between,
 * leaveParent() has to come before waiting for the streams to end, because the go-between holds
 * their write ends too.
 */
#include "tests/engine/engine_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace nimbrel::test_support {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the strings passed in, which must outlive the list and stay unchanged.
// The closing null is how execve finds the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (auto& text : strings) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

[[noreturn]] void execEngine(const Launch& launch) {
  auto arguments = launch.arguments;
  auto environment = launch.environment;
  // Limits survive execve, so setting them here binds the engine and not the test. Exit status 126
  // means the limit could not be set, 127 below that the binary could not be run.
  if (launch.descriptorLimit && setrlimit(RLIMIT_NOFILE, &*launch.descriptorLimit) != 0) _exit(126);
  arguments.insert(arguments.begin(), NIMBREL_BINARY);
  auto argv = pointers(arguments);
  auto envp = pointers(environment);
  execve(NIMBREL_BINARY, argv.data(), envp.data());
  _exit(127);
}

std::pair<int, int> makePipe() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  return {fds[0], fds[1]};
}

}  // namespace

EngineProcess::EngineProcess(const Launch& launch) {
  using Parent = Launch::Parent;
  auto [outRead, outWrite] = makePipe();
  auto [errRead, errWrite] = makePipe();
  auto [reportRead, reportWrite] = makePipe();
  auto [holdRead, holdWrite] = makePipe();
#ifdef __linux__
  // The setting belongs to the whole test process, so a launch without a go-between turns it off
  // again. It must be in place before the go-between exits, or the orphaned engine would go
  // elsewhere.
  prctl(PR_SET_CHILD_SUBREAPER, launch.parent == Parent::leavesAfterStart ? 1 : 0);
  constexpr bool kSubreaper = true;
#else
  constexpr bool kSubreaper = false;
#endif
  // Everything between fork and exec below is async-signal-safe.
  pid_t first = fork();
  if (first < 0) throw std::runtime_error("fork");
  if (first == 0) {
    dup2(outWrite, STDOUT_FILENO);
    dup2(errWrite, STDERR_FILENO);
    // The go-between must not keep holdWrite: its own copy would stop the read below from ever
    // seeing the end of the pipe.
    for (int fd : {outRead, errRead, outWrite, errWrite, reportRead, holdWrite}) close(fd);
    if (launch.parent == Parent::test) execEngine(launch);
    pid_t engine = fork();
    if (engine == 0) {
      close(holdRead);
      close(reportWrite);
      execEngine(launch);
    }
    [[maybe_unused]] auto reported = write(reportWrite, &engine, sizeof engine);
    close(reportWrite);
    char byte;
    [[maybe_unused]] auto held = read(holdRead, &byte, 1);  // until leaveParent()
    _exit(0);
  }
  // The test gives up its copies of the write ends, since a stream ends only when its last writer
  // has closed it.
  for (int fd : {outWrite, errWrite, reportWrite, holdRead}) close(fd);
  outFd_ = outRead;
  errFd_ = errRead;
  holdFd_ = holdWrite;
  if (launch.parent == Parent::test) {
    pid_ = first;
  } else {
    goBetween_ = first;
    child_ = kSubreaper;
    // Blocks until the go-between reports the pid. If it dies first, the pipe ends, the read comes
    // up short and the constructor throws.
    if (read(reportRead, &pid_, sizeof pid_) != sizeof pid_) throw std::runtime_error("no engine");
  }
  close(reportRead);
}

// Closing the hold pipe comes first, as it is what lets the go-between exit; waiting before that
// would hang. Both fields are reset to -1, so the destructor can call this again harmlessly.
void EngineProcess::leaveParent() {
  if (holdFd_ >= 0) close(holdFd_);
  holdFd_ = -1;
  if (goBetween_ > 0) waitpid(goBetween_, nullptr, 0);
  goBetween_ = -1;
}

EngineProcess::~EngineProcess() {
  // Once reaped, the pid may belong to another process, so it is not signalled again.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    if (child_) waitpid(pid_, nullptr, 0);
  }
  leaveParent();
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Waits once for either stream and takes up to 4096 bytes from each that is ready; false means the
// time ran out or poll failed. Both are read whatever the caller wants, so the engine cannot block
// on a full error pipe while a line is awaited. A finished stream's descriptor becomes -1, which
// poll ignores.
bool EngineProcess::pump(Clock::time_point until) {
  int* streams[2] = {&outFd_, &errFd_};
  std::string* sinks[2] = {&output_, &errors_};
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left.count() < 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    char bytes[4096];
    auto got = read(fds[i].fd, bytes, sizeof bytes);
    if (got > 0) {
      sinks[i]->append(bytes, static_cast<std::size_t>(got));
    } else {
      close(*streams[i]);
      *streams[i] = -1;
    }
  }
  return true;
}

std::optional<std::string> EngineProcess::readLine(std::chrono::milliseconds bound) {
  auto until = Clock::now() + bound;
  for (;;) {
    // With "ab\ncd" captured, the first call returns "ab" and moves consumed_ from 0 to 3; the
    // next finds no line feed after that and keeps pumping for the rest of "cd".
    auto end = output_.find('\n', consumed_);
    if (end != std::string::npos) {
      auto line = output_.substr(consumed_, end - consumed_);
      consumed_ = end + 1;
      return line;
    }
    if (Clock::now() >= until || (outFd_ < 0)) return std::nullopt;
    pump(until);
  }
}

void EngineProcess::signal(int signal) const {
  kill(pid_, signal);
}

bool EngineProcess::outputEnds(std::chrono::milliseconds bound) {
  auto until = Clock::now() + bound;
  while (outFd_ >= 0 || errFd_ >= 0) {
    if (Clock::now() >= until) return false;
    pump(until);
  }
  return true;
}

std::optional<int> EngineProcess::wait(std::chrono::milliseconds bound) {
  // One deadline covers both steps, so reaping gets only the time that draining left. Draining
  // comes first because an engine blocked on a full pipe would never exit.
  auto until = Clock::now() + bound;
  if (!outputEnds(bound)) return std::nullopt;
  int status = 0;
  // The streams can close slightly before the process can be reaped, hence the short polling.
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool EngineProcess::alive() const {
  // Signal 0 delivers nothing and only checks that the pid can be signalled.
  return kill(pid_, 0) == 0;
}

}  // namespace nimbrel::test_support
