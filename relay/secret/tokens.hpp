// The relay's bearer secrets in their text form: how each kind of token is written, made
// from the system's random source, hashed for storage, parsed back into its kind and team,
// and found inside free text so that audit details and logs never show one. Also the
// syntax of the hosted account service's ids ("acc_", "dev_", "grp_").
// Pure functions apart from the random source; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::secret {

using error::RelayResult;
using error::RelayStatus;

// The SHA-256 of a token's text exactly as the client sent it: the only form in which a
// token is stored or indexed.
using TokenHash = std::array<std::uint8_t, 32>;
using SecretString = tovrel::SecretText;

// In the order of the prefix table; `account` is the access token that a team device's
// sign-in issues ("tovrel_acc_").
enum class TokenKind : std::uint8_t { member, agent, invite, session, team_code, account, link };

struct ParsedToken {
  TokenKind kind = TokenKind::member;
  std::optional<ids::TeamId> team;
  friend bool operator==(const ParsedToken&, const ParsedToken&) = default;
};

// 64 lower-case hexadecimal digits of 32 random bytes end every token.
inline constexpr std::size_t kTokenHexDigits = 64;
inline constexpr std::size_t kConnectIdTail = 10;
inline constexpr std::string_view kAccountIdPrefix = "acc_";
inline constexpr std::string_view kDeviceIdPrefix = "dev_";
inline constexpr std::string_view kGroupIdPrefix = "grp_";
inline constexpr std::string_view kAccountTokenPrefix = "tovrel_act_";
// A group invite code: this prefix, the group id, "_" and 64 hex digits.
inline constexpr std::string_view kGroupCodePrefix = "tovrel_gin_";
inline constexpr std::size_t kGroupCodeLength = 90;
// What the masker writes in place of every token it finds.
inline constexpr std::string_view kMaskedToken = "[tovrel:token]";

// The kind's prefix for its team-bound form ("tovrel_tagt_" for agents).
std::string_view prefix_of(TokenKind kind);

// Appends 64 lower-case hex digits of 32 fresh random bytes.
RelayStatus random_hex(std::string& out);
// prefix, team id, "_", 64 random hex digits; a team code has no such form.
RelayResult<SecretString> new_token(TokenKind kind, const ids::TeamId& team);
RelayResult<SecretString> new_team_code();
// "tovrel_act_", the account id, "_", 64 random hex digits.
RelayResult<SecretString> new_account_token(std::string_view account_id);
// "tovrel_gin_", the group id, "_", 64 random hex digits.
RelayResult<SecretString> new_group_code(std::string_view group_id);
// The group id inside a code of exactly that form (lower-case hex digits only); none for
// any other text.
std::optional<std::string_view> group_of_code(std::string_view code);
// 64 random hex digits: the key of a new team's store file.
RelayResult<SecretString> new_file_key();

TokenHash token_hash(std::span<const std::uint8_t> bytes);
TokenHash token_hash(std::string_view text);

// The kind and team of a token text in one of the forms its kind accepts; none otherwise.
std::optional<ParsedToken> parse_token(std::string_view text);
// The prefix followed by exactly ten characters of a-z and 2-7.
bool is_connect_id(std::string_view text, std::string_view prefix);
// The length of the token shape that begins at the text's first character, in any form
// the masker knows (also forms `parse_token` refuses); none when no token begins there.
std::optional<std::size_t> token_len_at(std::string_view text);
// The text with every token `token_len_at` finds after a "tovrel_" replaced by
// "[tovrel:token]".
std::string mask_tokens(std::string_view text);

}  // namespace tovrel_relay::secret
