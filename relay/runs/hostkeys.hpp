// The formats that keep a team item's value unreadable to the relay until the owner's host
// releases it for one run: the item key and uid, the sealed item value (AES-256-GCM bound
// to the uid), the run's one-time X25519 key pair, and the run release (the item keys of a
// run sealed to the run's public key, bound to the run id). Also the check that decides
// whether the relay may use a value, and the base64url decoders of these byte strings.
//
// The sealing side (`new_uid`, `seal_item`, `write_release`, `seal_release`) is the team
// command line's and the owner's host loop's; the relay only opens.
//
// Pure functions; thread-safe. Every buffer that held a key, a secret or a plaintext is
// wiped, also when an operation fails. No function says why it failed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/secret.hpp"
#include "relay/ids/ids.hpp"
#include "relay/runkeys/run_keys.hpp"

namespace tovrel_relay::hostkeys {

using tovrel::crypto::ByteView;
using tovrel::crypto::Bytes;
using PublicKey = std::array<std::uint8_t, 32>;
namespace runkeys = server::runkeys;

inline constexpr std::size_t kMaxValueBytes = 4096;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::string_view kItemLabel = "tovrel-relay item v1";
inline constexpr std::string_view kReleaseLabel = "tovrel-relay release v1";

std::optional<tovrel::SecretBytes> new_key();
// 16 random bytes as 32 lower-case hexadecimal digits.
std::optional<std::string> new_uid();
bool is_uid(std::string_view text);

// nonce ‖ ciphertext ‖ tag of a value of 1 to 4096 bytes.
std::optional<Bytes> seal_item(ByteView key, std::string_view uid, ByteView value);
std::optional<tovrel::SecretBytes> open_item(ByteView key, std::string_view uid, ByteView sealed);
// AES-256-GCM opening of ciphertext ‖ tag.
std::optional<tovrel::SecretBytes> open_body(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

std::optional<runkeys::RunKey> generate_run_key();

struct CryptoError {};
struct SealedRelease {
  PublicKey host_key{};
  std::array<std::uint8_t, kNonceBytes> nonce{};
  Bytes sealed;  // ciphertext ‖ tag
};

// Opens a release with the run's key, which is used up.
std::expected<tovrel::SecretBytes, CryptoError> open_release(runkeys::RunKey key, ids::RunId run, ByteView host_key,
                                                             ByteView nonce, ByteView sealed);
std::expected<SealedRelease, CryptoError> seal_release(ByteView run_public, ids::RunId run, ByteView plaintext);
Bytes release_aad(ids::RunId run, ByteView run_public);
std::optional<tovrel::SecretBytes> wrap_key(ByteView shared, ByteView run_public, ByteView host_public);

enum class ValueCheck { Invalid, NoPlaceholder, Usable };
ValueCheck check_value(ByteView value);

std::optional<Bytes> decode_b64(std::string_view text, std::size_t max);
std::optional<tovrel::SecretBytes> decode_key(std::string_view text);
std::optional<PublicKey> decode_array(std::string_view text);

// One item key of a release plaintext.
struct ReleaseKey {
  std::string uid;
  tovrel::SecretBytes key;  // 32 bytes
};
struct ReleasePlain {
  ids::RunId run;
  std::vector<ReleaseKey> keys;
};
// {"run_id": n, "keys": [{"uid", "key"}, ...]}, compact, in a wiped buffer.
tovrel::SecretBytes write_release(ids::RunId run, const std::vector<ReleaseKey>& keys);
// The strict reading: no unknown, missing or repeated field, every key 32 bytes.
std::optional<ReleasePlain> read_release(const tovrel::SecretBytes& plain);

}  // namespace tovrel_relay::hostkeys
