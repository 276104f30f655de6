// A small Windows program for the tests of child processes and of the
// browser's launch: what it does is spelled by its arguments, done in order.
//
//   out:TEXT   writes TEXT to standard output     err:TEXT  to standard error
//   big:N      writes N bytes ('x') to standard output
//   echo       copies standard input to standard output until it ends
//   args       writes each of its arguments on a line of its own (UTF-8),
//              and ends
//   env:NAME   writes the variable's value, or "<unset>", on a line
//   spawn      starts another copy of itself with "sleep", to end with this
//              one (as kiv-host starts its browser), and writes its pid
//   window     shows a window and ends (code 0) once it is closed
//   sleep      waits for ever
//   exit:N     ends with code N (decimal, or hexadecimal after "0x")
// As a browser (an argument "--user-data-dir=DIR"): holds DIR's lockfile,
// writes DIR's DevToolsActivePort (its arguments on the lines after port and path) and
// keeps it open, as a browser does, then waits for ever. Other arguments starting with "--" are ignored.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/text_windows.hpp"

namespace {

using kiv::windows::narrow;

void put(DWORD which, const std::string& text) {
  HANDLE out = ::GetStdHandle(which);
  for (std::size_t at = 0; at < text.size();) {
    DWORD wrote = 0;
    if (!::WriteFile(out, text.data() + at, static_cast<DWORD>(text.size() - at), &wrote, nullptr)) return;
    at += wrote;
  }
}

std::wstring self() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(window, message, w, l);
}

int show_window() {
  WNDCLASSW type{};
  type.lpfnWndProc = window_proc;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.lpszClassName = L"kiv-test-child";
  if (!::RegisterClassW(&type)) return 3;
  HWND window = ::CreateWindowExW(0, type.lpszClassName, L"kiv test child", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                  nullptr, nullptr, type.hInstance, nullptr);
  if (!window) return 3;
  ::ShowWindow(window, SW_SHOW);
  put(STD_OUTPUT_HANDLE, "window\n");
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  return static_cast<int>(message.wParam);
}

// What a browser does on its profile: its lock and the port file, held open
// without letting anyone delete them. Its lines after the two a port file has are the
// arguments, so that a test can see what the browser was given.
void be_browser(const std::wstring& profile, const std::vector<std::wstring>& args) {
  // Its lock first, held the same way.
  const std::wstring lock = profile + L"\\lockfile";
  if (::CreateFileW(lock.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                    nullptr) == INVALID_HANDLE_VALUE)
    ::ExitProcess(5);
  const std::wstring file = profile + L"\\DevToolsActivePort";
  HANDLE held = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) ::ExitProcess(5);
  std::string text = "65535\n/devtools/browser/test\n";
  for (const auto& arg : args) text += narrow(arg) + "\n";
  DWORD wrote = 0;
  ::WriteFile(held, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  ::Sleep(INFINITE);
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  ::LocalFree(argv);
  std::wstring profile;
  for (const auto& arg : args) {
    const std::string a = narrow(arg);
    const auto colon = a.find(':');
    const std::string verb = a.substr(0, colon), value = colon == std::string::npos ? "" : a.substr(colon + 1);
    if (a.starts_with("--user-data-dir=")) {
      profile = arg.substr(16);
    } else if (a.starts_with("--")) {
    } else if (verb == "out") {
      put(STD_OUTPUT_HANDLE, value);
    } else if (verb == "err") {
      put(STD_ERROR_HANDLE, value);
    } else if (verb == "big") {
      put(STD_OUTPUT_HANDLE, std::string(std::strtoul(value.c_str(), nullptr, 10), 'x'));
    } else if (verb == "echo") {
      char buffer[4096];
      DWORD got = 0;
      while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0)
        put(STD_OUTPUT_HANDLE, std::string(buffer, got));
    } else if (verb == "args") {
      for (const auto& each : args) put(STD_OUTPUT_HANDLE, narrow(each) + "\n");
      return 0;
    } else if (verb == "env") {
      const char* set = std::getenv(value.c_str());
      put(STD_OUTPUT_HANDLE, (set ? std::string(set) : std::string("<unset>")) + "\n");
    } else if (verb == "spawn") {
      auto child = kiv::spawn_child(narrow(self()), {.args = {"sleep"}, .ends_with_this_process = true});
      if (!child) {
        put(STD_ERROR_HANDLE, child.error().chain() + "\n");
        return 4;
      }
      put(STD_OUTPUT_HANDLE, std::to_string(child->pid) + "\n");
      // Held until this process ends, however it ends.
      new kiv::ChildProcess(std::move(*child));
    } else if (verb == "window") {
      return show_window();
    } else if (verb == "sleep") {
      ::Sleep(INFINITE);
    } else if (verb == "exit") {
      ::ExitProcess(static_cast<UINT>(std::strtoul(value.c_str(), nullptr, 0)));
    } else {
      put(STD_ERROR_HANDLE, "unknown: " + a + "\n");
      return 2;
    }
  }
  if (!profile.empty()) be_browser(profile, args);
  return 0;
}
