// The exact pieces every device of a relay team and the relay compute alike: the text of a
// sync head and its reading, the signed head as it travels in the push headers and the
// head view, the per-device P-256 key, the safety words of a device link, and the code
// formats a Mac checks before it asks a relay. The head grammar and the safety words are
// the relay's own (relay/sync_routes/head_grammar, relay/device/safety_words), so that both sides
// read and show the same bytes.
//
// Thread-safety: plain values and pure functions; a DeviceKey may sign from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "relay/device/keys.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::sync::relay_crypto {

inline constexpr std::string_view kHeadLabel = "tovrel-relay-sync-head-v1";
// The first head of a vault builds on nothing.
inline constexpr std::string_view kNoPreviousHead =
    "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::uint64_t kMaxCopyBytes = 67'108'864;
inline constexpr std::uint64_t kSignedAtLimit = 1'000'000'000'000;

// The eight fields of one head, in the order of its text.
struct HeadFields {
  std::string vault_id;
  std::uint64_t version = 0;
  std::string content_sha256;
  std::uint64_t size = 0;
  std::string previous_head_sha256;
  std::string team_id;
  std::uint64_t device_id = 0;
  std::uint64_t signed_at = 0;

  // The three-line head text; does not check the fields.
  std::string text() const;
  bool is_valid() const;
  // Only a canonical head text reads back.
  static std::optional<HeadFields> parse(std::string_view text);

  friend bool operator==(const HeadFields&, const HeadFields&) = default;
};

// The per-device ECDSA P-256 key; the PKCS#8 document stays in a wiped buffer.
class DeviceKey {
 public:
  static SyncResult<DeviceKey> generate();
  static SyncResult<DeviceKey> from_pkcs8(SecretBytes pkcs8);

  const SecretBytes& pkcs8() const { return key_.pkcs8(); }
  // The 65-byte uncompressed point.
  std::span<const std::uint8_t> public_key() const { return key_.public_key(); }
  std::string public_key_b64() const { return key_.public_key_b64(); }
  // The DER signature (at most 72 bytes) of SHA-256 over the message.
  SyncResult<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;

 private:
  explicit DeviceKey(tovrel_relay::device::DeviceKey key) : key_(std::move(key)) {}
  tovrel_relay::device::DeviceKey key_;
};

// A head with its text, exactly as signed or received, and the DER signature over it.
struct SignedHead {
  HeadFields fields;
  std::string text;
  std::vector<std::uint8_t> signature;

  // Damaged for fields that fail `is_valid`; the key's error otherwise.
  static SyncResult<SignedHead> sign(HeadFields fields, const DeviceKey& key);
  // Any signer's DER signature over the fields' text (the account key signs this way too).
  static std::optional<SignedHead> with_signature(HeadFields fields, std::vector<std::uint8_t> signature);
  // From the base64url head text and signature of a push or a head view; the signature is
  // not verified here.
  static std::optional<SignedHead> from_wire(std::string_view head_b64, std::string_view signature_b64);

  // SHA-256 of the text in lower-case hex: what the next head names as its previous one.
  std::string hash() const;
  std::string head_b64() const;
  std::string signature_b64() const;
  // Whether the signature verifies against a 65-byte uncompressed P-256 point.
  bool verifies(std::span<const std::uint8_t> public_key) const;
};

// The safety words of a device link: six words of the digest over the label and the three
// parts. Six and not two: two words are 16 bits, which a relay that sees the code grinds
// out with a key of its own in milliseconds.
std::string safety_words(std::string_view team_id, std::span<const std::uint8_t> code,
                         std::span<const std::uint8_t> public_key);
// The same words whatever the white space and letter case between them.
bool same_words(std::string_view a, std::string_view b);

std::string sha256_hex(std::span<const std::uint8_t> bytes);
// 1 to `max_digits` ASCII digits, no leading zero (a lone "0" only when allowed), 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text, bool allow_zero, std::size_t max_digits);
// "tovrel_lnk_" + team id + "_" + 64 lower-case hex: the team id.
std::optional<std::string> link_code_team(std::string_view code);
// "tovrel_tcd_" + 64 lower-case hex.
bool valid_team_code(std::string_view code);

}  // namespace tovrel::sync::relay_crypto
