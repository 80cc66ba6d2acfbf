// The outer form of a sealed envelope as the relay checks it: a version, a key id, a nonce
// and a ciphertext within its route's limit. The relay never opens one; the feed's
// envelopes use the same checks.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/error/relay_error.hpp"

namespace tovrel_relay::server::questions {

using error::RelayResult;
using error::RelayStatus;
using Bytes = std::vector<std::uint8_t>;

// The ciphertext limits of the question routes, in bytes.
inline constexpr std::size_t kQuestionBytes = 32784;
inline constexpr std::size_t kAnswerBytes = 8208;
inline constexpr std::size_t kSettleBytes = 1040;
inline constexpr std::size_t kMaxCiphertextText = 480601;
inline constexpr std::size_t kMaxCiphertextBytes = 360448;
inline constexpr std::size_t kQidText = 22;

RelayStatus check_key_id(std::string_view text);
RelayResult<Bytes> nonce(std::string_view text);
RelayResult<Bytes> ciphertext(std::string_view text, std::size_t limit);
// A qid: 22 base64url characters of 16 bytes.
RelayStatus check_qid(std::string_view text);

struct Envelope {
  std::string key_id;
  Bytes nonce;
  Bytes ciphertext;
};
// `v` 1, then the key id, the nonce and the ciphertext, in that order.
RelayResult<Envelope> envelope(std::uint64_t v, std::string_view key_id, std::string_view nonce_text,
                               std::string_view ciphertext_text, std::size_t limit);

}  // namespace tovrel_relay::server::questions
