// The engine's command line: `port` and `watch-parent`, each given as -name
// or --name, with its value after '=' or (for the port) as the next argument.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace nimbrel {

struct Flags {
  std::int64_t port = 0;
  bool watchParent = true;
};

// -h or -help was given: the caller prints the summary and exits 0.
struct HelpRequested {};
// The complaint, one line without its line feed.
struct FlagError {
  std::string message;
};

using FlagsOutcome = std::variant<Flags, HelpRequested, FlagError>;

// Parses the arguments after the program name. Parsing stops at the first
// argument that is not a flag, or after "--"; any argument left then is an
// error, since the engine takes none.
[[nodiscard]] FlagsOutcome parseFlags(std::span<const std::string_view> arguments);

// The flag summary, ending in a line feed.
[[nodiscard]] std::string flagSummary();

}  // namespace nimbrel
