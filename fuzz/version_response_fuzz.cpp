// The /json/version reader over an arbitrary response: the head is checked
// for status and length, the body condensed; errors are messages, success is
// a compact JSON object.
#include "browser.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const auto text = fuzz::as_text(data, size);
  const auto head_end = text.find("\r\n\r\n");
  if (head_end != std::string_view::npos) {
    auto length = host::version_body_length(text.substr(0, head_end));
    if (!length) FUZZ_CHECK(!length.error().chain().empty());
    else FUZZ_CHECK(*length <= 1024 * 1024);
  }
  auto condensed = host::condense_version(text);
  if (!condensed) {
    FUZZ_CHECK(!condensed.error().chain().empty());
  } else {
    FUZZ_CHECK(condensed->size() >= 2 && condensed->front() == '{' && condensed->back() == '}');
  }
  return 0;
}
