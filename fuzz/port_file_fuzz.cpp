// The DevToolsActivePort parser over arbitrary file contents: nullopt or a
// nonzero port with a path taken from the text.
#include "browser.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kiv::fuzz::as_text(data, size);
  auto port = kiv::host::parse_port_file(text);
  if (port) {
    FUZZ_CHECK(port->browser_path.size() <= text.size());
    FUZZ_CHECK(text.find(port->browser_path) != std::string_view::npos);
  }
  return 0;
}
