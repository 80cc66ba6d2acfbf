// The sealed envelope that carries every owner-question record between this computer and the
// owner's other devices through the relay, and the identifiers beside it: the question id
// (qid), the key id and the canonical decimal form of numbers. An envelope is
// ChaCha20-Poly1305 under the 32-byte question key with a label as additional data; the
// label never travels: sender and reader each build it from the ids that travel beside the
// envelope and from their own context, so an envelope moved to another question, team,
// device or purpose does not open. The text rules are shared with the vault's
// access-request cards, which carry the same ids.
//
// Pure functions apart from the random draws; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/json_fields.hpp"
#include "common/secret.hpp"
#include "vault/access/access_request_card.hpp"

namespace tovrel::questions::envelope {

// 22 base64url characters that decode to 16 bytes.
using vault::access_request::valid_qid;
// 16 lower-case hexadecimal digits.
using vault::access_request::valid_key_id;
// 1 to 20 digits, no sign, no leading zero unless "0", fits an unsigned 64-bit number.
using vault::access_request::parse_decimal;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using KeyView = std::span<const std::uint8_t, kKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// The first 8 bytes of the key's SHA-256 in lower-case hex: 16 characters.
std::string key_id_of(KeyView key);

// A fresh question id: 16 random bytes in unpadded base64url. Fails only when the
// entropy source does.
Result<std::string> new_qid();
// 12 bytes from the entropy source, drawn just before a sealing; none when it fails.
std::optional<Nonce> new_nonce();

// The AEAD output: the ciphertext, as long as the plaintext, then the 16-byte tag. Empty
// when the cryptography library refuses the input; such an envelope opens nowhere.
std::vector<std::uint8_t> seal(KeyView key, const Nonce& nonce, std::string_view label,
                               std::span<const std::uint8_t> plaintext);
// The plaintext, or none when the output is shorter than a tag or the tag does not verify.
std::optional<SecretBytes> open(KeyView key, std::span<const std::uint8_t> nonce, std::string_view label,
                                std::span<const std::uint8_t> output);

// The three texts that travel: key id, base64url nonce (16 characters) and base64url
// ciphertext with its tag.
struct Sealed {
  std::string key_id;
  std::string nonce;
  std::string ciphertext;

  // Sealed under a freshly drawn nonce; none when no nonce could be drawn.
  static std::optional<Sealed> make(KeyView key, std::string_view label, std::span<const std::uint8_t> plaintext);
  static Sealed with_nonce(KeyView key, const Nonce& nonce, std::string_view label,
                           std::span<const std::uint8_t> plaintext);
  // The plaintext, or none (other key id, undecodable fields, a nonce that is not 12 bytes,
  // a short output, a tag that fails); the reason is never told. The key id is compared
  // before anything is decoded.
  std::optional<SecretBytes> open(KeyView key, std::string_view label) const;

  friend bool operator==(const Sealed&, const Sealed&) = default;

  // As the relay hands a stored one back (questions/relay_records.hpp).
  static constexpr std::string_view kName = "SealedView";
  static constexpr auto fields() {
    using json::fields::field;
    return std::tuple{field("key_id", &Sealed::key_id), field("nonce", &Sealed::nonce),
                      field("ciphertext", &Sealed::ciphertext)};
  }
};

// The labels. Parts are joined by single NUL bytes, none before the first or after the
// last; numbers are in decimal.
std::string join_label(std::initializer_list<std::string_view> parts);
// "tovrel-question-v1", "card", team, qid, key id, to, expires_at
std::string card_aad(std::string_view team_id, std::string_view qid, std::string_view key_id, std::string_view to,
                     std::uint64_t expires_at);
// "tovrel-question-v1", "answer", team, qid, key id, answering device id
std::string answer_aad(std::string_view team_id, std::string_view qid, std::string_view key_id,
                       std::uint64_t device_id);
// "tovrel-question-v1", "settle", team, qid, key id
std::string settle_aad(std::string_view team_id, std::string_view qid, std::string_view key_id);

}  // namespace tovrel::questions::envelope
