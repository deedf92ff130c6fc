// Flags a bench takes as lists of numbers (--rtt_ms=20,100,250), taken out of
// argv so that Google Benchmark sees only its own.
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

struct ListFlag {
  std::string_view prefix;  // "--rtt_ms=", say
  std::vector<int>* values;
};

// Replaces each flag's values with those given, and leaves in argv only what
// none of the flags names.
inline void takeListFlags(int& argc, char** argv, std::initializer_list<ListFlag> flags) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const ListFlag* named = nullptr;
    for (const auto& flag : flags) {
      if (arg.starts_with(flag.prefix)) named = &flag;
    }
    if (!named) {
      argv[kept++] = argv[i];
      continue;
    }
    named->values->clear();
    std::istringstream in{std::string(arg.substr(named->prefix.size()))};
    for (std::string part; std::getline(in, part, ',');) named->values->push_back(std::stoi(part));
  }
  argc = kept;
}
