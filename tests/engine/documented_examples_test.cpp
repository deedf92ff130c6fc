// The examples of README.md and docs/api.md, run for real: the engine binary
// serves a WebDAV account on rclone, every request a document shows is sent
// with curl, and every answer it shows must come back. The examples are read
// from the documents themselves, so a document edit is what this checks:
//
// - a ```http block is a request (method and target, headers, a blank line,
//   a body) followed by its answer (status line, the headers that matter, a
//   blank line, the body, or "(N bytes)" for N bytes of media); a header
//   value ending in "…" stands for any value that begins with the rest
//   (a multipart boundary);
// - a ```console block holds shell commands, each after "$ " (continued
//   over lines ending in "\"), each followed by exactly what it prints;
//   "```console macos-only" marks commands that cannot run here.
//
// The documents write the engine's address as 127.0.0.1:53124, the WebDAV
// server's as 127.0.0.1:8080 and the secret as $SECRET; session ids and dates
// change from run to run. Nothing else may differ.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/net/ascii.h"
#include "tests/engine/engine_with_webdav.h"

extern char** environ;

namespace nimbrel::test_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kDocumentedEngine = "127.0.0.1:53124";
constexpr std::string_view kDocumentedDrive = "127.0.0.1:8080";
constexpr std::string_view kDocumentedSecret = "$SECRET";
constexpr std::string_view kAnyRest = "…";
constexpr std::string_view kFilmHead = "\x1a\x45\xdf\xa3";  // a Matroska file's first bytes
constexpr std::uintmax_t kFilmBytes = 3145745;
constexpr std::uintmax_t kClipBytes = 1000;

struct Block {
  std::string info;  // what follows the opening fence
  std::vector<std::string> lines;
  int firstLine = 0;  // in the document, 1-based
};

// The fenced blocks of a Markdown text; a fence may be indented (in a list
// item), and its indentation is taken off the block's lines.
std::vector<Block> fencedBlocks(const std::string& text) {
  std::vector<Block> blocks;
  std::istringstream lines(text);
  std::string line;
  std::optional<Block> open;
  std::size_t indent = 0;
  for (int number = 1; std::getline(lines, line); ++number) {
    auto fence = line.find_first_not_of(' ');
    bool isFence = fence != std::string::npos && line.compare(fence, 3, "```") == 0;
    if (!open) {
      if (!isFence) continue;
      indent = fence;
      open = Block{std::string(net::trimmed(line.substr(fence + 3))), {}, number + 1};
    } else if (isFence) {
      blocks.push_back(std::move(*open));
      open.reset();
    } else {
      open->lines.push_back(line.size() >= indent ? line.substr(indent) : "");
    }
  }
  return blocks;
}

std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string text;
  for (auto i = from; i < to; ++i) text += (i > from ? "\n" : "") + lines[i];
  return text;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// "Name: value" lines from `from` up to the first empty one, which `from`
// is left after.
Fields fieldsFrom(const std::vector<std::string>& lines, std::size_t& from) {
  Fields fields;
  for (; from < lines.size() && !lines[from].empty(); ++from) {
    auto colon = lines[from].find(':');
    fields.emplace_back(lines[from].substr(0, colon),
                        std::string(net::trimmed(lines[from].substr(colon + 1))));
  }
  if (from < lines.size()) ++from;
  return fields;
}

struct Answer {
  std::string statusLine;
  Fields headers;
  std::string body;
};

struct Exchange {
  std::string method;
  std::string target;
  Fields headers;
  std::string body;
  Answer answer;
};

std::optional<Exchange> exchangeOf(const Block& block) {
  const auto& lines = block.lines;
  auto answerAt = std::find_if(lines.begin(), lines.end(),
                               [](const auto& line) { return line.starts_with("HTTP/1.1 "); });
  if (lines.empty() || answerAt == lines.end()) return std::nullopt;
  Exchange exchange;
  std::istringstream(lines[0]) >> exchange.method >> exchange.target;
  std::size_t at = 1;
  exchange.headers = fieldsFrom(lines, at);
  auto answerLine = static_cast<std::size_t>(answerAt - lines.begin());
  exchange.body = std::string(net::trimmed(joined(lines, at, answerLine)));
  exchange.answer.statusLine = lines[answerLine];
  at = answerLine + 1;
  exchange.answer.headers = fieldsFrom(lines, at);
  exchange.answer.body = std::string(net::trimmed(joined(lines, at, lines.size())));
  return exchange;
}

struct Command {
  std::string text;
  std::string output;  // what it prints, every line ended by a line feed
  int line = 0;
};

std::vector<Command> commandsOf(const Block& block) {
  std::vector<Command> commands;
  for (std::size_t i = 0; i < block.lines.size(); ++i) {
    const auto& line = block.lines[i];
    if (line.starts_with("$ ")) {
      commands.push_back({line.substr(2), "", block.firstLine + static_cast<int>(i)});
      while (commands.back().text.ends_with('\\') && i + 1 < block.lines.size()) {
        commands.back().text += "\n" + block.lines[++i];
      }
    } else if (!commands.empty()) {
      commands.back().output += line + "\n";
    }
  }
  return commands;
}

// What changes from run to run, written the same way on both sides.
std::string withoutRunDetails(std::string text) {
  static const std::regex session(R"("session_id":"[0-9a-f]{32}")");
  static const std::regex day(R"("[0-9]{4}-[0-9]{2}-[0-9]{2}":)");
  text = std::regex_replace(text, session, R"~("session_id":"(session)")~");
  return std::regex_replace(text, day, R"~("(day)":)~");
}

struct Ran {
  int status = -1;
  std::string output;
};

// Runs `argv` (found on PATH) with `extraEnvironment` added to this process's
// environment, and its standard output; killed if it outlasts a minute.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment) {
  std::vector<std::string> environment = extraEnvironment;
  for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (auto& text : strings) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
  };
  auto arguments = argv;
  auto argp = pointers(arguments);
  auto envp = pointers(environment);

  int output[2];
  if (pipe(output) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  posix_spawn_file_actions_addclose(&actions, output[1]);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);

  Ran ran;
  auto until = std::chrono::steady_clock::now() + 60s;
  for (bool open = spawned == 0; open;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd readable{output[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    char bytes[4096];
    auto got = read(output[0], bytes, sizeof bytes);
    if (got > 0) ran.output.append(bytes, static_cast<std::size_t>(got));
    open = got > 0;
  }
  close(output[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    ran.status = WEXITSTATUS(status);
  }
  return ran;
}

class DocumentedExamples : public EngineWithWebdav {
 protected:
  static void SetUpTestSuite() {
    EngineWithWebdav::SetUpTestSuite([](const fs::path& folder) {
      using namespace std::chrono;
      auto movies = folder / "Movies";
      fs::create_directories(movies / "Extras");
      auto film = movies / "Film 1.mkv";
      std::ofstream(film, std::ios::binary) << kFilmHead;
      fs::resize_file(film, kFilmBytes);
      auto at = [](sys_seconds instant) { return file_clock::from_sys(instant); };
      fs::last_write_time(film, at(sys_days{2021y / 6 / 1} + 12h + 34min + 56s));
      fs::last_write_time(movies / "Extras", at(sys_days{2021y / 6 / 2} + 8h));
      // A name whose plus sign a rebuilt proxy URL would turn into a space.
      fs::create_directories(folder / "Clips");
      auto clip = folder / "Clips" / "片段 1+2.mkv";
      std::ofstream(clip, std::ios::binary) << kFilmHead;
      fs::resize_file(clip, kClipBytes);
    });
  }

  // The document's text with its stand-ins for this run's values replaced.
  [[nodiscard]] std::string forThisRun(std::string text) const {
    text = replaced(std::move(text), kDocumentedSecret, kSecret);
    text = replaced(std::move(text), kDocumentedEngine, baseURL_.substr(std::strlen("http://")));
    return withThisDrive(std::move(text));
  }
  [[nodiscard]] static std::string withThisDrive(std::string text) {
    return replaced(std::move(text), kDocumentedDrive,
                    "127.0.0.1:" + std::to_string(webdav_->port()));
  }

  void replay(const std::string& document) {
    std::ifstream file(fs::path(NIMBREL_SOURCE_DIR) / document);
    ASSERT_TRUE(file) << document;
    std::stringstream text;
    text << file.rdbuf();
    std::size_t examples = 0;
    for (const auto& block : fencedBlocks(text.str())) {
      if (block.info == "http") {
        SCOPED_TRACE(document + ":" + std::to_string(block.firstLine));
        auto exchange = exchangeOf(block);
        if (!exchange) {
          ADD_FAILURE() << "an http block holds a request and its answer";
          continue;
        }
        check(*exchange);
        ++examples;
      } else if (block.info == "console") {
        for (const auto& command : commandsOf(block)) {
          SCOPED_TRACE(document + ":" + std::to_string(command.line));
          check(command);
          ++examples;
        }
      }
    }
    EXPECT_GT(examples, 0u) << "no examples found in " << document;
  }

 private:
  void check(const Exchange& exchange) {
    std::vector<std::string> curl = {"curl", "-sS", "-i", "--max-time", "60", "-H", "Expect:"};
    if (exchange.method == "HEAD") {
      curl.emplace_back("-I");
    } else {
      curl.insert(curl.end(), {"-X", exchange.method});
    }
    for (const auto& [name, value] : exchange.headers) {
      curl.insert(curl.end(), {"-H", name + ": " + forThisRun(value)});
    }
    if (!exchange.body.empty()) {
      auto body = bodies_.path() / "body";
      std::ofstream(body, std::ios::binary) << forThisRun(exchange.body);
      curl.insert(curl.end(), {"--data-binary", "@" + body.string()});
    }
    curl.push_back(baseURL_ + exchange.target);
    auto ran = run(curl, {});
    ASSERT_EQ(ran.status, 0) << "curl failed";

    auto headEnd = ran.output.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << ran.output;
    std::vector<std::string> head;
    std::istringstream lines(ran.output.substr(0, headEnd));
    for (std::string line; std::getline(lines, line);)
      head.push_back(line.substr(0, line.find('\r')));
    std::size_t at = 1;
    auto headers = fieldsFrom(head, at);
    auto body = ran.output.substr(headEnd + 4);

    const auto& expected = exchange.answer;
    EXPECT_EQ(head[0], expected.statusLine);
    for (const auto& [name, value] : expected.headers) {
      auto found = std::find_if(headers.begin(), headers.end(), [&](const auto& field) {
        return net::equalsIgnoringCase(field.first, name);
      });
      ASSERT_NE(found, headers.end()) << "no " << name << " in\n" << ran.output;
      auto wanted = forThisRun(value);
      if (wanted.ends_with(kAnyRest)) {
        wanted.resize(wanted.size() - kAnyRest.size());
        EXPECT_TRUE(found->second.starts_with(wanted)) << name << ": " << found->second;
      } else {
        EXPECT_EQ(found->second, wanted) << name;
      }
    }
    static const std::regex byteCount(R"(\(([0-9]+) bytes\))");
    std::smatch count;
    if (std::regex_match(expected.body, count, byteCount)) {
      EXPECT_EQ(body.size(), std::stoul(count[1].str()));
    } else {
      auto shown = expected.body.empty() ? "" : forThisRun(expected.body) + "\n";
      EXPECT_EQ(withoutRunDetails(body), withoutRunDetails(shown));
    }
  }

  void check(const Command& command) {
    auto port = baseURL_.substr(baseURL_.rfind(':') + 1);
    // The commands name the engine and the secret through the shell.
    auto ran =
        run({"/bin/sh", "-c", withThisDrive(command.text)}, {"SECRET=" + kSecret, "PORT=" + port});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(withoutRunDetails(replaced(ran.output, "\r\n", "\n")),
              withoutRunDetails(forThisRun(command.output)));
  }

  test_support::TempDir bodies_;
};

TEST_F(DocumentedExamples, TheApiReference) {
  replay("docs/api.md");
}

TEST_F(DocumentedExamples, TheReadme) {
  replay("README.md");
}

}  // namespace
}  // namespace nimbrel::test_support
