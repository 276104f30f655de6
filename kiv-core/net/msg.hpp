#pragma once
// The turn-by-turn message layer over a relay WebSocket.

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/message_channel.hpp"
#include "net/ws.hpp"

namespace kiv {

// One binary message, written out before completing; errors unchanged.
boost::asio::awaitable<Status> send_message(ws::WebSocket& socket, Bytes message);
// The next binary message; text, ping and pong are skipped. A close becomes
// "connection closed: {close_text}", the end of the stream "connection closed".
boost::asio::awaitable<Result<Bytes>> recv_message(ws::WebSocket& socket);

// The two operations above bound to `socket` (which must outlive the channel).
MessageChannel message_channel(ws::WebSocket& socket);

}  // namespace kiv
