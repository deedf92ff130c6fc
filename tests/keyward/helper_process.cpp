#include "tests/keyward/helper_process.h"

#if defined(__APPLE__)
#include <dlfcn.h>
#endif
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace keyward::testing {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (pipe(ends) != 0) {
      throw std::runtime_error("pipe");
    }
    read = ends[0];
    write = ends[1];
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) {
      close(read);
      read = -1;
    }
  }
  void closeWrite() {
    if (write >= 0) {
      close(write);
      write = -1;
    }
  }
};

// A child that stops reading early must not kill the test with SIGPIPE.
void ignoreBrokenPipes() {
  static const bool ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return;  // the reader has gone
    }
    done += static_cast<std::size_t>(count);
  }
}

std::string readAll(int fd) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return bytes;
    }
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
}

// On macOS the child's exit timer runs on libdispatch, which kills a forked
// child whose parent had already started dispatch's worker threads. Nothing in
// the tests' process starts them; this keeps it so, by naming the cause at the
// fork rather than leaving a child dead of a signal to explain.
void requireDispatchSafeFork() {
#if defined(__APPLE__)
  // libdispatch's own answer, found at run time: no public header declares it.
  using Query = bool (*)();
  static const auto isMultithreaded =
      reinterpret_cast<Query>(dlsym(RTLD_DEFAULT, "_dispatch_is_multithreaded"));
  if (!isMultithreaded) {
    throw std::runtime_error(
        "libdispatch has no _dispatch_is_multithreaded: whether a forked helper may use it "
        "is unknown");
  }
  if (isMultithreaded()) {
    throw std::runtime_error(
        "the test process has started libdispatch's threads: a forked helper's exit timer "
        "would be killed by it; start the helper with posix_spawn instead");
  }
#endif
}

int waitFor(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

HelperRun runHelper(FakePlatform& platform, const std::string& input, RunOptions options) {
  ignoreBrokenPipes();
  requireDispatchSafeFork();
  Pipe in;
  Pipe out;
  // Input that fits in the pipe goes in before the child starts, so what the
  // child leaves unread is counted exactly; larger input is fed as it reads.
  constexpr std::size_t kPipeHolds = 16 * 1024;
  const bool upfront = input.size() <= kPipeHolds;
  if (upfront) {
    writeAll(in.write, input);
    if (options.closeInput) {
      in.closeWrite();
    }
  }
  pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("fork");
  }
  if (child == 0) {
    if (in.write >= 0) {
      close(in.write);
    }
    close(out.read);
    try {
      Keyward::main(platform, {in.read, out.write}, options.watchdog);
    } catch (...) {
      // Nor may it throw; unwinding would run the rest of the test in the child.
      _exit(98);
    }
    _exit(99);  // main returned, which it must never do
  }
  out.closeWrite();

  // The parent keeps its copy of the read end, so that what the child left in
  // the pipe can be counted once it has ended.
  std::thread writer([&] {
    if (upfront) {
      return;
    }
    writeAll(in.write, input);
    if (options.closeInput) {
      in.closeWrite();
    }
  });
  HelperRun run;
  run.output = readAll(out.read);
  run.exitStatus = waitFor(child);
  int unread = 0;
  if (ioctl(in.read, FIONREAD, &unread) == 0) {
    run.unreadInput = static_cast<std::size_t>(unread);
  }
  in.closeRead();  // unblocks a writer whose reader is gone
  writer.join();
  return run;
}

ProcessRun runProcess(const std::string& path, const std::string& input) {
  ignoreBrokenPipes();
  Pipe in;
  Pipe out;
  Pipe err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  for (int fd : {in.read, in.write, out.read, out.write, err.read, err.write}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t child = -1;
  int spawned = posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error("posix_spawn");
  }
  in.closeRead();
  out.closeWrite();
  err.closeWrite();

  writeAll(in.write, input);  // small: fits in the pipe whether or not it is read
  ProcessRun run;
  run.output = readAll(out.read);
  run.errors = readAll(err.read);
  run.exitStatus = waitFor(child);
  return run;
}

}  // namespace keyward::testing
