#pragma once
// Text written to standard output and standard error, the same bytes on
// every OS (console_output_linux.cpp, console_output_windows.cpp).

#include <string_view>

namespace kiv::platform {

enum class StdStream { out, err };

// Writes UTF-8 `text` to the stream and flushes it. On a Windows console it
// goes as wide characters (WriteConsoleW), so the console's code page plays
// no part, and a character split between two writes waits for its end.
// Anywhere else the bytes go as they are, after what the C library's
// stream still holds.
void write_standard(StdStream stream, std::string_view text);

}  // namespace kiv::platform
