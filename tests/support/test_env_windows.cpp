// Windows: the wide environment, and a directory made with a random name.
#include <malloc.h>
#include <windows.h>

#include <random>
#include <stdexcept>

#include "base/text_windows.hpp"
#include "support/test_env.hpp"

namespace kiv::test {

void set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(windows::wide(name).c_str(), windows::wide(value).c_str());
}

// A null value is what removes the variable.
void unset_env(const std::string& name) { ::SetEnvironmentVariableW(windows::wide(name).c_str(), nullptr); }

std::filesystem::path make_temp_dir(const std::string& prefix) {
  // One generator per thread, seeded once, so concurrent calls need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = std::filesystem::temp_directory_path() / windows::wide(prefix + "-" + std::to_string(random()));
    // Creation fails if the name exists, so success proves the directory is new.
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    // Only a name already taken is worth another random try; any other error goes straight to the
    // throw.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary directory");
}

std::size_t heap_block_size(void* p) { return ::_msize(p); }

}  // namespace kiv::test
