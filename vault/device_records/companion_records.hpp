// The phone companion's records in the vault: the listener setting, the TLS certificate of
// the companion's HTTPS listener, and the paired iPhones with the two public keys each
// pairing registered (the request key for signed requests, the approval key for approvals
// confirmed with Face ID).
//
// The module functions take the open connection and run inside the caller's transaction;
// the operations on the open vault are declared in vault/vault.hpp. Not synchronised.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::companion {

inline constexpr std::uint16_t kDefaultPort = 48620;
inline constexpr std::size_t kMaxDevices = 5;
inline constexpr std::size_t kDeviceIdLength = 32;
inline constexpr std::size_t kMaxDeviceNameChars = 40;
inline constexpr std::size_t kDeviceKeyBytes = 65;
// The one name the companion certificate is made for.
inline constexpr std::string_view kCertificateDnsName = "tovrel-companion.local";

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

// The device a pairing stores: its id, name and the two keys it registered.
struct PairingRequest {
  std::string device_id;
  std::string name;
  std::vector<std::uint8_t> request_key;
  std::vector<std::uint8_t> approval_key;
  friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

// Why an owner proof does not cover a pairing.
enum class ConsentRefusal : std::uint8_t { OtherAction, SessionChanged, TooOld };

// The owner's proof for one pairing, checked against the request (the action it must be
// for) and the vault's current session epoch. The proof itself lives with the owner gate,
// above the vault, which hands its check over as this callable.
class PairingConsent {
 public:
  using Check =
      std::function<std::expected<void, ConsentRefusal>(const PairingRequest&, const std::array<std::uint8_t, 32>&)>;
  explicit PairingConsent(Check check) : check_(std::move(check)) {}
  std::expected<void, ConsentRefusal> check(const PairingRequest& request,
                                            const std::array<std::uint8_t, 32>& epoch) const {
    if (!check_) return std::unexpected(ConsentRefusal::OtherAction);
    return check_(request, epoch);
  }

 private:
  Check check_;
};

class AddDeviceError {
 public:
  enum class Kind : std::uint8_t { OtherAction, SessionChanged, TooOld, Invalid, AlreadyPaired, TooMany, Vault };

  static AddDeviceError of(Kind kind) { return AddDeviceError(kind, VaultError(VaultErrorKind::Storage)); }
  static AddDeviceError vault(VaultError error) { return AddDeviceError(Kind::Vault, error); }

  Kind kind() const { return kind_; }
  VaultError vault_error() const { return vault_; }
  // The owner's sentence.
  std::string message() const;
  friend bool operator==(const AddDeviceError& a, const AddDeviceError& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Vault || a.vault_ == b.vault_);
  }

 private:
  AddDeviceError(Kind kind, VaultError error) : kind_(kind), vault_(error) {}
  Kind kind_;
  VaultError vault_;
};

// Exactly 32 characters, each 0-9 or a-f (the companion wire's rule).
bool valid_device_id(std::string_view text);
// 1 to 40 characters, no control character, no white space at either end.
bool valid_device_name(std::string_view text);

// A new self-signed ECDSA P-256 certificate for the companion's listener, and its key;
// Storage when the certificate library fails.
Result<CompanionCertificate> generate_certificate();

// Maps the columns device_id, name, paired_at, last_seen_at; a negative time is Storage.
Result<CompanionDevice> device_from_row(const sql::Statement& row);

// Every paired device and the certificate go; the setting stays.
Status forget_all(sql::Connection& conn);
// An adopted sync copy: no devices, no certificate, the listener off on the default port.
Status prepare_adopted(sql::Connection& conn);
// A restored backup: no devices, no certificate, the listener off; the port stays.
Status prepare_restored(sql::Connection& conn);

}  // namespace tovrel::vault::companion
