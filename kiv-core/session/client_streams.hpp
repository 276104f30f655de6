#pragma once
// The paired client's view of a session with its host: the browser's version
// text and any number of streams that carry whole messages. This is what the
// client program serves local tools from; frames, Noise and the relay stay
// below it, in the client session.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "crypto/x25519.hpp"
#include "session/tunnel.hpp"
#include "net/url_parser.hpp"

namespace kiv {

// Who to reach and how: a paired host's relay channel and keys.
struct HostTarget {
  std::string relay_url;
  std::string routing_id;
  Key32 own_private{};
  Key32 host_public{};
  std::optional<Url> proxy;
};

// One open stream of a connected session. Copies share the stream.
struct RemoteStream {
  // One whole message to the browser; fails once the stream or session is gone.
  std::function<boost::asio::awaitable<Status>(Bytes)> send;
  // The next whole message from the browser; nullopt once the host closed the
  // stream or the session ended and every message already received was taken,
  // or once close() was called.
  std::function<boost::asio::awaitable<std::optional<Bytes>>()> receive;
  // Tells the host the stream is finished (at most one CLOSE is sent) and ends
  // a receive waiting meanwhile.
  std::function<boost::asio::awaitable<void>()> close;
  // The same without waiting, for hot loops: awaiting send() or receive()
  // costs a coroutine frame even when nothing waits. try_send queues
  // `message` and returns true when it goes whole into the session at once,
  // else leaves it as it was, for send(). try_receive returns the next
  // message when one is already here, else nothing, and receive() waits for
  // it (or reports the end). Either may be empty: then always await.
  std::function<bool(Bytes& message)> try_send;
  std::function<std::optional<Bytes>()> try_receive;
};

struct RemoteLink {
  std::string version_json;  // the VERSION frame's text
  // Opens a stream to the browser's DevTools WebSocket at `path`.
  std::function<boost::asio::awaitable<Result<RemoteStream>>(std::string path)> open_stream;
};

// What one stream may hold for a local reader that has not taken it yet
// (bytes as the storage the messages keep alive, at least their size). A
// stream whose next message would pass either bound is closed (towards the
// host too) instead of holding back every other stream of the session; its
// reader still gets what was held. One message always fits, however large.
// The figures leave room for a tool that is merely behind in a burst of events.
struct ClientStreamLimits {
  std::size_t messages = 4096;
  std::size_t bytes = 64 * 1024 * 1024;
};

// Connects, authenticates and serves streams until the session ends; calls
// `connected` once the VERSION frame has arrived. Returns why it ended.
// Messages the host sent before the end stay readable on their streams.
// Cancelling it (racing it against a stop) ends it the same way. `target`
// and `log_scope` are used by reference until it ends: a caller that does not
// await it in the same expression passes a named scope, not the default.
boost::asio::awaitable<Status> run_client_session(const HostTarget& target,
                                                  std::function<void(std::shared_ptr<const RemoteLink>)> connected,
                                                  TunnelTimings timings = {},
                                                  log::Scope log_scope = log::Scope("kiv_client::session"),
                                                  ClientStreamLimits limits = {});

}  // namespace kiv
