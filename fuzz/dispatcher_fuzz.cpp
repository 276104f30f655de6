// The stream dispatcher fed an arbitrary sequence of client frames, with
// stand-in bridges that take every message and report their end the way real
// bridges do. Checks: no crash; every delivered message within the size cap;
// every frame sent back decodes; at most one live stream per id; and once
// the session ends, every stream's queue ends too (nothing left in the table).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <vector>

#include "dispatcher.hpp"
#include "fuzz_check.hpp"

namespace asio = boost::asio;
using namespace kiv;
using namespace kiv::host;

namespace {

struct FakeBridge {
  StreamInterface stream;
  bool queue_ended = false;
  bool reported = false;
};

// One frame from the input: kind, stream id from a small set (so streams
// collide), flags, and a payload that is either a slice of the input or a
// run of up to a full frame of filler (so the message cap can be reached).
Frame next_frame(fuzz::Input& in) {
  const std::uint8_t kind = static_cast<std::uint8_t>(in.byte() % 4 + 1);
  const std::uint32_t id = in.byte() % 5;
  const std::uint8_t flags = in.byte();
  const std::uint8_t size_choice = in.byte();
  Bytes payload;
  if (size_choice >= 0xf0) {
    payload = Bytes::adopt(std::vector<std::uint8_t>(kMaxFramePayload, size_choice));
  } else {
    payload = Bytes::copy(in.take(size_choice % 32));
  }
  return Frame{static_cast<FrameKind>(kind), id, flags, std::move(payload)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto inbound = make_queue<Frame>(io.get_executor(), 256);
  auto outbound = make_queue<Bytes>(io.get_executor(), 256);
  std::vector<FakeBridge> bridges;
  bool dispatcher_done = false;
  auto endpoint = std::make_shared<const BrowserEndpoint>(BrowserEndpoint{9, "/devtools/browser/fuzz", "{}"});

  auto run = [](QueueReceiver<Frame> in, QueueSender<Bytes> out, std::shared_ptr<const BrowserEndpoint> ep,
                std::vector<FakeBridge>* bridges, bool* done) -> asio::awaitable<void> {
    co_await dispatch_streams(std::move(in), std::move(out), std::move(ep),
                              [bridges](StreamInterface s) { bridges->push_back({std::move(s)}); });
    *done = true;
  };
  asio::co_spawn(io, run(std::move(inbound.receiver), std::move(outbound.sender), endpoint, &bridges, &dispatcher_done),
                 asio::detached);

  // Plays the bridges and the tunnel's writer until nothing moves.
  auto settle = [&] {
    for (int round = 0; round < 1000; ++round) {
      io.restart();
      std::size_t work = io.poll();
      for (auto& b : bridges) {
        for (;;) {
          auto r = b.stream.messages.try_recv();
          if (r.has_item()) {
            FUZZ_CHECK(r.value->size() <= kMaxStreamMessage);
            ++work;
            continue;
          }
          if (r.closed()) b.queue_ended = true;
          break;
        }
        if (b.queue_ended && !b.reported) {
          b.reported = true;
          (void)b.stream.ended.try_send(StreamEnded{b.stream.stream_id, b.stream.generation});
          b.stream.outbound.reset();
          b.stream.ended.reset();
          ++work;
        }
      }
      for (;;) {
        auto r = outbound.receiver.try_recv();
        if (!r.has_item()) break;
        FUZZ_CHECK(decode_frame(*r.value).has_value());
        ++work;
      }
      if (work == 0) return;
    }
    FUZZ_CHECK(!"the dispatcher never settled");
  };

  fuzz::Input in{fuzz::as_span(data, size)};
  while (!in.empty()) {
    Frame frame = next_frame(in);
    while (!inbound.sender.try_send(frame)) {
      settle();
      FUZZ_CHECK(!dispatcher_done);
    }
    settle();
    std::map<std::uint32_t, int> live;
    for (const auto& b : bridges)
      if (!b.queue_ended) FUZZ_CHECK(++live[b.stream.stream_id] == 1);
  }

  // The session ends: the dispatcher finishes and lets go of every stream.
  inbound.sender.reset();
  settle();
  FUZZ_CHECK(dispatcher_done);
  for (const auto& b : bridges) FUZZ_CHECK(b.queue_ended);
  return 0;
}
