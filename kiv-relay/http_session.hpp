#pragma once
// One HTTP request on a fresh connection: answered here, or, on a relay path,
// upgraded to a relayed WebSocket.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "connection.hpp"
#include "forward.hpp"

namespace kiv::relay {

struct Server;

// Answers one HTTP request; an upgrade on a relay path comes back as the
// accepted WebSocket. Returning (rather than relaying from here) frees this
// frame, the request and its buffers before the long-lived part starts:
// that is most of the memory of an idle channel.
// The request must be in by the arrival's deadline.
template <class Stream>
boost::asio::awaitable<std::optional<Accepted>> serve_http(Server& s, Stream stream, Arrival arrival);
extern template boost::asio::awaitable<std::optional<Accepted>> serve_http(Server&, PlainStream, Arrival);
extern template boost::asio::awaitable<std::optional<Accepted>> serve_http(Server&, TlsStream, Arrival);

// Ends a plain HTTP exchange so the client sees the end of the body.
boost::asio::awaitable<void> finish_stream(PlainStream& stream);
boost::asio::awaitable<void> finish_stream(TlsStream& stream);

}  // namespace kiv::relay
