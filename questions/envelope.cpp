/*
 * Seals records under the question key and opens them again, and builds the labels that tie each
 * envelope to its purpose. Sealed::make draws a nonce and passes it to with_nonce, which encrypts
 * and turns the results into text; Sealed::open goes the other way, from the key id through
 * decoding to the tag check. Both sides must build the label from the same values in the same
 * order, since a single differing byte makes the tag fail.
 */
#include "questions/envelope.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"

namespace tovrel::questions::envelope {

namespace {

// Every label begins with this text, so changing it would keep envelopes sealed earlier from
// opening.
constexpr std::string_view kQuestionLabel = "tovrel-question-v1";

}  // namespace

std::string join_label(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (const auto part : parts) {
    // The separator keeps part boundaries distinct: "ab", "c" and "a", "bc" give different labels,
    // as long as no part contains a NUL itself.
    if (!first) out.push_back('\0');
    // A flag is used because testing for an empty result would lose the separator after an empty
    // first part.
    first = false;
    out.append(part);
  }
  return out;
}

std::string key_id_of(KeyView key) {
  const auto digest = crypto::sha256(key);
  // With 64 bits kept, the id serves to pick a key, not to prove it; the tag check decides.
  return codec::hex_encode(std::span(digest).first(8));
}

Result<std::string> new_qid() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = fill_random(bytes); !ok) return std::unexpected(ok.error());
  return codec::base64url_encode(bytes);
}

std::optional<Nonce> new_nonce() {
  Nonce nonce{};
  // The array starts as zeros, so a failed draw must not hand it on: a nonce repeated under one
  // key breaks the cipher's protection.
  if (!fill_nonce(nonce)) return std::nullopt;
  return nonce;
}

std::vector<std::uint8_t> seal(KeyView key, const Nonce& nonce, std::string_view label,
                               std::span<const std::uint8_t> plaintext) {
  auto sealed = crypto::aead_seal(key, nonce, crypto::view(label), plaintext);
  // Empty cannot be mistaken for a result, because even an empty plaintext gives a 16-byte tag.
  if (!sealed) return {};
  return std::move(*sealed);
}

std::optional<SecretBytes> open(KeyView key, std::span<const std::uint8_t> nonce, std::string_view label,
                                std::span<const std::uint8_t> output) {
  if (nonce.size() != kNonceSize || output.size() < kTagSize) return std::nullopt;
  // The library decrypts into a wiped buffer and drops it when the tag fails.
  auto plain = crypto::aead_open(key, nonce, crypto::view(label), output);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

std::optional<Sealed> Sealed::make(KeyView key, std::string_view label, std::span<const std::uint8_t> plaintext) {
  const auto nonce = new_nonce();
  if (!nonce) return std::nullopt;
  return with_nonce(key, *nonce, label, plaintext);
}

// The caller must not use a nonce twice with the same key. A refused sealing is not reported here;
// it shows as an empty ciphertext.
Sealed Sealed::with_nonce(KeyView key, const Nonce& nonce, std::string_view label,
                          std::span<const std::uint8_t> plaintext) {
  return Sealed{key_id_of(key), codec::base64url_encode(nonce),
                codec::base64url_encode(envelope::seal(key, nonce, label, plaintext))};
}

std::optional<SecretBytes> Sealed::open(KeyView key, std::string_view label) const {
  if (key_id_of(key) != key_id) return std::nullopt;
  const auto nonce_bytes = codec::base64url_decode_strict(nonce);
  if (!nonce_bytes || nonce_bytes->size() != kNonceSize) return std::nullopt;
  const auto output = codec::base64url_decode_strict(ciphertext);
  if (!output) return std::nullopt;
  // The qualifier is needed because the member open hides the namespace function of that name.
  return envelope::open(key, *nonce_bytes, label, *output);
}

std::string card_aad(std::string_view team_id, std::string_view qid, std::string_view key_id, std::string_view to,
                     std::uint64_t expires_at) {
  const std::string expiry = std::to_string(expires_at);
  return join_label({kQuestionLabel, "card", team_id, qid, key_id, to, expiry});
}

std::string answer_aad(std::string_view team_id, std::string_view qid, std::string_view key_id,
                       std::uint64_t device_id) {
  const std::string device = std::to_string(device_id);
  return join_label({kQuestionLabel, "answer", team_id, qid, key_id, device});
}

std::string settle_aad(std::string_view team_id, std::string_view qid, std::string_view key_id) {
  return join_label({kQuestionLabel, "settle", team_id, qid, key_id});
}

}  // namespace tovrel::questions::envelope
