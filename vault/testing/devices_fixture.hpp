// Test support for the device and membership records: keys of the stored form and a
// relay seat that passes every check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vault/device_records/trusted_device_membership.hpp"

namespace tovrel::vault::testing {

// A public key of the uncompressed P-256 form by its shape; `tag` tells keys apart.
inline std::vector<std::uint8_t> point_key(std::uint8_t tag, std::size_t size = 65, std::uint8_t first = 0x04) {
  std::vector<std::uint8_t> key(size, tag);
  if (!key.empty()) key[0] = first;
  return key;
}

// A seat on "https://relay.example" as device 3, holding the private key "seat key".
inline trusted_device::RelayMembership sample_seat(std::string team, trusted_device::Purposes purposes,
                                                   std::uint8_t tag = 7) {
  trusted_device::RelayMembership m;
  m.team_id = std::move(team);
  m.relay_url = "https://relay.example";
  m.device_id = 3;
  m.public_key = point_key(tag);
  m.key_pkcs8 = SecretBytes(std::string_view("seat key"));
  m.purposes = std::move(purposes);
  return m;
}

}  // namespace tovrel::vault::testing
