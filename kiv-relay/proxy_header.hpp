#pragma once
// The binary PROXY protocol header (version 2) that a load balancer puts in
// front of a connection to name the client it accepted. Parsing only: the
// listener decides whose headers to believe.
//
// Layout: a 12-byte signature, a version/command byte, a family/transport
// byte, a 16-bit big-endian length, then that many bytes: the address block
// for the family, followed by type-length-value extensions, which are
// checked for shape and otherwise ignored.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"

namespace kiv::relay {

// Signature, version/command, family/transport and length.
inline constexpr std::size_t kProxyHeaderFixedSize = 16;
// Longest header accepted, extensions included. Balancers send the address
// block and a few short extensions; more than this is refused, not buffered.
inline constexpr std::size_t kProxyHeaderMaxSize = 1024;

struct ProxyHeader {
  // The client's address and port; none for a LOCAL header (the balancer's
  // own connection, such as a health check) or an unspecified family: the
  // TCP peer then stands for itself.
  std::optional<boost::asio::ip::address> source;
  std::uint16_t source_port = 0;
};

// The whole header's size, from its first kProxyHeaderFixedSize bytes: the
// signature, version and length are checked here, so that no more than the
// header is ever read from the connection.
Result<std::size_t> proxy_header_size(std::span<const std::uint8_t> fixed);

// Parses exactly one whole header (`bytes.size()` as proxy_header_size said).
Result<ProxyHeader> parse_proxy_header(std::span<const std::uint8_t> bytes);

}  // namespace kiv::relay
