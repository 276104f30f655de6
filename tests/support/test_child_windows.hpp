#pragma once
// Where the tests' small Windows program (test_child_windows.cpp) is: next
// to the test binary.

#include <windows.h>

#include <filesystem>
#include <string>

namespace kiv::test {

inline std::filesystem::path test_child_program() {
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return std::filesystem::path(self).parent_path() / "kiv-test-child.exe";
}

}  // namespace kiv::test
