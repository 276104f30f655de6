#pragma once
// What tests need of the OS that it spells differently: environment
// variables and fresh temporary directories (test_env_linux.cpp,
// test_env_windows.cpp).

#include <filesystem>
#include <string>

namespace kiv::test {

// Sets (replaces) or removes an environment variable of this process; names
// and values are UTF-8.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// A directory that did not exist, made for this test only, named `prefix`
// and a unique ending, under the system's temporary directory.
std::filesystem::path make_temp_dir(const std::string& prefix);

// How many bytes the C library's heap block at `p` really holds.
std::size_t heap_block_size(void* p);

}  // namespace kiv::test
