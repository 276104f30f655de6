// Windows: a console gets wide text through WriteConsoleW, whatever its code
// page; a pipe or a file gets the UTF-8 bytes. std::cout and std::cerr are
// pointed at the console the same way when they write to one.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <streambuf>
#include <string>
#include <iostream>

#include "base/console_output.hpp"
#include "base/platform.hpp"
#include "base/text_windows.hpp"

namespace kiv::platform {

namespace {

// How much of `text` ends on a whole character: a lead byte whose
// continuation bytes have not all come yet is held back (with them).
// Ill-formed bytes go on; the conversion turns them into U+FFFD.
std::size_t whole_characters(std::string_view text) {
  std::size_t i = text.size(), continuations = 0;
  while (i > 0 && continuations < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++continuations;
  }
  if (i == 0) return text.size();
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  const std::size_t length = lead >= 0xF8 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return length > continuations + 1 ? i - 1 : text.size();
}

struct ConsoleStream {
  std::mutex mutex;
  std::string held;  // the start of a character whose end has not come yet
};

ConsoleStream& console_stream(StdStream stream) {
  static ConsoleStream out, err;
  return stream == StdStream::out ? out : err;
}

HANDLE console_handle(StdStream stream) {
  const HANDLE h = ::GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  return h && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) ? h : nullptr;
}

void write_console(HANDLE console, std::wstring_view text) {
  // In pieces the console takes in one call, never splitting a surrogate pair.
  constexpr std::size_t piece = 8192;
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), piece);
    if (n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
    DWORD written = 0;
    if (!::WriteConsoleW(console, text.data(), static_cast<DWORD>(n), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

// What std::cout or std::cerr write, unbuffered, through write_standard.
struct ConsoleBuffer : std::streambuf {
  explicit ConsoleBuffer(StdStream s) : stream(s) {}
  StdStream stream;
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    write_standard(stream, std::string_view(&ch, 1));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    write_standard(stream, std::string_view(s, static_cast<std::size_t>(n)));
    return n;
  }
};

}  // namespace

void write_standard(StdStream stream, std::string_view text) {
  std::FILE* f = stream == StdStream::out ? stdout : stderr;
  const HANDLE console = console_handle(stream);
  if (!console) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    return;
  }
  std::fflush(f);  // what the C library's stream holds comes first
  ConsoleStream& s = console_stream(stream);
  std::lock_guard lock(s.mutex);
  s.held.append(text);
  const std::size_t whole = whole_characters(s.held);
  write_console(console, windows::wide(std::string_view(s.held).substr(0, whole)));
  s.held.erase(0, whole);
}

void prepare_console() {
  // The same bytes as on every other OS: a line ends in "\n" alone, also in
  // a pipe or a file (text mode would make it "\r\n"). A console moves to
  // the start of the next line at "\n" by itself.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  // For what still writes bytes to the console (the C library's streams).
  ::SetConsoleOutputCP(CP_UTF8);
  // Never destroyed: the streams may be flushed as the process ends.
  if (console_handle(StdStream::out)) std::cout.rdbuf(new ConsoleBuffer(StdStream::out));
  if (console_handle(StdStream::err)) std::cerr.rdbuf(new ConsoleBuffer(StdStream::err));
}

}  // namespace kiv::platform
