/*
 * Sends and receives whole binary messages over a WebSocket, turning the socket's events into
 * either a payload or an error, and bundles both directions into a channel.
 */
#include "net/msg.hpp"

namespace kiv {

boost::asio::awaitable<Status> send_message(ws::WebSocket& socket, Bytes message) {
  co_return co_await socket.write(message.span(), true);
}

boost::asio::awaitable<Result<Bytes>> recv_message(ws::WebSocket& socket) {
  for (;;) {
    ws::WsEvent event = co_await socket.read();
    if (auto* message = std::get_if<ws::WsMessage>(&event)) {
      if (message->binary) co_return std::move(message->payload);
      continue;  // relay notices such as "ready" are not protocol messages
    }
    if (auto* closed = std::get_if<ws::WsClosed>(&event))
      co_return make_error("connection closed: {}", ws::close_text(closed->reason));
    if (std::holds_alternative<ws::WsEnded>(event)) co_return make_error("connection closed");
    // The one alternative left is `WsFailed`; `std::get` would throw for any other.
    co_return make_error(std::get<ws::WsFailed>(event).description);
  }
}

MessageChannel message_channel(ws::WebSocket& socket) {
  // Both callbacks keep a reference to the socket, not a share in its ownership.
  return MessageChannel{
      [&socket](Bytes message) { return send_message(socket, std::move(message)); },
      [&socket] { return recv_message(socket); },
  };
}

}  // namespace kiv
