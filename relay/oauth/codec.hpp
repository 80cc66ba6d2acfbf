// The text forms of the node's OAuth server: parameter maps read from a query or a body,
// percent and HTML escaping, and its secrets (codes, refresh tokens, request ids and match
// codes) with the hashes under which they are stored and the PKCE check of a verifier.
// Pure functions apart from the random source; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "relay/error/relay_error.hpp"

namespace tovrel_relay::server::oauth {

using error::RelayResult;

// Each name at most once.
using Params = std::map<std::string, std::string>;
using Hash = std::array<std::uint8_t, 32>;

// "The system has no random source." (relay_error).
error::RelayError no_random_source();

std::optional<std::string> percent_decode(std::string_view text);
std::string percent_encode(std::string_view text);
std::string escape_html(std::string_view text);

// "a=b&c=d": empty pieces skipped, a piece without "=" has the empty value; none when a
// piece does not decode or a name comes twice.
std::optional<Params> decode_form(std::string_view text);
// A JSON object of strings under an "application/json" media type, else a form.
std::optional<Params> params_of(std::string_view body, std::optional<std::string_view> content_type);

// The raw SHA-256 of the text's bytes: the stored form of codes and refresh tokens.
Hash hash_of(std::string_view text);
std::string hex_of(std::span<const std::uint8_t> bytes);
// base64url without "=" of the SHA-256 of the verifier.
std::string s256(std::string_view verifier);
// 43 to 128 characters of A-Z, a-z, 0-9, "-", ".", "_" and "~".
bool verifier_ok(std::string_view verifier);

// 16 bytes from the system random source.
RelayResult<std::array<std::uint8_t, 16>> random();
// Those bytes as 32 lower-case hex digits.
RelayResult<std::string> random_hex();
// 32 random bytes in base64url without padding: 43 characters.
RelayResult<tovrel::SecretText> new_secret();
// Six characters of an alphabet without look-alikes, as "XXX-XXX".
RelayResult<std::string> new_match_code();

}  // namespace tovrel_relay::server::oauth
