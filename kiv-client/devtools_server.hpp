#pragma once
// The local DevTools endpoint: the HTTP discovery routes (/json/version,
// /json/list) and WebSocket upgrades on /devtools/… bridged to streams of the
// session with the paired host.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "kiv-client/remote.hpp"

namespace kiv::client {

// Largest message a local tool may send on a DevTools WebSocket.
inline constexpr std::size_t kMaxLocalMessage = 64 * 1024 * 1024;

// Accepts connections until the acceptor fails; each connection runs on its
// own strand. `authority` is the listen address as shown to tools
// ("127.0.0.1:9222"): it goes into every webSocketDebuggerUrl.
boost::asio::awaitable<void> serve_devtools(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<LinkSlot> slot,
                                            std::string authority);

// The body of GET /json/version: the host's version JSON plus our own
// webSocketDebuggerUrl. Falls back to a minimal object when the text from the
// host is not a JSON object.
std::string version_response(const std::string& version_json, const std::string& authority);

// The body of GET /json/list from a Target.getTargets result (the whole
// response message); "[]" when it cannot be read.
std::string target_list_response(std::string_view get_targets_reply, const std::string& authority);

// Whether a Host header names this endpoint by IP literal or "localhost"
// (with an optional port): other names could come from DNS rebinding.
bool acceptable_host_header(std::string_view host);

}  // namespace kiv::client
