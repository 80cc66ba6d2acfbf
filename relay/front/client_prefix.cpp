/*
 * Rebuilds the labelled message, computes its HMAC-SHA256 under the edge secret and hands the
 * prefix back unchanged on a match; each refusal gives the same empty result.
 */
#include "relay/front/client_prefix.hpp"

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"

namespace tovrel_relay::connect {
namespace {

// SHA-256 yields 32 bytes, at two hex digits each.
constexpr std::size_t kMacHexDigits = 64;

std::string prefix_message(std::string_view prefix) {
  std::string message(kPrefixLabel);
  message.push_back('\0');
  message.append(prefix);
  return message;
}

}  // namespace

std::optional<std::string> verified_prefix(std::span<const std::uint8_t> edge_secret,
                                           std::optional<std::string_view> prefix,
                                           std::optional<std::string_view> mac) {
  if (!prefix || !mac) return std::nullopt;
  // Only the MAC loses outer white space. The prefix is hashed exactly as it came, so one extra
  // space in it fails.
  const auto hex = tovrel::text::trim_white_space(*mac);
  if (hex.size() != kMacHexDigits) return std::nullopt;
  const auto given = tovrel::codec::hex_decode(hex);
  if (!given) return std::nullopt;
  const auto expected = tovrel::crypto::hmac_sha256(edge_secret, tovrel::crypto::view(prefix_message(*prefix)));
  if (!tovrel::constant_time_equal(*given, expected)) return std::nullopt;
  return std::string(*prefix);
}

}  // namespace tovrel_relay::connect
