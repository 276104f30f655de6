// A Windows program that stands in for the browser in the end-to-end tests
// under Wine. kiv-host starts its browser suspended inside a job object;
// Wine runs a Linux program natively, with no Windows thread to resume and
// no process a job can hold, so the host is given this program instead: it
// starts the Linux browser wrapper named by KIV_BROWSER_WRAPPER (a Windows
// path) with its own arguments passed on as they came, and ends when the
// wrapper does. When the host's job kills this program, the wrapper sees its
// parent go and stops the browser.
//
// Wine gives no handle that waits for a Linux child (it reads as ended at
// once), nor does it pass a pipe to one, so the end is seen on a loopback
// connection instead: the wrapper connects to the port named by
// KIV_BROWSER_SHIM_PORT and holds the connection, the browser inheriting it,
// and the read here ends once both have gone. Their exit code does not come
// back; 0 stands for it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

namespace {

// The command line after our own program name, as it came.
std::wstring arguments_after_program(const wchar_t* line) {
  const wchar_t* p = line;
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') ++p;
    if (*p) ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

}  // namespace

int main() {
  wchar_t wrapper[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"KIV_BROWSER_WRAPPER", wrapper, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 125;
  std::wstring line = L"\"" + std::wstring(wrapper) + L"\" " + arguments_after_program(::GetCommandLineW());
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 126;
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 126;
  ::SetEnvironmentVariableW(L"KIV_BROWSER_SHIM_PORT", std::to_wstring(ntohs(address.sin_port)).c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(wrapper, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started))
    return 126;
  // A wrapper that never connects counts as a browser that ended.
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(listener, &ready);
  timeval limit{60, 0};
  if (::select(0, &ready, nullptr, nullptr, &limit) != 1) return 1;
  SOCKET held = ::accept(listener, nullptr, nullptr);
  if (held == INVALID_SOCKET) return 1;
  char buffer[256];
  while (::recv(held, buffer, sizeof buffer, 0) > 0) {
  }
  return 0;
}
