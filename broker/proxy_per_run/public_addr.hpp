// Public IP addresses told apart from private, loopback, link-local, documentation,
// multicast and other special ranges, for proxies that must not be pointed at this
// computer's neighbourhood. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <netinet/in.h>

namespace tovrel::broker::proxy::public_addr {

bool is_public_v4(std::uint32_t address);  // host byte order
bool is_public_v6(const std::array<std::uint8_t, 16>& address);
// A socket address of either family.
bool is_public_ip(const sockaddr_storage& address);
// The text form of an address; false for text that is not an address.
bool is_public_ip(std::string_view text);

}  // namespace tovrel::broker::proxy::public_addr
