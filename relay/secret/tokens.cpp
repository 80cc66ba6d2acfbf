#include "relay/secret/tokens.hpp"

#include <unistd.h>

#include <algorithm>

#include "common/crypto.hpp"

namespace tovrel_relay::secret {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::size_t kRandomBytes = 32;
// A team-bound token: prefix, 12-character team id, "_", 64 hex digits.
constexpr std::size_t kTeamBoundTail = ids::TeamId::kLength + 1 + kTokenHexDigits;
// "acc_" or "grp_" and ten characters, as an account token, an account link code and a
// group invite code carry it.
constexpr std::size_t kAccountIdLength = 14;
constexpr std::size_t kAccountBoundTail = kAccountIdLength + 1 + kTokenHexDigits;
constexpr std::string_view kAccountLinkPrefix = "tovrel_alk_";
constexpr std::string_view kRecoveryPrefix = "tovrel_rec_";
constexpr std::size_t kRecoveryHexLength = 32;
constexpr std::string_view kTokenStart = "tovrel_";

// The masker's prefixes in the order it tries them.
constexpr std::array<std::string_view, 8> kMaskPrefixes = {"tovrel_mbr_", "tovrel_tagt_", "tovrel_inv_", "tovrel_ses_",
                                                           "tovrel_tcd_", "tovrel_acc_", "tovrel_lnk_", "tovrel_agt_"};

tovrel::Error no_random_source() { return {"relay_error", "The system has no random source."}; }

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return kHexDigits.find(c) != std::string_view::npos; });
}

// Exactly `count` hex digits at the start of `text`.
bool hex_run(std::string_view text, std::size_t count) {
  return text.size() >= count && all_hex(text.substr(0, count));
}

// A team id, "_" and 64 hex digits at the start of `text`.
bool team_bound_run(std::string_view text) {
  return text.size() >= kTeamBoundTail && ids::TeamId::parse(text.substr(0, ids::TeamId::kLength)) &&
         text[ids::TeamId::kLength] == '_' && hex_run(text.substr(ids::TeamId::kLength + 1), kTokenHexDigits);
}

// An id of the hosted service ("acc_" or "grp_" and ten characters), "_" and 64 hex digits
// at the start of `text`.
bool connect_bound_run(std::string_view text, std::string_view id_prefix) {
  return text.size() >= kAccountBoundTail && is_connect_id(text.substr(0, kAccountIdLength), id_prefix) &&
         text[kAccountIdLength] == '_' && hex_run(text.substr(kAccountIdLength + 1), kTokenHexDigits);
}

std::optional<ParsedToken> team_less(std::string_view rest, TokenKind kind) {
  if (rest.size() != kTokenHexDigits || !all_hex(rest)) return std::nullopt;
  return ParsedToken{kind, std::nullopt};
}

std::optional<ParsedToken> team_bound(std::string_view rest, TokenKind kind) {
  if (rest.size() != kTeamBoundTail || !team_bound_run(rest)) return std::nullopt;
  return ParsedToken{kind, ids::TeamId::parse(rest.substr(0, ids::TeamId::kLength))};
}

RelayResult<SecretString> with_random(std::string_view head) {
  std::string text;
  text.reserve(head.size() + kTokenHexDigits);
  text.append(head);
  auto filled = random_hex(text);
  SecretString out(text);
  tovrel::wipe(text.data(), text.size());
  if (!filled) return std::unexpected(filled.error());
  return out;
}

}  // namespace

std::string_view prefix_of(TokenKind kind) {
  switch (kind) {
    case TokenKind::member: return "tovrel_mbr_";
    case TokenKind::agent: return "tovrel_tagt_";
    case TokenKind::invite: return "tovrel_inv_";
    case TokenKind::session: return "tovrel_ses_";
    case TokenKind::team_code: return "tovrel_tcd_";
    case TokenKind::account: return "tovrel_acc_";
    case TokenKind::link: return "tovrel_lnk_";
  }
  return "";
}

RelayStatus random_hex(std::string& out) {
  std::array<std::uint8_t, kRandomBytes> bytes{};
  // One request of the operating system's source, well under its 256-byte bound.
  const bool ok = ::getentropy(bytes.data(), bytes.size()) == 0;
  if (ok) {
    for (std::uint8_t b : bytes) {
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0x0f]);
    }
  }
  tovrel::wipe(bytes.data(), bytes.size());
  if (!ok) return std::unexpected(no_random_source());
  return {};
}

RelayResult<SecretString> new_token(TokenKind kind, const ids::TeamId& team) {
  if (kind == TokenKind::team_code) return tovrel::fail("relay_error", "This kind of token has no team.");
  std::string head(prefix_of(kind));
  head.append(team.text());
  head.push_back('_');
  return with_random(head);
}

RelayResult<SecretString> new_team_code() { return with_random(prefix_of(TokenKind::team_code)); }

RelayResult<SecretString> new_account_token(std::string_view account_id) {
  if (!is_connect_id(account_id, kAccountIdPrefix)) return tovrel::fail("relay_error", "Not an account id.");
  std::string head(kAccountTokenPrefix);
  head.append(account_id);
  head.push_back('_');
  return with_random(head);
}

RelayResult<SecretString> new_group_code(std::string_view group_id) {
  if (!is_connect_id(group_id, kGroupIdPrefix)) return tovrel::fail("relay_error", "Not a group id.");
  std::string head(kGroupCodePrefix);
  head.append(group_id);
  head.push_back('_');
  return with_random(head);
}

std::optional<std::string_view> group_of_code(std::string_view code) {
  if (code.size() != kGroupCodeLength || !code.starts_with(kGroupCodePrefix)) return std::nullopt;
  const std::string_view rest = code.substr(kGroupCodePrefix.size());
  if (!connect_bound_run(rest, kGroupIdPrefix)) return std::nullopt;
  return rest.substr(0, kAccountIdLength);
}

RelayResult<SecretString> new_file_key() { return with_random(""); }

TokenHash token_hash(std::span<const std::uint8_t> bytes) { return tovrel::crypto::sha256(bytes); }

TokenHash token_hash(std::string_view text) { return tovrel::crypto::sha256(tovrel::crypto::view(text)); }

std::optional<ParsedToken> parse_token(std::string_view text) {
  if (text.size() <= 10) return std::nullopt;
  const auto rest_after = [&](std::string_view prefix) { return text.substr(prefix.size()); };
  if (text.starts_with("tovrel_tcd_")) return team_less(rest_after("tovrel_tcd_"), TokenKind::team_code);
  if (text.starts_with("tovrel_agt_")) return team_less(rest_after("tovrel_agt_"), TokenKind::agent);
  if (text.starts_with("tovrel_mbr_")) {
    const std::string_view rest = rest_after("tovrel_mbr_");
    if (rest.size() == kTokenHexDigits) return team_less(rest, TokenKind::member);
    return team_bound(rest, TokenKind::member);
  }
  for (TokenKind kind : {TokenKind::agent, TokenKind::invite, TokenKind::session, TokenKind::account, TokenKind::link}) {
    if (text.starts_with(prefix_of(kind))) return team_bound(rest_after(prefix_of(kind)), kind);
  }
  return std::nullopt;
}

bool is_connect_id(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || text.size() != prefix.size() + kConnectIdTail) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

std::optional<std::size_t> token_len_at(std::string_view text) {
  for (std::string_view prefix : {kAccountTokenPrefix, kAccountLinkPrefix}) {
    if (text.starts_with(prefix) && connect_bound_run(text.substr(prefix.size()), kAccountIdPrefix)) {
      return prefix.size() + kAccountBoundTail;
    }
  }
  if (text.starts_with(kGroupCodePrefix) &&
      connect_bound_run(text.substr(kGroupCodePrefix.size()), kGroupIdPrefix)) {
    return kGroupCodeLength;
  }
  if (text.starts_with(kRecoveryPrefix) && hex_run(text.substr(kRecoveryPrefix.size()), kRecoveryHexLength)) {
    return kRecoveryPrefix.size() + kRecoveryHexLength;
  }
  for (std::string_view prefix : kMaskPrefixes) {
    if (!text.starts_with(prefix)) continue;
    const std::string_view rest = text.substr(prefix.size());
    if (team_bound_run(rest)) return prefix.size() + kTeamBoundTail;
    if (hex_run(rest, kTokenHexDigits)) return prefix.size() + kTokenHexDigits;
  }
  return std::nullopt;
}

std::string mask_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t found = text.find(kTokenStart, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    if (auto len = token_len_at(text.substr(found))) {
      out.append(kMaskedToken);
      at = found + *len;
    } else {
      out.append(kTokenStart);
      at = found + kTokenStart.size();
    }
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

}  // namespace tovrel_relay::secret
