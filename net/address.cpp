/*
 * Holds IPv4 and IPv6 addresses in one byte array with a family flag, classifies them, and picks
 * out this machine's tailnet addresses. Text and socket addresses enter through the v4 and v6
 * factories, and with_port leads back to the socket form. Loopback and tailnet checks first reduce
 * a mapped address to IPv4, while the other class checks judge the address as it is stored. For
 * the tailnet, parse_status yields candidates, assigned tests candidates by binding to them, and
 * addresses keeps those found in both lists.
 */
#include "net/address.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json_bounded.hpp"

namespace tovrel::net {
namespace {

// The leading 12 bytes of ::ffff:a.b.c.d; the IPv4 address fills bytes 12 to 15.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// The 12 bytes after the address stay zero. Equality and the hash read all 16, so leftovers there
// would make equal IPv4 addresses differ.
IpAddr IpAddr::v4(std::array<std::uint8_t, 4> bytes) {
  IpAddr a;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddr a;
  a.v6_ = true;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton takes a terminated string; a text with an inner NUL is no address.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(text);
  std::array<std::uint8_t, 4> four{};
  if (inet_pton(AF_INET, z.c_str(), four.data()) == 1) return v4(four);
  std::array<std::uint8_t, 16> sixteen{};
  if (inet_pton(AF_INET6, z.c_str(), sixteen.data()) == 1) return v6(sixteen);
  return std::nullopt;
}

// Any family other than AF_INET6 is read as IPv4, so callers must pass one of the two. The bytes
// are copied in network order, which puts the leading octet in bytes_[0]; port and scope id are
// dropped.
IpAddr IpAddr::of(const io::SocketAddr& addr) {
  if (addr.storage.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return v6(b);
  }
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&addr.storage);
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &sin->sin_addr, 4);
  return v4(b);
}

bool IpAddr::is_v4_mapped() const {
  return v6_ && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

IpAddr IpAddr::canonical() const {
  if (!is_v4_mapped()) return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IpAddr::is_unspecified() const {
  auto end = v6_ ? bytes_.end() : bytes_.begin() + 4;
  return std::all_of(bytes_.begin(), end, [](std::uint8_t b) { return b == 0; });
}

// The IPv4 mask accepts first octets 224 to 239: 239 is 0xef and masks to 0xe0, while 240 is 0xf0
// and does not.
bool IpAddr::is_multicast() const { return v6_ ? bytes_[0] == 0xff : (bytes_[0] & 0xf0) == 0xe0; }

bool IpAddr::is_broadcast() const {
  return !v6_ && std::all_of(bytes_.begin(), bytes_.begin() + 4, [](std::uint8_t b) { return b == 0xff; });
}

bool IpAddr::is_loopback() const {
  IpAddr c = canonical();
  if (c.is_v4()) return c.bytes_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return c.bytes_ == kOne;
}

bool IpAddr::is_tailnet() const {
  IpAddr c = canonical();
  // A /10 fixes the first octet and the top two bits of the second, so the second runs from 64 to
  // 127: 127 (0x7f) masks to 0x40, 128 (0x80) to 0x80.
  if (c.is_v4()) return c.bytes_[0] == 100 && (c.bytes_[1] & 0xc0) == 0x40;
  return c.bytes_[0] == 0xfd && c.bytes_[1] == 0x7a && c.bytes_[2] == 0x11 && c.bytes_[3] == 0x5c &&
         c.bytes_[4] == 0xa1 && c.bytes_[5] == 0xe0;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  return buf;
}

// The length must match the family written, because assigned() hands both to bind.
io::SocketAddr IpAddr::with_port(std::uint16_t port) const {
  io::SocketAddr out;
  if (v6_) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, bytes_.data(), 16);
    out.length = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, bytes_.data(), 4);
    out.length = sizeof(sockaddr_in);
  }
  return out;
}

std::size_t IpAddrHash::operator()(const IpAddr& addr) const {
  std::size_t h = addr.is_v6() ? 0x9e3779b97f4a7c15ULL : 0;
  for (std::uint8_t b : addr.bytes()) h = h * 1099511628211ULL ^ b;
  return h;
}

namespace tailnet {

// The first match is the first one Tailscale listed for that family, as parse_status keeps the
// order within each group.
std::optional<IpAddr> TailscaleSelf::ipv4() const {
  for (const auto& a : addresses)
    if (a.is_v4()) return a;
  return std::nullopt;
}

std::optional<IpAddr> TailscaleSelf::ipv6() const {
  for (const auto& a : addresses)
    if (a.is_v6()) return a;
  return std::nullopt;
}

TailscaleSelf parse_status(std::string_view status_json) {
  auto doc = tovrel::json::parse_or_discarded(status_json);
  TailscaleSelf out;
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto state = doc.find("BackendState");
  if (state == doc.end() || !state->is_string() || state->get<std::string>() != "Running") return out;
  // Set before the addresses are looked at, so a running backend with no readable address list
  // still reports running.
  out.running = true;
  auto self = doc.find("Self");
  if (self == doc.end() || !self->is_object()) return out;
  auto ips = self->find("TailscaleIPs");
  if (ips == self->end() || !ips->is_array()) return out;
  // Separate lists put IPv4 first whatever the input order: an IPv6 address followed by an IPv4
  // one comes out the other way round.
  std::vector<IpAddr> four;
  std::vector<IpAddr> six;
  for (const auto& item : *ips) {
    // An odd entry is skipped on its own and does not cost the rest of the list.
    if (!item.is_string()) continue;
    auto ip = IpAddr::parse(item.get<std::string>());
    if (!ip) continue;
    // Only a plain family member counts: a mapped IPv6 form is neither range as written.
    if (ip->is_v4() && ip->is_tailnet()) {
      if (std::find(four.begin(), four.end(), *ip) == four.end()) four.push_back(*ip);
    } else if (ip->is_v6() && !ip->is_v4_mapped() && ip->is_tailnet()) {
      if (std::find(six.begin(), six.end(), *ip) == six.end()) six.push_back(*ip);
    }
  }
  out.addresses = std::move(four);
  out.addresses.insert(out.addresses.end(), six.begin(), six.end());
  return out;
}

bool is_tailnet_peer(const IpAddr& addr) { return addr.is_tailnet(); }

std::vector<IpAddr> assigned(const std::vector<IpAddr>& candidates) {
  std::vector<IpAddr> out;
  for (const auto& ip : candidates) {
    // Binding to the wildcard address works without it being on an interface, so success would
    // prove nothing.
    if (ip.is_unspecified()) continue;
    int fd = ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A family the system does not support drops only its own addresses.
    if (fd < 0) continue;
    // Port 0 lets the system choose a free port, so a port already in use cannot make an assigned
    // address look missing.
    auto sa = ip.with_port(0);
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa.storage), sa.length) == 0;
    ::close(fd);
    if (ok) out.push_back(ip);
  }
  return out;
}

// The order comes from status alone; assigned_here is only asked for membership.
std::vector<IpAddr> addresses(const std::vector<IpAddr>& status, const std::vector<IpAddr>& assigned_here) {
  std::vector<IpAddr> out;
  for (const auto& ip : status) {
    if (ip.is_unspecified() || !is_tailnet_peer(ip)) continue;
    if (std::find(assigned_here.begin(), assigned_here.end(), ip) != assigned_here.end()) out.push_back(ip);
  }
  return out;
}

}  // namespace tailnet
}  // namespace tovrel::net
