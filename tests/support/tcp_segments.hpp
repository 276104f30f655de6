#pragma once
// How many TCP segments a socket has sent so far (the kernel's own count,
// handshake included): tests compare it before and after to see how many
// sends a burst of writes took.

#include <cstdint>

namespace kiv::test {

std::uint64_t tcp_segments_sent(int fd);
// The largest segment the socket sends now.
std::uint32_t tcp_send_mss(int fd);

}  // namespace kiv::test
