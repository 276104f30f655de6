// Starting the browser, watching its process, and discovering its DevTools
// endpoint (port file, then GET /json/version over loopback).
#include "browser.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "base/state_dirs.hpp"
#include "base/utf8.hpp"
#include "net/http.hpp"
#include "net/ws.hpp"
#include "profile_lock.hpp"

namespace kiv::host {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// Brings a browser up with remote debugging, finds out where it listens, and asks it for its
// version or to close. launch_browser clears the old port file before it starts the process, so
// wait_for_devtools can take a readable port file as the new browser's own; the port found there
// is what query_version and ask_browser_to_close need. Those two run their network work through
// within, which sets one time limit on all of it. Waits that use kTuple hand back error codes
// instead of throwing them.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Decimal with an optional leading '+', nothing else; false on overflow.
template <class T>
bool parse_unsigned(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  // from_chars would accept a minus for a signed type such as pid_t, so digits are checked first.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Overflow shows up as an error code: 70000 does not fit a 16-bit port.
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Lines split at '\n' with one trailing '\r' dropped; a final '\n' does not
// start another (empty) line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Views into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The operation's result, or "timed out" once `limit` has passed (the
// operation is then dropped); an error gets `context` in front.
template <class T>
asio::awaitable<Result<T>> within(asio::awaitable<Result<T>> operation, std::chrono::steady_clock::duration limit,
                                  const char* context) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // Stays in place when the timer wins, since only index 0 replaces it.
  Result<T> result = make_error("timed out");
  try {
    // The race ends with the first side to complete, and the other is cancelled. A Result that
    // holds an error counts as completing, so a failed operation does not wait out the limit.
    auto outcome = co_await (std::move(operation) || deadline.async_wait(kTuple));
    if (outcome.index() == 0) result = std::get<0>(std::move(outcome));
  } catch (const std::exception& e) {
    result = make_error(e.what());
  }
  if (!result) co_return wrap(std::move(result).error(), std::string(context));
  co_return result;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// ---- launch -------------------------------------------------------------------

Result<BrowserProcess> launch_browser(const fs::path& browser, const fs::path& profile, bool headless) {
  // The profile holds cookies, history and saved sessions: owner-only.
  if (auto failed = create_private_dirs(profile))
    return wrap(os_error(failed), "create profile dir {}", profile.string());

  // A second browser on a profile in use would only hand over to the first,
  // and the first one's port file must stay.
  if (auto holder = profile_holder(profile); holder.kind != ProfileHolder::Kind::none) return profile_in_use(holder);
  std::error_code ec;
  if (!fs::remove(profile / "DevToolsActivePort", ec) && ec) return wrap(os_error(ec), kProfileInUse);

  // Standard streams stay /dev/null; a group of its own so that kill reaches
  // the helpers, and the whole group goes however this process ends.
  SpawnOptions options{
      .args = {"--remote-debugging-port=0", "--user-data-dir=" + profile.string(), "--no-first-run",
               "--no-default-browser-check"},
      .own_group = true,
      .ends_with_this_process = true,
  };
  if (headless) options.args.push_back("--headless=new");
  auto process = spawn_child(browser.string(), options);
  if (!process) return wrap(std::move(process).error(), "launch {}", browser.string());
  log::info("kiv_host::browser", "launched {} (profile {})", browser.string(), profile.string());
  return process;
}

namespace {

// Success means the command was written, not that the browser has quit: no reply is read, and the
// socket goes as the coroutine returns.
asio::awaitable<Status> send_browser_close(BrowserEndpoint endpoint) {
  ws::WebSocketLimits limits;
  KIV_CO_TRY(ws::WebSocket socket, co_await ws::open_local_websocket(endpoint.port, endpoint.browser_path, limits));
  const std::string command = R"({"id":1,"method":"Browser.close"})";
  auto sent = co_await socket.write(as_bytes(command), /*binary=*/false);
  co_return sent;
}

}  // namespace

asio::awaitable<Status> ask_browser_to_close(const BrowserEndpoint& endpoint, std::chrono::milliseconds limit) {
  auto send = send_browser_close(endpoint);
  co_return co_await within(std::move(send), limit, "ask the browser to close");
}

// ---- DevTools port file -------------------------------------------------------

std::optional<DevToolsPort> parse_port_file(std::string_view text) {
  if (!utf8::valid(text)) return std::nullopt;
  auto lines = split_lines(text);
  // A file that so far has only its port line is not ready yet. With "9222" on the first line and
  // "/devtools/browser/x" on the second, the result is port 9222 and that path.
  if (lines.size() < 2) return std::nullopt;
  std::uint16_t port = 0;
  if (!parse_unsigned(utf8::trim(lines[0]), port)) return std::nullopt;
  return DevToolsPort{port, std::string(utf8::trim(lines[1]))};
}

namespace {

constexpr const char* kPolicyHint =
    "browser did not expose DevTools; remote debugging may be disabled by policy (check chrome://policy "
    "\u2192 RemoteDebuggingAllowed / edge://policy \u2192 DeveloperToolsAvailability)";

// A real port file is a few dozen bytes; anything huge is not one.
constexpr std::size_t kMaxPortFile = 64 * 1024;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte over the limit, so that a file of exactly kMaxPortFile bytes can be told from a
  // larger one.
  std::string data(kMaxPortFile + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Reaching the end early sets eof and fail but not bad, so a short file is no error; gcount
  // gives its real length.
  if (in.bad()) return std::nullopt;
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > kMaxPortFile) return std::nullopt;
  return data;
}

}  // namespace

asio::awaitable<Result<DevToolsPort>> wait_for_devtools(fs::path profile, BrowserProcess& browser,
                                                        std::chrono::steady_clock::duration deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  const fs::path port_file = profile / "DevToolsActivePort";
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // A missing, oversized or unparsable file just means another round. Reading comes before the
    // exit and deadline checks, so even a zero deadline gets one look.
    if (auto text = read_small_file(port_file))
      if (auto ready = parse_port_file(*text)) co_return *ready;
    KIV_CO_TRY(auto exited, try_wait(browser));
    if (exited)
      co_return fatal_error(3, fmt::format("browser exited during startup ({}); {}; or another instance already "
                                           "uses this profile",
                                           exit_status_text(*exited), kPolicyHint));
    if (std::chrono::steady_clock::now() >= until) co_return fatal_error(3, kPolicyHint);
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(kTuple);
  }
}

// ---- /json/version --------------------------------------------------------------

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr HeadRules kVersionHead{65536, kReadChunk, "connection closed before response", true};
// The version document is well under a kilobyte; refuse to buffer an
// arbitrarily large body on a peer's word.
constexpr std::uint64_t kMaxBody = 1024 * 1024;

constexpr std::array<const char*, 5> kVersionMembers{
    "Browser", "Protocol-Version", "User-Agent", "V8-Version", "WebKit-Version",
};

}  // namespace

Result<std::uint64_t> version_body_length(std::string_view raw_head) {
  std::string head = utf8::lossy(raw_head);
  // Exactly this version and status: "HTTP/1.0 200 OK" is refused too, and the error quotes the
  // first line only.
  if (head.size() < 12 || head.compare(0, 12, "HTTP/1.1 200") != 0) {
    auto lines = split_lines(head);
    return make_error("unexpected response: {}", lines.empty() ? std::string_view() : lines.front());
  }

  std::optional<std::uint64_t> length;
  for (std::string_view line : split_lines(head)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!iequals_ascii(utf8::trim(line.substr(0, colon)), "Content-Length")) continue;
    std::uint64_t value = 0;
    if (parse_unsigned(utf8::trim(line.substr(colon + 1)), value)) length = value;
    // The first Content-Length decides; if its value does not parse, `length` stays empty and the
    // response is refused.
    break;
  }
  if (!length) return make_error("response without Content-Length");
  // Checked before the rest of the body is read, so it bounds what fetch_version buffers and keeps
  // its offset sums small: 1048576 passes, 1048577 does not.
  if (*length > kMaxBody) return make_error("response body too large");
  return *length;
}

Result<std::string> condense_version(std::string_view body) {
  KIV_TRY(nlohmann::json doc, strict_json::parse_document(body));
  std::string out = "{";
  // Any other JSON value ends as {}, and absent members are left out; output follows the order of
  // kVersionMembers, not the document's.
  if (doc.is_object()) {
    for (const char* name : kVersionMembers) {
      auto it = doc.find(name);
      if (it == doc.end()) continue;
      if (out.size() > 1) out += ',';
      out += nlohmann::json(name).dump();
      out += ':';
      // The replace handler puts U+FFFD for invalid UTF-8, where the default would throw.
      out += it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  out += '}';
  return out;
}

namespace {

// Reads one more chunk into `buf`; 0 means end of stream.
asio::awaitable<Result<std::size_t>> read_chunk(tcp::socket& socket, std::string& buf) {
  std::size_t old = buf.size();
  buf.resize(old + kReadChunk);
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data() + old, kReadChunk), kTuple);
  // Cuts off the part not filled, also on an error, so `buf` holds received bytes only.
  buf.resize(old + n);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return os_error(ec);
  co_return n;
}

asio::awaitable<Result<std::string>> fetch_version(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
  if (cec) co_return os_error(cec);

  std::string request =
      fmt::format("GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (wec) co_return os_error(wec);

  std::string buf;
  KIV_CO_TRY(const std::size_t head_end, co_await read_head(socket, buf, kVersionHead));
  KIV_CO_TRY(const std::uint64_t length, version_body_length(std::string_view(buf).substr(0, head_end)));

  // head_end is taken as the offset of the blank line, so 4 skips its two CRLF pairs. With
  // head_end 120 and length 300 the body runs from 124 up to 424. Part of it may already be in
  // `buf` after the head was read, and the loop fetches the rest.
  const std::size_t body_start = head_end + 4;
  const std::size_t body_end = body_start + static_cast<std::size_t>(length);
  while (buf.size() < body_end) {
    KIV_CO_TRY(auto n, co_await read_chunk(socket, buf));
    if (n == 0) co_return make_error("truncated response");
  }
  co_return condense_version(std::string_view(buf).substr(body_start, static_cast<std::size_t>(length)));
}

}  // namespace

// The awaitable does not start until within awaits it, so the limit covers connecting, sending and
// reading together.
asio::awaitable<Result<std::string>> query_version(std::uint16_t port, std::chrono::steady_clock::duration limit) {
  auto fetch = fetch_version(port);
  co_return co_await within(std::move(fetch), limit, "query /json/version");
}

}  // namespace kiv::host
