// IP addresses of the node's network front: one value for both families, the address
// classes the front judges peers by (tailnet, loopback), and the tailnet addresses that
// Tailscale's status reports for this machine. Plain values and pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket.hpp"

namespace tovrel::net {

class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr v4(std::array<std::uint8_t, 4> bytes);
  static IpAddr v6(const std::array<std::uint8_t, 16>& bytes);
  // The usual text forms ("100.64.0.1", "fd7a:115c:a1e0::1", "::ffff:1.2.3.4"); nothing else.
  static std::optional<IpAddr> parse(std::string_view text);
  // The address of a socket address of either family.
  static IpAddr of(const io::SocketAddr& addr);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; any other unchanged.
  IpAddr canonical() const;
  bool is_v4_mapped() const;
  bool is_unspecified() const;
  bool is_multicast() const;
  bool is_broadcast() const;
  // 127.0.0.0/8 or ::1, judged in canonical form.
  bool is_loopback() const;
  // 100.64.0.0/10 or fd7a:115c:a1e0::/48, judged in canonical form.
  bool is_tailnet() const;
  std::string text() const;
  // The socket address of this address and `port` (IPv6 with flow label and scope id 0).
  io::SocketAddr with_port(std::uint16_t port) const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four bytes
};

struct IpAddrHash {
  std::size_t operator()(const IpAddr& addr) const;
};

namespace tailnet {

// What Tailscale's status says about this machine.
struct TailscaleSelf {
  // Tailnet addresses only: every IPv4 address first, then every IPv6 one, each group in
  // Tailscale's order, without repeats.
  std::vector<IpAddr> addresses;
  bool running = false;

  std::optional<IpAddr> ipv4() const;
  std::optional<IpAddr> ipv6() const;
};

// Reads `tailscale status --json`; anything unreadable, or a backend that is not
// "Running", gives no addresses. Never fails.
TailscaleSelf parse_status(std::string_view status_json);
bool is_tailnet_peer(const IpAddr& addr);
// The addresses of `candidates`, in order, that this machine has on an interface: a UDP
// socket binds to them.
std::vector<IpAddr> assigned(const std::vector<IpAddr>& candidates);
// The status addresses, in their order, that are tailnet addresses and assigned here.
std::vector<IpAddr> addresses(const std::vector<IpAddr>& status, const std::vector<IpAddr>& assigned_here);

}  // namespace tailnet
}  // namespace tovrel::net
