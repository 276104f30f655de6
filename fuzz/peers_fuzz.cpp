// The peers.json decoder: an error names a line and column, a decoded list
// renders to text that decodes to the same list.
#include "fuzz_check.hpp"
#include "pairing/peers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  auto peers = parse_peers(fuzz::as_text(data, size));
  if (!peers) {
    FUZZ_CHECK(!peers.error().chain().empty());
    return 0;
  }
  const auto text = peers_file_text(*peers);
  auto again = parse_peers(text);
  FUZZ_CHECK(again && *again == *peers);
  return 0;
}
