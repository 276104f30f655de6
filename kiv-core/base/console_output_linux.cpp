// Linux: the bytes through the C library's streams.
#include <cstdio>

#include "base/console_output.hpp"

namespace kiv::platform {

void write_standard(StdStream stream, std::string_view text) {
  std::FILE* f = stream == StdStream::out ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace kiv::platform
