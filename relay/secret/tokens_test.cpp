#include "relay/secret/tokens.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tovrel_relay::secret {
namespace {

const std::string kHex = std::string(32, 'a') + std::string(32, '7');  // 64 hex digits
const std::string kTeam = "t_abcdefgh23";

std::optional<ParsedToken> parsed(TokenKind kind, bool with_team) {
  ParsedToken out{kind, std::nullopt};
  if (with_team) out.team = ids::TeamId::parse(kTeam);
  return out;
}

TEST(Tokens, ParseAcceptsEachKindOnlyInTheFormsItHas) {
  struct Case {
    std::string text;
    std::optional<ParsedToken> want;
  };
  const Case cases[] = {
      {"tovrel_tcd_" + kHex, parsed(TokenKind::team_code, false)},
      {"tovrel_tcd_" + kTeam + "_" + kHex, std::nullopt},
      {"tovrel_agt_" + kHex, parsed(TokenKind::agent, false)},
      {"tovrel_agt_" + kTeam + "_" + kHex, std::nullopt},
      {"tovrel_tagt_" + kTeam + "_" + kHex, parsed(TokenKind::agent, true)},
      {"tovrel_tagt_" + kHex, std::nullopt},
      {"tovrel_mbr_" + kHex, parsed(TokenKind::member, false)},
      {"tovrel_mbr_" + kTeam + "_" + kHex, parsed(TokenKind::member, true)},
      {"tovrel_inv_" + kTeam + "_" + kHex, parsed(TokenKind::invite, true)},
      {"tovrel_inv_" + kHex, std::nullopt},
      {"tovrel_ses_" + kTeam + "_" + kHex, parsed(TokenKind::session, true)},
      {"tovrel_acc_" + kTeam + "_" + kHex, parsed(TokenKind::account, true)},
      {"tovrel_lnk_" + kTeam + "_" + kHex, parsed(TokenKind::link, true)},
      // One digit upper case, one too few, one too many, a team id outside the alphabet.
      {"tovrel_mbr_" + kHex.substr(0, 63) + "A", std::nullopt},
      {"tovrel_mbr_" + kHex.substr(1), std::nullopt},
      {"tovrel_mbr_" + kHex + "a", std::nullopt},
      {"tovrel_ses_" + kTeam + "_" + kHex + "a", std::nullopt},
      {"tovrel_ses_t_abcdefgh21_" + kHex, std::nullopt},
      {"tovrel_ses_" + kTeam + "-" + kHex, std::nullopt},
      {"tovrel_act_acc_abcdefgh23_" + kHex, std::nullopt},
      {"tovrel_mbr", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_token(c.text), c.want) << c.text;
}

TEST(Tokens, LengthAtCountsOnlyTheTokensOwnCharacters) {
  struct Case {
    std::string text;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"tovrel_ses_" + kTeam + "_" + kHex + " and more words", 88},
      {"tovrel_agt_" + kTeam + "_" + kHex, 88},  // a shape parse refuses is still masked
      {"tovrel_tagt_" + kTeam + "_" + kHex + "!", 89},
      {"tovrel_tcd_" + kHex + "xyz", 75},
      {"tovrel_inv_" + kHex, 75},
      {"tovrel_act_acc_abcdefgh23_" + kHex, 90},
      {"tovrel_alk_acc_abcdefgh23_" + kHex + "_fingerprint", 90},
      {"tovrel_gin_grp_abcdefgh23_" + kHex + "#", 90},  // a group invite code in its link
      {"tovrel_gin_acc_abcdefgh23_" + kHex, std::nullopt},
      {"tovrel_rec_" + kHex.substr(0, 32) + " tail", 43},
      {"tovrel_rec_" + kHex.substr(0, 31), std::nullopt},
      {"tovrel_mbr_" + kHex.substr(0, 63), std::nullopt},
      {"tovrel_xyz_" + kHex, std::nullopt},
      {"tovrel_", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_len_at(c.text), c.want) << c.text;
}

TEST(Tokens, MaskingReplacesTokensAndKeepsEverythingElse) {
  const std::string member = "tovrel_mbr_" + kTeam + "_" + kHex;
  const std::string account = "tovrel_act_acc_abcdefgh23_" + kHex;
  EXPECT_EQ(mask_tokens("name " + member + ", then " + account + "."),
            "name [tovrel:token], then [tovrel:token].");
  EXPECT_EQ(mask_tokens("tovrel_" + member), "tovrel_[tovrel:token]");
  EXPECT_EQ(mask_tokens("plain tovrel_ text tovrel_mbr_short"), "plain tovrel_ text tovrel_mbr_short");
  EXPECT_EQ(mask_tokens(""), "");
}

TEST(Tokens, MadeTokensParseBackAndDiffer) {
  const auto team = *ids::TeamId::parse(kTeam);
  std::set<std::string> seen;
  for (TokenKind kind : {TokenKind::member, TokenKind::agent, TokenKind::invite, TokenKind::session,
                         TokenKind::account, TokenKind::link}) {
    auto token = new_token(kind, team);
    ASSERT_TRUE(token);
    EXPECT_EQ(parse_token(token->view()), parsed(kind, true)) << token->view();
    EXPECT_TRUE(seen.emplace(token->view()).second);
  }
  auto code = new_team_code();
  ASSERT_TRUE(code);
  EXPECT_EQ(parse_token(code->view()), parsed(TokenKind::team_code, false));

  auto key_a = new_file_key();
  auto key_b = new_file_key();
  ASSERT_TRUE(key_a && key_b);
  EXPECT_EQ(key_a->size(), 64u);
  EXPECT_EQ(key_a->view().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_NE(key_a->view(), key_b->view());

  auto account = new_account_token("acc_abcdefgh23");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->size(), 90u);
  EXPECT_EQ(token_len_at(account->view()), 90u);

  auto invite = new_group_code("grp_abcdefgh23");
  ASSERT_TRUE(invite);
  EXPECT_EQ(group_of_code(invite->view()), "grp_abcdefgh23");
  EXPECT_EQ(mask_tokens(invite->view()), kMaskedToken);
  EXPECT_FALSE(new_group_code("acc_abcdefgh23"));
}

TEST(Tokens, RefusalsNameWhatIsWrong) {
  auto code = new_token(TokenKind::team_code, *ids::TeamId::parse(kTeam));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), (tovrel::Error{"relay_error", "This kind of token has no team."}));
  auto account = new_account_token("dev_abcdefgh23");
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), (tovrel::Error{"relay_error", "Not an account id."}));
}

TEST(Tokens, HashIsTheSha256OfTheTextAsSent) {
  // SHA-256("abc").
  const TokenHash abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                         0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(token_hash("abc"), abc);
  EXPECT_NE(token_hash("ABC"), abc);
}

TEST(ConnectIds, AreThePrefixAndTenBase32Characters) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"acc_abcdefgh23", true}, {"acc_zzzzzz7777", true}, {"acc_abcdefgh20", false}, {"acc_abcdefgh21", false},
      {"acc_abcdefgh28", false}, {"acc_abcdefgh29", false}, {"acc_Abcdefgh23", false}, {"acc_abcdefgh2", false},
      {"acc_abcdefgh234", false}, {"dev_abcdefgh23", false}, {"acc_", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_connect_id(c.text, kAccountIdPrefix), c.ok) << c.text;
  EXPECT_TRUE(is_connect_id("dev_abcdefgh23", kDeviceIdPrefix));
}

// The shapes the hub's token lookup and the audit masker rely on.
namespace lookup_shapes {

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

}  // namespace lookup_shapes

}  // namespace
}  // namespace tovrel_relay::secret
