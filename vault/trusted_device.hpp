// One of the owner's paired devices as the vault's device table holds it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::vault {

enum class DeviceKind : std::uint8_t { Mac = 0, Iphone = 1, Watch = 2 };

struct TrustedDevice {
  std::string uuid;
  std::string name;
  DeviceKind kind = DeviceKind::Mac;
  std::map<std::string, std::string> relay_devices;  // team id -> relay device id
  std::vector<std::uint8_t> signing_key;
  std::optional<std::vector<std::uint8_t>> answer_key;  // uncompressed P-256 point
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

}  // namespace tovrel::vault
