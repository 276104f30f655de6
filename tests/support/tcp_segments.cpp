// Kept apart from the tests: the kernel's TCP header, which has the segment
// counters, cannot be included beside the C library's one that Asio uses.

#include "support/tcp_segments.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace kiv::test {

namespace {

tcp_info info_of(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < sizeof info) {
    std::fprintf(stderr, "TCP_INFO not available on this socket\n");
    std::abort();
  }
  return info;
}

}  // namespace

std::uint64_t tcp_segments_sent(int fd) { return info_of(fd).tcpi_segs_out; }

std::uint32_t tcp_send_mss(int fd) { return info_of(fd).tcpi_snd_mss; }

}  // namespace kiv::test
