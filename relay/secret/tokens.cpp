#include "relay/secret/tokens.hpp"

#include <algorithm>

#include "common/crypto.hpp"

namespace tovrel_relay::secret {
namespace {

// A team-bound token: prefix, team id, "_" and the digits.
constexpr std::size_t kTeamBoundTail = ids::TeamId::kLength + 1 + kTokenHexDigits;
// An account id: "acc_" and ten base32 letters.
constexpr std::string_view kAccountPrefix = "acc_";
constexpr std::size_t kAccountIdLength = 14;
constexpr std::size_t kRecoveryHexDigits = 32;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool hex_run(std::string_view text, std::size_t at, std::size_t count) {
  if (text.size() < at + count) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                     text.begin() + static_cast<std::ptrdiff_t>(at + count), is_lower_hex);
}

// A team id, "_" and 64 hex digits at `at` (more text may follow).
bool team_bound_at(std::string_view text, std::size_t at) {
  if (text.size() < at + kTeamBoundTail) return false;
  if (!ids::TeamId::parse(text.substr(at, ids::TeamId::kLength))) return false;
  return text[at + ids::TeamId::kLength] == '_' && hex_run(text, at + ids::TeamId::kLength + 1, kTokenHexDigits);
}

bool account_id_at(std::string_view text, std::size_t at) {
  if (text.size() < at + kAccountIdLength || text.substr(at, kAccountPrefix.size()) != kAccountPrefix) return false;
  const auto tail = text.substr(at + kAccountPrefix.size(), kAccountIdLength - kAccountPrefix.size());
  return std::all_of(tail.begin(), tail.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

std::optional<ParsedToken> team_less(std::string_view text, std::string_view prefix, TokenKind kind) {
  if (text.size() == prefix.size() + kTokenHexDigits && hex_run(text, prefix.size(), kTokenHexDigits)) {
    return ParsedToken{kind, std::nullopt};
  }
  return std::nullopt;
}

std::optional<ParsedToken> team_bound(std::string_view text, std::string_view prefix, TokenKind kind) {
  if (text.size() != prefix.size() + kTeamBoundTail || !team_bound_at(text, prefix.size())) return std::nullopt;
  return ParsedToken{kind, ids::TeamId::parse(text.substr(prefix.size(), ids::TeamId::kLength))};
}

struct Prefix {
  std::string_view text;
  TokenKind kind;
};
constexpr Prefix kTeamBoundOnly[] = {{"tovrel_inv_", TokenKind::invite},
                                     {"tovrel_ses_", TokenKind::session},
                                     {"tovrel_acc_", TokenKind::account},
                                     {"tovrel_lnk_", TokenKind::link}};
// The masking order of the prefixes that carry a team id or 64 digits.
constexpr std::string_view kMaskedPrefixes[] = {"tovrel_mbr_", "tovrel_tagt_", "tovrel_inv_", "tovrel_ses_",
                                                "tovrel_tcd_", "tovrel_acc_",  "tovrel_lnk_", "tovrel_agt_"};

}  // namespace

std::optional<ParsedToken> parse_token(std::string_view text) {
  constexpr std::size_t kShortest = 10;
  if (text.size() <= kShortest) return std::nullopt;
  if (text.starts_with("tovrel_tcd_")) return team_less(text, "tovrel_tcd_", TokenKind::team_code);
  if (text.starts_with("tovrel_agt_")) return team_less(text, "tovrel_agt_", TokenKind::agent);
  if (text.starts_with("tovrel_mbr_")) {
    if (auto less = team_less(text, "tovrel_mbr_", TokenKind::member)) return less;
    return team_bound(text, "tovrel_mbr_", TokenKind::member);
  }
  if (text.starts_with("tovrel_tagt_")) return team_bound(text, "tovrel_tagt_", TokenKind::agent);
  for (const auto& prefix : kTeamBoundOnly) {
    if (text.starts_with(prefix.text)) return team_bound(text, prefix.text, prefix.kind);
  }
  return std::nullopt;
}

std::optional<std::size_t> token_len_at(std::string_view text) {
  for (std::string_view prefix : {std::string_view("tovrel_act_"), std::string_view("tovrel_alk_")}) {
    const std::size_t id_end = prefix.size() + kAccountIdLength;
    if (text.starts_with(prefix) && account_id_at(text, prefix.size()) && text.size() > id_end &&
        text[id_end] == '_' && hex_run(text, id_end + 1, kTokenHexDigits)) {
      return id_end + 1 + kTokenHexDigits;
    }
  }
  if (text.starts_with("tovrel_rec_") && hex_run(text, 11, kRecoveryHexDigits)) return 11 + kRecoveryHexDigits;
  for (std::string_view prefix : kMaskedPrefixes) {
    if (!text.starts_with(prefix)) continue;
    if (team_bound_at(text, prefix.size())) return prefix.size() + kTeamBoundTail;
    if (hex_run(text, prefix.size(), kTokenHexDigits)) return prefix.size() + kTokenHexDigits;
  }
  return std::nullopt;
}

TokenHash token_hash(std::string_view text) {
  return tovrel::crypto::sha256(tovrel::crypto::view(text));
}

}  // namespace tovrel_relay::secret
