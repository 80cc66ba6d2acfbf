/*
 * Tells whether a redirect's host names this machine itself. The host is judged by its text alone,
 * with no name lookup: first the localhost names, then an IPv4 address, then an IPv6 one with or
 * without brackets. It must come without a port, since "localhost:80" matches none of these and
 * gives false.
 */
#include "questions/redirect_host.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

namespace tovrel::questions::envelope {

namespace {

bool local_ipv4(const std::uint8_t* octets) {
  return octets[0] == 127 || std::all_of(octets, octets + 4, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool is_local_redirect_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;

  std::array<std::uint8_t, 16> address{};
  if (inet_pton(AF_INET, lower.c_str(), address.data()) == 1) return local_ipv4(address.data());
  if (lower.size() >= 2 && lower.front() == '[' && lower.back() == ']') lower = lower.substr(1, lower.size() - 2);
  if (inet_pton(AF_INET6, lower.c_str(), address.data()) != 1) return false;
  const bool zero_head = std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; });
  if (!zero_head) return false;
  const bool mapped = address[10] == 0xff && address[11] == 0xff;
  if (mapped) return local_ipv4(address.data() + 12);
  if (address[10] != 0 || address[11] != 0) return false;
  const bool loopback = address[12] == 0 && address[13] == 0 && address[14] == 0 && address[15] == 1;
  const bool unspecified = std::all_of(address.begin() + 12, address.end(), [](std::uint8_t b) { return b == 0; });
  return loopback || unspecified;
}

}  // namespace tovrel::questions::envelope
