#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/prctl.h>
#elif defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <cerrno>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "nimbrel/net/curl_transport.h"
#include "nimbrel/net/tcp_listener.h"
#include "tests/engine/engine_process.h"

namespace nimbrel::test_support {
namespace {

using namespace std::chrono_literals;

const std::string kSecret = "0123456789abcdef";  // exactly the 16 bytes required
const std::string kSecretEntry = "TESSARY_CLOUD_SECRET=" + kSecret;
// An entry the engine leaves alone, which shows its environment was read.
const std::string kKeptEntry = "NIMBREL_TEST_KEPT=kept";

Launch engine(std::vector<std::string> arguments,
              std::vector<std::string> environment = {kSecretEntry}) {
  return Launch{.arguments = std::move(arguments), .environment = std::move(environment)};
}

Launch withSecret(const std::string& secret, std::vector<std::string> arguments = {}) {
  return engine(std::move(arguments), {"TESSARY_CLOUD_SECRET=" + secret});
}

// The port from the announcement line, which must be exactly {"port":N}.
std::optional<int> announcedPort(EngineProcess& process) {
  auto line = process.readLine(10s);
  if (!line || !line->starts_with("{\"port\":") || !line->ends_with("}")) return std::nullopt;
  return std::stoi(line->substr(8));
}

// The environment the process started with, as another process of its user
// reads it: the entries' bytes where exec laid them out in its memory (on
// macOS after its arguments). Nothing where the system does not show them.
std::optional<std::string> startingEnvironment(pid_t pid) {
#if defined(__linux__)
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
#elif defined(__APPLE__)
  int argumentsMax = 0;
  std::size_t size = sizeof argumentsMax;
  int limitName[] = {CTL_KERN, KERN_ARGMAX};
  if (sysctl(limitName, 2, &argumentsMax, &size, nullptr, 0) != 0) return std::nullopt;
  std::string area(static_cast<std::size_t>(argumentsMax), '\0');
  size = area.size();
  int areaName[] = {CTL_KERN, KERN_PROCARGS2, pid};
  if (sysctl(areaName, 3, area.data(), &size, nullptr, 0) != 0) return std::nullopt;
  area.resize(size);
  return area;
#else
  (void)pid;
  return std::nullopt;
#endif
}

// Waits for an engine whose go-between has left to end. Its exit status is
// readable only where this process became its subreaper (Linux); elsewhere
// the system's process 1 reaps it, and its end shows as the end of its output.
void expectEndsInStatusZero(EngineProcess& process) {
  if (process.exitStatusVisible()) {
    EXPECT_EQ(process.wait(10s), 0);
  } else {
    EXPECT_TRUE(process.outputEnds(10s));
  }
}

int healthStatus(int port, const std::string& secret, const std::string& origin = "") {
  net::CurlTransport client;
  net::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  request.headers.add("Authorization", "Bearer " + secret);
  if (!origin.empty()) request.headers.add("Origin", origin);
  auto response = client.roundTrip(net::Context::background(), request);
  return response ? response->status : -1;
}

TEST(EngineProcess, RefusesBadConfigurationWithoutOutput) {
  const std::pair<std::string, Launch> cases[] = {
      {"secret unset", engine({}, {})},
      {"secret empty", engine({}, {"TESSARY_CLOUD_SECRET="})},
      {"secret of 15 bytes", engine({}, {"TESSARY_CLOUD_SECRET=" + kSecret.substr(1)})},
      // No client could present these in its Authorization header.
      {"secret with a leading space", withSecret(" " + kSecret)},
      {"secret with a trailing space", withSecret(kSecret + " ")},
      {"secret with a leading tab", withSecret("\t" + kSecret)},
      {"secret with a trailing tab", withSecret(kSecret + "\t")},
      {"secret with a line feed", withSecret(kSecret + "\nmore")},
      {"secret with a carriage return", withSecret(kSecret + "\rmore")},
      {"secret with an escape", withSecret(kSecret + "\x1b[0m")},
      {"secret with a delete", withSecret(kSecret + "\x7f")},
      {"port 65536", engine({"-port", "65536"})},
      {"port -1", engine({"--port=-1"})},
      // No request head (16 KiB) could carry these beside the rest a request needs.
      {"secret of 8193 bytes", withSecret(std::string(8193, 's'))},
      {"secret of 16 KiB", withSecret(std::string(16384, 's'))},
  };
  for (const auto& [name, launch] : cases) {
    SCOPED_TRACE(name);
    EngineProcess process(launch);
    EXPECT_EQ(process.wait(10s), 2);
    EXPECT_EQ(process.errors(), "Nimbrel configuration is invalid.\n");
    EXPECT_EQ(process.output(), "");
  }
}

// Whatever else a secret holds, a client presents it and is let in.
TEST(EngineProcess, AcceptsEverySecretAHeaderCanCarry) {
  const std::string accepted[] = {
      kSecret,
      "two words, inside 0123",
      "a\ttab inside 0123456",
      "密钥-0123456789",  // UTF-8 bytes
      "\"quoted\" =+/~!@#$%^&*()",
      std::string(8192, 's'),
  };
  for (const auto& secret : accepted) {
    SCOPED_TRACE(secret.substr(0, 32));
    EngineProcess process(withSecret(secret, {"--watch-parent=false"}));
    auto port = announcedPort(process);
    ASSERT_TRUE(port.has_value()) << process.errors();
    EXPECT_EQ(healthStatus(*port, secret), 200);
    EXPECT_EQ(healthStatus(*port, secret + "x"), 401);
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(10s), 0);
  }
}

TEST(EngineProcess, PortInUseIsRefused) {
  auto taken = net::TcpListener::open("127.0.0.1", 0);
  ASSERT_TRUE(taken.has_value());
  EngineProcess process(engine({"-port", std::to_string(taken->port())}));
  EXPECT_EQ(process.wait(10s), 2);
  EXPECT_EQ(process.errors(), "Nimbrel cannot open its local port.\n");
  EXPECT_EQ(process.output(), "");
}

TEST(EngineProcess, MalformedCommandLinesAndHelp) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"-bogus"}, 2},
      {{"--port=abc"}, 2},
      {{"-port"}, 2},
      {{"--watch-parent=maybe"}, 2},
      // A boolean's value must be attached: read apart, "false" would be left
      // over and watching stay on.
      {{"--watch-parent", "false"}, 2},
      {{"-port", "0", "extra"}, 2},
      {{"extra"}, 2},
      {{"--", "-port=1"}, 2},
      {{"-h"}, 0},
      {{"--help"}, 0},
  };
  for (const auto& [arguments, status] : cases) {
    SCOPED_TRACE(arguments.back());
    EngineProcess process(engine(arguments));
    EXPECT_EQ(process.wait(10s), status);
    EXPECT_NE(process.errors().find("Usage of nimbrel"), std::string::npos);
    EXPECT_NE(process.errors().find("loopback listening port (0 selects a free port)"),
              std::string::npos);
    EXPECT_EQ(process.output(), "");
  }
}

TEST(EngineProcess, AnnouncesTheChosenPortServesAndStopsOnSignals) {
  for (int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stopSignal);
    EngineProcess process(engine({"--watch-parent=false"}, {kSecretEntry, kKeptEntry}));
    auto port = announcedPort(process);
    ASSERT_TRUE(port.has_value()) << process.output();
    EXPECT_GT(*port, 0);
    EXPECT_EQ(healthStatus(*port, kSecret, "http://127.0.0.1:" + std::to_string(*port)), 200);

    auto environment = startingEnvironment(process.pid());
    ASSERT_TRUE(environment.has_value()) << "the engine's environment cannot be read";
    EXPECT_NE(environment->find(kKeptEntry), std::string::npos);
    EXPECT_EQ(environment->find("TESSARY_CLOUD_SECRET"), std::string::npos);
    EXPECT_EQ(environment->find(kSecret), std::string::npos);

    process.signal(stopSignal);
    EXPECT_EQ(process.wait(10s), 0);
    EXPECT_EQ(process.output(), "{\"port\":" + std::to_string(*port) + "}\n");
    EXPECT_EQ(process.errors(), "");
  }
}

TEST(EngineProcess, SignalsDuringTheStopStillEndInStatusZero) {
  EngineProcess process(engine({"--watch-parent=false"}));
  ASSERT_TRUE(announcedPort(process).has_value());
  // Signals keep coming while the engine stops and tears itself down.
  std::optional<int> status;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !status && std::chrono::steady_clock::now() < until;) {
    process.signal(SIGTERM);
    status = process.wait(1ms);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(process.errors(), "");
}

TEST(EngineProcess, TakesTheHighestPort) {
  if (!net::TcpListener::open("127.0.0.1", 65535)) {
    GTEST_SKIP() << "another program holds port 65535 on 127.0.0.1";
  }
  EngineProcess process(engine({"-port", "65535", "-watch-parent=0"}));
  auto port = announcedPort(process);
  ASSERT_TRUE(port.has_value()) << process.errors();
  EXPECT_EQ(*port, 65535);
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait(10s), 0);
}

TEST(EngineProcess, StopsWhenItsParentGoesAway) {
  Launch launch = engine({});
  launch.parent = Launch::Parent::leavesAfterStart;
  EngineProcess process(launch);
  ASSERT_TRUE(announcedPort(process).has_value());
  process.leaveParent();
  expectEndsInStatusZero(process);
  EXPECT_EQ(process.errors(), "");
}

TEST(EngineProcess, KeepsRunningWithoutParentWatch) {
  Launch launch = engine({"--watch-parent=false"});
  launch.parent = Launch::Parent::leavesAfterStart;
  EngineProcess process(launch);
  ASSERT_TRUE(announcedPort(process).has_value());
  process.leaveParent();
  // The watch ticks once a second: after a few ticks it would have stopped.
  EXPECT_FALSE(process.outputEnds(2500ms));
  EXPECT_TRUE(process.alive());
  process.signal(SIGTERM);
  expectEndsInStatusZero(process);
}

#ifdef __linux__
// The engine started as the child of a process 1, as when its launcher was
// gone before it looked. The system's process 1 would reap it unseen; the
// first process of a new PID namespace is that namespace's process 1 and
// passes on how the engine ended as its own exit status.
class EngineUnderInit {
 public:
  // What the test sees when the system refuses the namespaces.
  static constexpr int kNoNamespace = 120;

  explicit EngineUnderInit(std::vector<std::string> environment) {
    std::vector<std::string> arguments = {NIMBREL_BINARY};
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    int output[2];
    if (pipe(output) != 0) throw std::runtime_error("pipe");
    // Everything between fork and exec below is async-signal-safe.
    outer_ = fork();
    if (outer_ < 0) throw std::runtime_error("fork");
    if (outer_ == 0) {
      close(output[0]);
      if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(kNoNamespace);
      pid_t init = fork();
      if (init == 0) {
        // Its end ends the namespace, the engine included.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pid_t engine = fork();
        if (engine == 0) {
          dup2(output[1], STDOUT_FILENO);
          dup2(output[1], STDERR_FILENO);
          close(output[1]);
          execve(NIMBREL_BINARY, argv.data(), envp.data());
          _exit(127);
        }
        close(output[1]);
        _exit(exitStatus(engine));
      }
      close(output[1]);
      _exit(exitStatus(init));
    }
    close(output[1]);
    outputFd_ = output[0];
  }
  ~EngineUnderInit() {
    if (outer_ > 0 && !ended_) {
      kill(outer_, SIGKILL);  // and so its init, and the engine
      waitpid(outer_, nullptr, 0);
    }
    close(outputFd_);
  }
  EngineUnderInit(const EngineUnderInit&) = delete;
  EngineUnderInit& operator=(const EngineUnderInit&) = delete;

  // The exit status once the engine's standard output and error have ended,
  // kNoNamespace if it never started; nothing if `bound` passed first.
  std::optional<int> wait(std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd readable{outputFd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char bytes[4096];
      auto got = read(outputFd_, bytes, sizeof bytes);
      if (got <= 0) break;
      output_.append(bytes, static_cast<std::size_t>(got));
    }
    int status = 0;
    if (waitpid(outer_, &status, 0) != outer_) return std::nullopt;
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Standard output and error, as one stream.
  [[nodiscard]] const std::string& output() const { return output_; }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (auto& text : strings) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
  }
  static int exitStatus(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return 126;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t outer_ = -1;
  bool ended_ = false;
  int outputFd_ = -1;
  std::string output_;
};

#endif

TEST(EngineProcess, StopsAtTheFirstTickWhenStartedUnderInit) {
#ifndef __linux__
  GTEST_SKIP() << "only Linux lets a test start the engine under a process 1 of its own (the "
                  "first process of a PID namespace) and learn how it ended";
#else
  EngineUnderInit process({kSecretEntry});
  auto status = process.wait(10s);
  if (status == EngineUnderInit::kNoNamespace) {
    GTEST_SKIP() << "this system refuses user and PID namespaces, the one way a test can start "
                    "the engine under a process 1 and learn how it ended";
  }
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::regex_match(process.output(), std::regex(R"(\{"port":[0-9]+\}\n)")))
      << process.output();
#endif
}

}  // namespace
}  // namespace nimbrel::test_support
