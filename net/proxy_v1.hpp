// The PROXY protocol version 1 header line that Tailscale Serve puts before a forwarded
// TCP connection ("PROXY TCP4 <source> <destination> <sport> <dport>\r\n"). Pure function;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "net/address.hpp"

namespace tovrel::net::tls_front {

// The longest header line the protocol allows, CR LF included.
inline constexpr std::size_t kProxyHeaderMax = 107;

struct ProxyInvalid {};
// "PROXY UNKNOWN ...": the sender names no client.
struct ProxyNoAddress {};
using ProxyHeader = std::variant<ProxyInvalid, ProxyNoAddress, IpAddr>;

// `line` is the whole header, CR LF included. The answer is the source address, in IPv4
// form when a TCP6 header carries a mapped one.
ProxyHeader parse_proxy_v1(std::span<const std::uint8_t> line);

}  // namespace tovrel::net::tls_front
