#pragma once
// The value after "--NAME" on a benchmark's command line.

#include <string>

namespace kiv::bench {

inline std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "--" + name) return argv[i + 1];
  return fallback;
}

}  // namespace kiv::bench
