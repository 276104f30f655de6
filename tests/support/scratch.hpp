#pragma once
// Scratch directories and whole-file reads and writes for tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/test_env.hpp"

namespace kiv::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(std::string_view prefix = "kiv-test") : path(make_temp_dir(std::string(prefix))) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent directories first.
inline void spill(const std::filesystem::path& p, std::string_view text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace kiv::test
