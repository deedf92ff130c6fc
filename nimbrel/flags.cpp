/*
 * Turns the command line into a Flags record, a help request or a one-line complaint. parseFlags
 * walks the arguments from left to right and returns at the first help flag or error, so what
 * follows is not looked at; a repeated flag keeps its last value. parseBool and parseInteger
 * return nothing for text they can't read, which parseFlags words as a complaint.
 */
#include "nimbrel/flags.h"

#include <charconv>
#include <optional>

namespace nimbrel {

namespace {

constexpr std::string_view kPortHelp = "loopback listening port (0 selects a free port)";
constexpr std::string_view kWatchParentHelp = "quit when the launching parent exits";

// Only these exact spellings count: "yes" or an empty value gives nothing, which the caller must
// keep apart from false.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  auto digits = text;
  // from_chars reads a minus sign but no plus, so a leading plus is dropped first: "+80" gives 80.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

FlagError complaint(std::string message) {
  return FlagError{std::move(message)};
}

}  // namespace

FlagsOutcome parseFlags(std::span<const std::string_view> arguments) {
  Flags flags;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    auto argument = arguments[i];
    // A lone "-" is too short for a flag and ends the parsing like a plain word.
    if (argument.size() < 2 || argument[0] != '-') break;
    auto body = argument.substr(argument[1] == '-' ? 2 : 1);
    // Tested before the syntax check, which would refuse its empty body. Moving i past it keeps
    // the "--" itself from counting as a leftover argument.
    if (argument == "--") {
      ++i;
      break;
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return complaint("bad flag syntax: " + std::string(argument));
    }
    auto equals = body.find('=');
    // Without '=' the position is npos and substr takes the whole body. value then stays unset,
    // unlike "-port=", whose value is present but empty and fails to parse.
    auto name = body.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) value = body.substr(equals + 1);

    if (name == "h" || name == "help") return HelpRequested{};
    if (name == "watch-parent") {
      auto parsed = value ? parseBool(*value) : std::optional<bool>(true);
      if (!parsed) {
        return complaint("invalid boolean value \"" + std::string(*value) +
                         "\" for -watch-parent: parse error");
      }
      flags.watchParent = *parsed;
    } else if (name == "port") {
      if (!value) {
        if (i + 1 == arguments.size()) return complaint("flag needs an argument: -port");
        // Moving i on keeps the loop from reading the value as a flag, so "-port -1" gives port
        // -1.
        value = arguments[++i];
      }
      auto parsed = parseInteger(*value);
      if (!parsed) {
        return complaint("invalid value \"" + std::string(*value) +
                         "\" for flag -port: parse error");
      }
      flags.port = *parsed;
    } else {
      return complaint("flag provided but not defined: -" + std::string(name));
    }
  }
  // The engine takes no arguments: one left over is most likely a value meant
  // for the flag before it ("-watch-parent false"), which would otherwise be
  // read as the opposite of what was asked.
  if (i < arguments.size()) {
    return complaint("unexpected argument \"" + std::string(arguments[i]) +
                     "\": a flag's value is attached with \"=\", as in -watch-parent=false");
  }
  return flags;
}

std::string flagSummary() {
  std::string summary = "Usage of nimbrel:\n";
  summary += "  -port int\n    \t" + std::string(kPortHelp) + "\n";
  summary += "  -watch-parent\n    \t" + std::string(kWatchParentHelp) + " (default true)\n";
  return summary;
}

}  // namespace nimbrel
