/*
 * Checks how host names are normalised, how host lists are cut down, how short text is checked and
 * how a raw answer row becomes a typed one. The functions are called directly, so no vault or
 * database is opened. The row test starts from one valid row and damages a single field at a time.
 */
#include "vault/learning_store/owner_answers.hpp"

#include <gtest/gtest.h>

namespace tovrel::vault::answers {
namespace {

TEST(NormalHost, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"Example.COM:8443", "example.com"},
      {"[::1]:443", "::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"api.example.com.", "api.example.com"},
      {"*.example.com", "*.example.com"},
      {"a:b", "a"},
      {"[a:b", "a"},  // no closing bracket: everything after "["
      {"[a:b]", "a"},
      {" host_1 ", "host_1"},
      {"bad host", std::nullopt},
      {"", std::nullopt},
      {"...", std::nullopt},
      {"[]", std::nullopt},
      {"h\xC3\xA9.com", std::nullopt},
      {std::string(253, 'a'), std::string(253, 'a')},
      {std::string(254, 'a'), std::nullopt},
  };
  // The input is printed on failure because all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(normal_host(c.in), c.out) << c.in;
}

TEST(NormalHosts, SortsDeduplicatesAndKeeps64Smallest) {
  std::vector<std::string> hosts;
  // Hosts go in backwards and padded to two digits, so byte order equals number order and only
  // sorting can put h00 first.
  for (int i = 69; i >= 0; --i) hosts.push_back("h" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".example");
  hosts.push_back("H00.EXAMPLE.");  // same host again, other case and a trailing dot
  hosts.push_back("not valid");
  const auto out = normal_hosts(hosts);
  // 72 entries go in; the invalid one and the second h00 drop out, which leaves 70 hosts, and the
  // cap then cuts h64 to h69.
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out.front(), "h00.example");
  EXPECT_EQ(out.back(), "h63.example");
}

TEST(Checked, TrimsThenChecksLengthAndControls) {
  // Nine bytes pass a limit of five because the length is taken after trimming.
  EXPECT_EQ(checked("  label  ", 5), "label");
  EXPECT_EQ(checked("labels", 5).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(checked("a\tb", 10).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(checked("   ", 10).error(), VaultErrorKind::InvalidInput);
}

TEST(ParseAnswer, RefusesUnknownWordsAndBadNumbers) {
  RawAnswer good;
  good.id = 3;
  good.item_id = 7;
  good.project_key = "/p";
  good.project_label = "p";
  good.action_kind = "deploy";
  good.scope = "production";
  good.created_at = 10;
  good.hosts = R"(["a.example","b.example"])";
  const auto ok = parse_answer(good);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->production);
  EXPECT_EQ(ok->action_kind, ActionKind::Deploy);
  EXPECT_EQ(ok->hosts, (std::vector<std::string>{"a.example", "b.example"}));

  struct Breaker {
    const char* what;
    void (*apply)(RawAnswer&);
  };
  const std::vector<Breaker> breakers = {
      {"scope", [](RawAnswer& r) { r.scope = "global"; }},
      {"action", [](RawAnswer& r) { r.action_kind = "Read"; }},
      {"id", [](RawAnswer& r) { r.id = 0; }},
      {"item", [](RawAnswer& r) { r.item_id = -1; }},
      {"time", [](RawAnswer& r) { r.created_at = -1; }},
      {"hosts object", [](RawAnswer& r) { r.hosts = "{}"; }},
      {"hosts numbers", [](RawAnswer& r) { r.hosts = "[1]"; }},
      {"hosts text", [](RawAnswer& r) { r.hosts = "a.example"; }},
  };
  // Each case damages a fresh copy, so one case cannot cause the refusal expected of the next.
  for (const auto& b : breakers) {
    RawAnswer r = good;
    b.apply(r);
    EXPECT_EQ(parse_answer(r).error(), VaultErrorKind::Storage) << b.what;
  }
}

}  // namespace
}  // namespace tovrel::vault::answers
