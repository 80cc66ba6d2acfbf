#include "broker/proxy_per_run/public_addr.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace tovrel::broker::proxy::public_addr {
namespace {

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

bool in_v6(const std::array<std::uint8_t, 16>& a, std::initializer_list<std::uint8_t> prefix, int bits) {
  std::array<std::uint8_t, 16> p{};
  std::size_t i = 0;
  for (auto b : prefix) p[i++] = b;
  for (int bit = 0; bit < bits; ++bit) {
    int byte = bit / 8, shift = 7 - bit % 8;
    if (((a[byte] >> shift) & 1) != ((p[byte] >> shift) & 1)) return false;
  }
  return true;
}

std::uint32_t last32(const std::array<std::uint8_t, 16>& a) {
  return (std::uint32_t{a[12]} << 24) | (std::uint32_t{a[13]} << 16) | (std::uint32_t{a[14]} << 8) | a[15];
}

}  // namespace

bool is_public_v4(std::uint32_t a) {
  struct Net {
    std::uint32_t net;
    int bits;
  };
  static constexpr Net kSpecial[] = {
      {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(127, 0, 0, 0), 8},    {v4(169, 254, 0, 0), 16},
      {v4(172, 16, 0, 0), 12},  {v4(192, 168, 0, 0), 16}, {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},
      {v4(100, 64, 0, 0), 10},  {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},
  };
  for (const auto& n : kSpecial) {
    if (in_v4(a, n.net, n.bits)) return false;
  }
  return true;
}

bool is_public_v6(const std::array<std::uint8_t, 16>& a) {
  if (in_v6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96) || in_v6(a, {0, 0x64, 0xff, 0x9b}, 96)) {
    return is_public_v4(last32(a));
  }
  static const std::array<std::uint8_t, 16> kAny{}, kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kAny || a == kLoopback) return false;
  if (in_v6(a, {0xff}, 8) || in_v6(a, {0xfc}, 7) || in_v6(a, {0xfe, 0x80}, 9)) return false;
  if (in_v6(a, {0, 0x64, 0xff, 0x9b, 0, 1}, 48) || in_v6(a, {0x20, 0x02}, 16) || in_v6(a, {0x20, 0x01, 0, 0}, 32) ||
      in_v6(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) {
    return false;
  }
  if (in_v6(a, {}, 96)) return false;                                      // IPv4-compatible
  if (in_v6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 96)) return false;  // IPv4-translated
  return true;
}

bool is_public_ip(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return is_public_v4(ntohl(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr));
  }
  if (address.ss_family == AF_INET6) {
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, 16);
    return is_public_v6(a);
  }
  return false;
}

bool is_public_ip(std::string_view text) {
  std::string s(text);
  in_addr v4addr{};
  if (inet_pton(AF_INET, s.c_str(), &v4addr) == 1) return is_public_v4(ntohl(v4addr.s_addr));
  std::array<std::uint8_t, 16> a{};
  if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return is_public_v6(a);
  return false;
}

}  // namespace tovrel::broker::proxy::public_addr
