#include "relay/secret/tokens.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrel_relay::secret {
namespace {

const std::string kHex(64, 'a');
const std::string kTeam = "t_abcdefgh23";

TEST(TokenParse, NamesKindAndTeamOfEachShape) {
  struct Case {
    std::string text;
    std::optional<TokenKind> kind;
    bool with_team;
  };
  const Case cases[] = {
      {"tovrel_mbr_" + kHex, TokenKind::member, false},
      {"tovrel_mbr_" + kTeam + "_" + kHex, TokenKind::member, true},
      {"tovrel_tagt_" + kTeam + "_" + kHex, TokenKind::agent, true},
      {"tovrel_agt_" + kHex, TokenKind::agent, false},
      {"tovrel_ses_" + kTeam + "_" + kHex, TokenKind::session, true},
      {"tovrel_tcd_" + kHex, TokenKind::team_code, false},
      // Forms a kind does not have, and near misses.
      {"tovrel_tcd_" + kTeam + "_" + kHex, std::nullopt, false},
      {"tovrel_agt_" + kTeam + "_" + kHex, std::nullopt, false},
      {"tovrel_ses_" + kHex, std::nullopt, false},
      {"tovrel_mbr_" + std::string(63, 'a'), std::nullopt, false},
      {"tovrel_mbr_" + std::string(65, 'a'), std::nullopt, false},
      {"tovrel_mbr_" + std::string(63, 'a') + "A", std::nullopt, false},
      {"tovrel_mbr_t_abcdefgh01_" + kHex, std::nullopt, false},
      {"tovrel_mbr", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_token(c.text);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind) << c.text;
    EXPECT_EQ(parsed->team.has_value(), c.with_team) << c.text;
    if (c.with_team) {
      EXPECT_EQ(parsed->team->str(), kTeam);
    }
  }
}

TEST(TokenLength, CountsOnlyTheTokensOwnCharacters) {
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"tovrel_ses_" + kTeam + "_" + kHex + " and more words", 88},
      {"tovrel_agt_" + kTeam + "_" + kHex, 88},
      {"tovrel_tagt_" + kTeam + "_" + kHex + "x", 89},
      {"tovrel_mbr_" + kHex + "ffff", 75},
      {"tovrel_act_acc_abcdefgh23_" + kHex, 90},
      {"tovrel_rec_" + std::string(32, 'b'), 43},
      {"tovrel_is_a_word", std::nullopt},
      {"tovrel_mbr_" + std::string(63, 'a'), std::nullopt},
  };
  for (const auto& [text, length] : cases) EXPECT_EQ(token_len_at(text), length) << text;
}

}  // namespace
}  // namespace tovrel_relay::secret
