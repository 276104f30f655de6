#pragma once
// Bytes read from a socket ahead of the reads that will ask for them.
//
// Beast's WebSocket reads a frame header, and every small frame with it,
// through a buffer of 1.5 KiB, so a burst of small messages used to cost one
// system call per 1.5 KiB. Once a read fills the buffer it was given, the
// socket is asked how much more it holds, and the next small read takes all
// of that (up to `kReadAheadSize`) at once; the reads after it are served from
// memory. Large reads (a big payload going straight into its message) take
// what was already read ahead and otherwise go to the socket directly, so
// most of their bytes are not copied once more. Storage is sized to
// bytes the peer has already sent, kept while the stream stays busy (no
// allocation per burst) and given back when a small read has to wait for the
// socket: a connection waiting for its next frame holds none.

#include <boost/asio/buffer.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kiv {

inline constexpr std::size_t kReadAheadSize = 64 * 1024;
// Reads asking for more than this go to the socket directly.
inline constexpr std::size_t kSmallRead = 4 * 1024;

struct ReadAhead {
  std::unique_ptr<std::uint8_t[]> storage;
  std::size_t capacity = 0;
  std::size_t filled = 0;
  std::size_t taken = 0;
  bool last_filled = false;  // the last socket read filled its whole buffer: more is probably waiting

  std::size_t available() const { return filled - taken; }

  // Whether, with nothing available, a read of `requested` bytes should ask
  // the socket how much waits.
  bool worth_asking(std::size_t requested) const { return last_filled && requested > 0 && requested <= kSmallRead; }

  // Storage for reading `waiting` bytes (at most kReadAheadSize) that the
  // socket already holds.
  boost::asio::mutable_buffer start_reading(std::size_t waiting) {
    const std::size_t want = std::min(waiting, kReadAheadSize);
    if (capacity < want) {
      storage.reset(new std::uint8_t[want]);
      capacity = want;
    }
    filled = taken = 0;
    return boost::asio::buffer(storage.get(), want);
  }

  void finish_reading(std::size_t n) {
    filled = n;
    taken = 0;
    last_filled = n == kReadAheadSize;
    if (n == 0) release();
  }

  // Copies what is available into `to`.
  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& to) {
    const std::size_t n =
        boost::asio::buffer_copy(to, boost::asio::const_buffer(storage.get() + taken, available()));
    taken += n;
    return n;
  }

  // Before a small read that goes to the socket and may wait there (reads
  // are one at a time, so none is reading into the storage then).
  void before_waiting() {
    if (available() == 0) release();
  }

  void release() {
    filled = taken = 0;
    storage.reset();
    capacity = 0;
  }
};

}  // namespace kiv
