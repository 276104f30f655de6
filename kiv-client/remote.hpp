#pragma once
// What the local DevTools server needs from the session with the paired
// host: the browser's version text and streams that carry whole messages.
// The session side fills these in; the server never sees frames or Noise.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kiv/bytes.hpp"
#include "kiv/error.hpp"

namespace kiv::client {

// One open stream of the connected session.
struct RemoteStream {
  // One whole message to the browser; fails once the stream or session is gone.
  std::function<boost::asio::awaitable<Status>(Bytes)> send;
  // The next whole message from the browser; nullopt when the host closed the
  // stream or the session ended.
  std::function<boost::asio::awaitable<std::optional<Bytes>>()> receive;
  // Tells the host the stream is finished (at most one CLOSE is sent).
  std::function<boost::asio::awaitable<void>()> close;
};

struct RemoteLink {
  std::string version_json;  // the VERSION frame's text
  std::function<boost::asio::awaitable<Result<RemoteStream>>(std::string path)> open_stream;
};

// The link of the current session, or null while disconnected. Written by the
// session task, read by every local connection.
struct LinkSlot {
  std::atomic<std::shared_ptr<const RemoteLink>> current;
};

}  // namespace kiv::client
