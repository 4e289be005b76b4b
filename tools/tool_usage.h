// The command-line convention of the programs in tools/: --help or -h anywhere prints the usage
// on standard output and exits 0; a bad argument prints it on standard error and exits 2,
// before any work.
#pragma once

#include <cstdio>
#include <string_view>

namespace zo::tools {

inline bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

// Prints `usage` where the convention puts it and returns the exit code.
inline int print_usage(const char* usage, bool help) {
  std::fputs(usage, help ? stdout : stderr);
  return help ? 0 : 2;
}

}  // namespace zo::tools
