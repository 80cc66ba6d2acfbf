/*
 * Validates the text fields of an envelope and decodes the nonce and ciphertext to bytes.
 * envelope() runs the single checks in sequence and returns the first error; check_qid stands
 * apart from that path.
 */
#include "relay/question_routes/envelope.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/codec.hpp"

namespace tovrel_relay::server::questions {

// Uppercase digits are refused, so a key id has a single spelling and can be compared as text.
RelayStatus check_key_id(std::string_view text) {
  const bool hex = text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return tovrel::fail("invalid_request", "The key_id is 16 lowercase hex characters.");
  return {};
}

// Twelve bytes take 16 characters; the bound of 20 merely avoids decoding long text, and the
// decoded size decides.
RelayResult<Bytes> nonce(std::string_view text) {
  auto bytes = text.size() <= 20 ? tovrel::codec::base64url_decode_strict(text) : std::nullopt;
  if (!bytes || bytes->size() != 12) return tovrel::fail("invalid_request", "The nonce is 12 bytes, base64url.");
  return std::move(*bytes);
}

RelayResult<Bytes> ciphertext(std::string_view text, std::size_t limit) {
  auto bytes = text.size() <= kMaxCiphertextText ? tovrel::codec::base64url_decode_strict(text) : std::nullopt;
  if (!bytes || bytes->empty() || bytes->size() > kMaxCiphertextBytes) {
    return tovrel::fail("invalid_request", "The ciphertext is base64url and not empty.");
  }
  // Separates a route's limit from the absolute one above: with a limit of 1040, 1041 bytes give
  // payload_too_large, but 360449 bytes give invalid_request.
  if (bytes->size() > limit) {
    return tovrel::fail("payload_too_large", fmt::format("The ciphertext is larger than {} bytes.", limit));
  }
  return std::move(*bytes);
}

// Decoding serves only as a check; the bytes are dropped and the caller goes on with the text.
RelayStatus check_qid(std::string_view text) {
  auto bytes = text.size() == kQidText ? tovrel::codec::base64url_decode_strict(text) : std::nullopt;
  if (!bytes || bytes->size() != 16) return tovrel::fail("invalid_request", "The qid is 22 base64url characters (16 bytes).");
  return {};
}

RelayResult<Envelope> envelope(std::uint64_t v, std::string_view key_id, std::string_view nonce_text,
                               std::string_view ciphertext_text, std::size_t limit) {
  if (v != 1) return tovrel::fail("invalid_request", "This relay speaks version 1 (`v`: 1).");
  if (auto ok = check_key_id(key_id); !ok) return std::unexpected(ok.error());
  auto n = nonce(nonce_text);
  if (!n) return std::unexpected(n.error());
  auto c = ciphertext(ciphertext_text, limit);
  if (!c) return std::unexpected(c.error());
  return Envelope{std::string(key_id), std::move(*n), std::move(*c)};
}

}  // namespace tovrel_relay::server::questions
