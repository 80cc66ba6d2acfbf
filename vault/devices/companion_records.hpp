// The phone companion's records in the vault: the listener setting, the TLS certificate of
// the companion's HTTPS listener, and the paired iPhones with the two public keys each
// pairing registered (the request key for signed requests, the approval key for approvals
// confirmed with Face ID).
//
// The module functions take the open connection and run inside the caller's transaction;
// the operations on the open vault are declared in vault/vault.hpp. Not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::companion {

inline constexpr std::uint16_t kDefaultPort = 48620;
inline constexpr std::size_t kMaxDevices = 5;

struct CompanionSetting {
  bool enabled = false;  // only a stored 1 reads as on
  std::uint16_t port = kDefaultPort;
  friend bool operator==(const CompanionSetting&, const CompanionSetting&) = default;
};

// A paired iPhone; its keys are read on their own with Vault::companion_device_keys.
struct CompanionDevice {
  std::string device_id;
  std::string name;
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_seen_at;
  friend bool operator==(const CompanionDevice&, const CompanionDevice&) = default;
};

// The request key and the approval key of a paired iPhone (65-byte P-256 points).
struct DeviceKeys {
  std::vector<std::uint8_t> request_key;
  std::vector<std::uint8_t> approval_key;
  friend bool operator==(const DeviceKeys&, const DeviceKeys&) = default;
};

struct CompanionCertificate {
  std::vector<std::uint8_t> cert_der;
  SecretBytes key_pkcs8;
};

// Maps the columns device_id, name, paired_at, last_seen_at; a negative time is Storage.
Result<CompanionDevice> device_from_row(const sql::Statement& row);

// Every paired device and the certificate go; the setting stays.
Status forget_all(sql::Connection& conn);
// An adopted sync copy: no devices, no certificate, the listener off on the default port.
Status prepare_adopted(sql::Connection& conn);
// A restored backup: no devices, no certificate, the listener off; the port stays.
Status prepare_restored(sql::Connection& conn);

}  // namespace tovrel::vault::companion
