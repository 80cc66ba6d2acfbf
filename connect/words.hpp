// Every text form the owner sees, types or compares for the hosted account: account and
// vault store ids, the 16-word recovery code and its key, the link and share codes, key
// fingerprints, the hashes under which the service knows a code, and the six safety words
// two devices compare. Each hash and word derivation but the fingerprint starts with its own
// versioned label and a NUL, so that no two uses of the same inputs collide. Codes hold
// secret random material: wiped buffers, never logged.
// Pure functions over bytes, the random source and SHA-256; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "connect/error.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::connect::words {

using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kRecoveryCodeBytes = 16;
inline constexpr std::size_t kCodeTextBytes = 123;
inline constexpr std::size_t kSafetyWords = 6;

// Exactly 14 bytes: the four-character prefix, then ten of "a" to "z" and "2" to "7".
bool valid_id(std::string_view id, std::string_view prefix);
// "acc_" and ten random id characters.
ConnectResult<std::string> new_account_id();
// "t_" and ten random id characters: a vault store's relay team.
ConnectResult<std::string> new_store_id();
// The first pasted or typed token that is an account id, trailing ")", "." and ":" cut.
std::optional<std::string> find_account_id(std::string_view text);
// The pieces of pasted or typed text: lines, a label of two or more words before a colon
// dropped, split at white space, "," and ";", lower-cased, no empty pieces.
std::vector<std::string> typed_tokens(std::string_view text);

std::string hex_lower(ByteView bytes);

// The 16 random bytes behind a recovery code.
class RecoveryCode {
 public:
  static ConnectResult<RecoveryCode> generate();
  // 16 list words in any case and spacing, or "tovrel_rec_" and 32 lower-case hex digits.
  static std::optional<RecoveryCode> parse(std::string_view text);

  // The 16 words joined by single spaces.
  SecretText words() const;
  // The Ed25519 pair the code stands for.
  ConnectResult<tovrel_relay::device::RecoveryKey> key() const;
  ByteView bytes() const { return {bytes_.data(), bytes_.size()}; }

 private:
  explicit RecoveryCode(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes bytes_;
};

// What a typed recovery code reads as, for the recovery sheet to word its answer.
struct RecoveryEmpty {
  friend bool operator==(const RecoveryEmpty&, const RecoveryEmpty&) = default;
};
struct RecoveryText {
  std::string text;  // normalised: the 16 words joined by single spaces, or the hex form
  friend bool operator==(const RecoveryText&, const RecoveryText&) = default;
};
struct RecoveryWrongCount {
  std::size_t count = 0;
  friend bool operator==(const RecoveryWrongCount&, const RecoveryWrongCount&) = default;
};
struct RecoveryUnknownWord {
  std::string word;
  std::size_t position = 0;  // 1-based among the kept tokens
  friend bool operator==(const RecoveryUnknownWord&, const RecoveryUnknownWord&) = default;
};
using RecoveryReading = std::variant<RecoveryEmpty, RecoveryText, RecoveryWrongCount, RecoveryUnknownWord>;
RecoveryReading read_recovery(std::string_view text);

// A code that carries an account id, 32 random bytes and the fingerprint of the account's
// root key and the issuing device's key: 123 characters. A link code adds a device to an
// account ("tovrel_alk_"); a share code pairs two accounts ("tovrel_shr_").
enum class CodeUse : std::uint8_t { Link, Share };

template <CodeUse Use>
class AccountCode {
 public:
  static ConnectResult<SecretText> generate(std::string_view account_id, ByteView root_key, ByteView device_key);
  static std::optional<AccountCode> parse(std::string_view text);
  std::string_view text() const { return text_.view(); }
  std::string_view account_id() const { return text().substr(11, 14); }
  std::string_view fingerprint() const { return text().substr(91); }

 private:
  explicit AccountCode(SecretText text) : text_(std::move(text)) {}
  SecretText text_;
};

using LinkCode = AccountCode<CodeUse::Link>;
using ShareCode = AccountCode<CodeUse::Share>;
extern template class AccountCode<CodeUse::Link>;
extern template class AccountCode<CodeUse::Share>;

// The first six SHA-256 bytes of the key as "abcd ef01 2345".
std::string key_fingerprint(ByteView key);
// The hashes under which the service knows a link or a share code (base64url, 43 characters).
std::string link_hash(std::string_view code);
std::string share_link_hash(std::string_view code);
// 32 hex characters over the account's root key `a` and the issuing device's key `b`.
std::string link_fingerprint(ByteView a, ByteView b);
std::string share_fingerprint(ByteView a, ByteView b);

// The six words both devices of an account join show: key1 issued the link code, key2 joins
// with it.
std::string safety_words(std::string_view account_id, std::string_view code, ByteView key1, ByteView key2);
// An account id, its root key and its device key.
struct AccountKeys {
  ByteView account_id;
  ByteView root_key;
  ByteView device_key;
};
// The six words two accounts pairing by share code show; the issuer of the code first.
std::string share_safety_words(std::string_view code, const AccountKeys& issuer, const AccountKeys& joiner);

}  // namespace tovrel::connect::words
