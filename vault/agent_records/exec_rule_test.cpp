#include "vault/agent_records/exec_rule.hpp"

#include <gtest/gtest.h>

namespace tovrel::vault::agents {
namespace {

TEST(ExecRule, DefaultRuleIsWrittenWithAllFiveKeysInOrder) {
  EXPECT_EQ(ExecRule{}.to_json(),
            R"({"allowed_prefixes":[],"forbidden_words":[],"expires_at":null,"max_runs_per_hour":null,"instruction":""})");
  auto back = ExecRule::from_json("{}");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ExecRule{});
}

TEST(ExecRule, RoundTripsEveryField) {
  ExecRule rule{{"git ", "git "}, {"push"}, 1700000000, 5, "Only read."};
  auto back = ExecRule::from_json(rule.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rule);
}

TEST(ExecRule, ReaderRefusals) {
  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {R"({"allowed_prefixes":[],"extra":1})", "unknown_field"},
      {R"({"instruction":"a","instruction":"a"})", "duplicate_field"},
      {R"({"expires_at":-1})", "invalid_type"},
      {R"({"expires_at":1.5})", "invalid_type"},
      {R"({"max_runs_per_hour":4294967296})", "invalid_type"},
      {R"({"allowed_prefixes":[1]})", "invalid_type"},
      {R"({"allowed_prefixes":null})", "invalid_type"},
      {R"([])", "invalid_type"},
      {R"({"instruction":)", "invalid_json"},
  };
  for (const Case& c : cases) {
    auto r = ExecRule::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text;
  }
  EXPECT_NE(ExecRule::from_json("[]").error().message.find("struct ExecRule"), std::string::npos);
}

TEST(ExecRule, NullOptionalsAndLargestRunLimitRead) {
  auto r = ExecRule::from_json(R"({"expires_at":null,"max_runs_per_hour":4294967295})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->expires_at);
  EXPECT_EQ(r->max_runs_per_hour, 4294967295u);
}

TEST(ExecRule, NormalisationTrimsDropsBlanksAndChecksLimits) {
  ExecRule ok;
  ok.allowed_prefixes.assign(32, " npm test ");
  ok.allowed_prefixes.insert(ok.allowed_prefixes.end(), 5, "   ");
  ok.instruction = "  be careful \n";
  auto n = ok.normalized();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->allowed_prefixes.size(), 32u);
  EXPECT_EQ(n->allowed_prefixes.front(), "npm test");
  EXPECT_EQ(n->instruction, "be careful");

  struct Case {
    const char* what;
    ExecRule rule;
  };
  ExecRule too_many;
  too_many.forbidden_words.assign(33, "rm");
  ExecRule too_long;
  too_long.allowed_prefixes = {std::string(129, 'a')};
  ExecRule control;
  control.allowed_prefixes = {"git\tpush"};
  ExecRule zero_runs;
  zero_runs.max_runs_per_hour = 0;
  ExecRule nul;
  nul.instruction = std::string("a\0b", 3);
  ExecRule long_text;
  long_text.instruction = std::string(1001, 'x');
  const Case refused[] = {{"33 words", too_many},     {"129 bytes", too_long},  {"tab", control},
                          {"zero runs", zero_runs},   {"NUL", nul},             {"1001 bytes", long_text}};
  for (const Case& c : refused) {
    auto r = c.rule.normalized();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), VaultErrorKind::InvalidInput) << c.what;
  }
  // A zero limit reads from JSON but is refused once normalised.
  auto zero = ExecRule::from_json(R"({"max_runs_per_hour":0})");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->normalized());
}

}  // namespace
}  // namespace tovrel::vault::agents
