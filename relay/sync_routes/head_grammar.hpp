// The signed head of a snapshot upload as the relay reads it: the two upload headers
// decoded, the head text held to its three-line grammar, the device's P-256 signature over
// the text and the text's hash that the next head names as its predecessor. The relay
// cannot open a snapshot, so the head is all it checks; how heads link up is the snapshot
// routes' business. Every failure is the same "no head", with no reason, since the caller
// answers each with one message.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/ids/ids.hpp"

namespace tovrel_relay::sync_head {

using Hash = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kMagic = "tovrel-relay-sync-head-v1";
// The largest snapshot a head may declare: 64 MiB.
inline constexpr std::uint64_t kMaxSnapshotBytes = 67108864;
inline constexpr std::size_t kMaxHeadText = 512;
inline constexpr std::size_t kMaxHeadBytes = 384;
inline constexpr std::size_t kMaxSignatureText = 96;
inline constexpr std::size_t kMaxSignatureBytes = 72;
inline constexpr std::size_t kMaxHeadTimeText = 12;

// The fields of one head text.
struct SyncHead {
  std::string vault_id;
  std::uint64_t version = 0;
  Hash snapshot_sha256{};
  std::uint64_t size = 0;
  Hash previous_sha256{};
  ids::TeamId team_id;
  std::uint64_t device_id = 0;
  std::uint64_t head_time = 0;

  // The grammar check of a head text; none for any text outside it.
  static std::optional<SyncHead> parse(std::span<const std::uint8_t> bytes);
};

// A parsed head with its text as received and the signature bytes.
struct SignedHead {
  SyncHead head;
  std::string text;
  std::vector<std::uint8_t> signature;

  // From the trimmed values of "X-Tovrel-Sync-Head" and "X-Tovrel-Sync-Signature".
  static std::optional<SignedHead> from_headers(std::string_view head_value, std::string_view signature_value);
  // Whether the signature is the device key's over the text; a key that is not a 65-byte
  // uncompressed point fails every signature.
  bool verifies(std::span<const std::uint8_t> public_key) const;
  // SHA-256 of the head text.
  Hash hash() const;
};

// Lower-case hex of the bytes.
std::string hex(std::span<const std::uint8_t> bytes);
// 36 characters of lower-case hex with "-" at 8, 13, 18 and 23.
bool is_uuid(std::string_view text);
// One or more digits without a leading "0" that fit 64 bits.
std::optional<std::uint64_t> positive(std::string_view text);
// Exactly 64 characters of 0-9 and a-f.
std::optional<Hash> parse_hex(std::string_view text);

}  // namespace tovrel_relay::sync_head
