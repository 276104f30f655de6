// read_response_head over a stream that carries arbitrary bytes, then
// parse_status on what it returns, and parse_status on the raw text: errors
// are messages, a head ends at its first blank line and is never longer than
// the limit, nothing behind it is consumed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_check.hpp"
#include "base/utf8.hpp"
#include "net/http.hpp"

namespace asio = boost::asio;

namespace {

asio::awaitable<void> read_head(asio::local::stream_protocol::socket& reader,
                                std::optional<kiv::Result<std::string>>& head) {
  head = co_await kiv::read_response_head(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const auto text = fuzz::as_text(data, size);
  auto status = parse_status(text);
  if (!status) FUZZ_CHECK(status.error().chain() == "malformed HTTP response");

  asio::io_context io;
  asio::local::stream_protocol::socket reader(io), writer(io);
  asio::local::connect_pair(reader, writer);
  // The peer says everything and closes its side.
  asio::write(writer, asio::buffer(data, size));
  writer.shutdown(asio::socket_base::shutdown_send);

  std::optional<Result<std::string>> head;
  asio::co_spawn(io, read_head(reader, head), asio::detached);
  io.run();
  FUZZ_CHECK(head.has_value());
  if (!*head) {
    const auto msg = head->error().chain();
    FUZZ_CHECK(msg == "connection closed during response" || msg == "response header too large");
    return 0;
  }
  // The head is the text up to the first blank line, as UTF-8 (bytes that
  // are not become U+FFFD).
  const std::string& got = **head;
  const auto end = text.find("\r\n\r\n");
  FUZZ_CHECK(end != std::string_view::npos && end + 4 <= response_head_limit);
  FUZZ_CHECK(got == utf8::lossy(text.substr(0, end + 4)));
  // Every byte after the head is still there for the next reader.
  std::string rest(size - end - 4, '\0');
  boost::system::error_code ec;
  const auto n = asio::read(reader, asio::buffer(rest), ec);
  FUZZ_CHECK(n == rest.size() && text.substr(end + 4) == rest);
  (void)parse_status(got);
  return 0;
}
