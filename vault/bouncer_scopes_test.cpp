/*
 * Tests the host checks, the reading of scope rows and the confirmation of a classification, the
 * last two against a shared vault. ScopeRowsTest takes rows through kScopeQuery, scope_row and
 * parse_scope; ConfirmTest calls confirm_classification and then reads the declaration, source and
 * history tables back with plain SQL. Both fixtures insert a new item for each test, and the
 * helpers of ConfirmTest select by its id, so rows of other items don't disturb the results.
 */
#include "vault/bouncer_scopes.hpp"

#include <gtest/gtest.h>

#include "vault/agent_test_support.hpp"

namespace tovrel::vault {
namespace {

using agents::Environment;
using agents::RiskLevel;
using bouncer_scopes::EvaluationConfirmation;
using testing::count;
using testing::exec;
using testing::insert_item;
using testing::query_text;

TEST(CheckedHosts, NormalisesSortsAndRefusesWildcardsAndOverflow) {
  // Case, outer blanks and the port 443 disappear in the normal form, so the first two entries
  // become one: three hosts in, two out.
  auto one = bouncer_scopes::checked_hosts({" API.example.com ", "api.example.com", "b.example.com:443"});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<std::string>{"api.example.com", "b.example.com"}));
  // One bad host fails the whole list, also when a good one stands before it.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"*.example.com"}, {""}, {"ok.example.com", "bad host"}}) {
    EXPECT_EQ(bouncer_scopes::checked_hosts(bad).error(), VaultErrorKind::InvalidInput) << bad.back();
  }
  std::vector<std::string> many;
  // h0 to h63 make exactly 64 distinct hosts, the largest list allowed; the next one tips it over.
  for (int i = 0; i < 64; ++i) many.push_back("h" + std::to_string(i) + ".example.com");
  EXPECT_TRUE(bouncer_scopes::checked_hosts(many));
  many.push_back("one-more.example.com");
  EXPECT_EQ(bouncer_scopes::checked_hosts(many).error(), VaultErrorKind::InvalidInput);
}

TEST(ConfirmationLists, HostOrderMatters) {
  const EvaluationConfirmation a{1, 2, Environment::Staging, RiskLevel::Low, {"a.example.com", "b.example.com"}};
  EvaluationConfirmation b = a;
  EXPECT_EQ(std::vector{a}, std::vector{b});
  // Comparing does no sorting of its own. To compare two lists as sets, both have to go through
  // checked_hosts first.
  b.hosts = {"b.example.com", "a.example.com"};
  EXPECT_NE(std::vector{a}, std::vector{b});
}

class ScopeRowsTest : public testing::SharedVaultTest {
 protected:
  void SetUp() override {
    // The last check of the test below counts the whole table, so earlier scopes have to go.
    exec(conn(), "DELETE FROM bouncer_scope");
    agent_ = vault().register_agent("claude")->agent.id;
    item_ = insert_item(conn(), "api_key", {{"token", "tok-value", true}});
    // kScopeQuery joins on the item's uuid. The item gets a known one, "u-" and its id, which
    // insert_scope repeats; if the two differed, read() would find no scope.
    exec(conn(), "UPDATE item SET uuid = 'u-" + std::to_string(item_) + "' WHERE id = " + std::to_string(item_));
  }
  // Takes the hosts as raw JSON text and bypasses checked_hosts, so a test can also store a list
  // that breaks the rules. The revision 1 has to match the item's, as the query joins on it. The
  // command binding is left out and reads back as absent.
  void insert_scope(std::string_view hosts) {
    exec(conn(),
         "INSERT INTO bouncer_scope (agent_id, item_id, item_uuid, project_key, project_label, action_kind, revision, "
         "hosts, answered_on) VALUES (" +
             std::to_string(agent_) + ", " + std::to_string(item_) + ", 'u-" + std::to_string(item_) +
             "', 'k', 'app', 'deploy', 1, '" + std::string(hosts) + "', 'this Mac')");
  }
  // The first row that fails to decode ends the read with its error. A query that cannot be
  // prepared throws instead, so it is not mistaken for the Storage error that the tests expect.
  Result<std::vector<bouncer_scopes::EvaluationScope>> read() {
    auto stmt = conn().prepare(std::string(bouncer_scopes::kScopeQuery) + " AND s.item_id = ?1 ORDER BY s.id DESC");
    if (!stmt) throw std::runtime_error("bad scope query");
    stmt->bind(1, item_);
    std::vector<bouncer_scopes::EvaluationScope> out;
    while (*stmt->step()) {
      auto raw = bouncer_scopes::scope_row(*stmt);
      if (!raw) return std::unexpected(raw.error());
      auto scope = bouncer_scopes::parse_scope(*raw);
      if (!scope) return std::unexpected(scope.error());
      out.push_back(std::move(*scope));
    }
    return out;
  }
  std::uint64_t agent_ = 0;
  std::int64_t item_ = 0;
};

TEST_F(ScopeRowsTest, ReadsLiveScopesAndRefusesUnsortedHosts) {
  insert_scope(R"(["a.example.com","b.example.com"])");
  auto scopes = read();
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 1u);
  EXPECT_EQ((*scopes)[0].action, ActionKind::Deploy);
  EXPECT_EQ((*scopes)[0].project, (ProjectRef{"k", "app"}));
  EXPECT_EQ((*scopes)[0].command_binding, std::nullopt);

  // Both hosts are valid and only their order is wrong, which is enough for Storage.
  exec(conn(), R"(UPDATE bouncer_scope SET hosts = '["b.example.com","a.example.com"]')");
  EXPECT_EQ(read().error(), VaultErrorKind::Storage);
  // A single host cannot be out of order, so here the star alone causes the error, and it arrives
  // as Storage rather than InvalidInput.
  exec(conn(), R"(UPDATE bouncer_scope SET hosts = '["*.example.com"]')");
  EXPECT_EQ(read().error(), VaultErrorKind::Storage);

  // A change of the item ends its scopes.
  exec(conn(), "UPDATE item SET title = 'renamed' WHERE id = " + std::to_string(item_));
  // Counts the table directly, without the joins of kScopeQuery: the row is really deleted, not
  // just filtered out.
  EXPECT_EQ(count(conn(), "bouncer_scope"), 0);
}

class ConfirmTest : public testing::SharedVaultTest {
 protected:
  void SetUp() override { item_ = insert_item(conn(), "api_key", {{"token", "tok-value", true}}); }
  // The revision 1 and the empty host list only fill the struct; confirm_classification reads
  // neither.
  Status confirm(Environment env, RiskLevel risk) {
    return bouncer_scopes::confirm_classification(conn(), {item_, 1, env, risk, {}});
  }
  // Both tables have these four columns, so the same helper shows the values of one and the
  // sources of the other.
  std::string row(std::string_view table) {
    return query_text(conn(), "SELECT environment || ',' || risk || ',' || scope || ',' || reversibility FROM " +
                                  std::string(table) + " WHERE item_id = " + std::to_string(item_));
  }
  // The condition is passed along with the table name, so only declaration events of this item are
  // counted.
  std::int64_t events() { return count(conn(), "item_event WHERE kind = 'declaration' AND item_id = " + std::to_string(item_)); }
  std::int64_t item_ = 0;
};

TEST_F(ConfirmTest, AFirstConfirmationCreatesACarefulDeclaration) {
  ASSERT_TRUE(confirm(Environment::Production, RiskLevel::High));
  EXPECT_EQ(row("declaration"), "production,high,admin,irreversible");
  EXPECT_EQ(row("declaration_source"), "owner,owner,default,default");
  EXPECT_EQ(query_text(conn(), "SELECT detail FROM item_event WHERE kind = 'declaration' AND item_id = " +
                                   std::to_string(item_)),
            "production, high risk, admin, irreversible");
  // The same values again write nothing.
  ASSERT_TRUE(confirm(Environment::Production, RiskLevel::High));
  // Two confirmations, one event: the second returned before its first write.
  EXPECT_EQ(events(), 1);
}

TEST_F(ConfirmTest, SignalledValuesBecomeTheOwnersAndOtherSourcesStay) {
  exec(conn(), "INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility, provider) VALUES (" +
                   std::to_string(item_) + ", 'app', 'staging', 'low', 'read-only', 'partial', 'stripe')");
  exec(conn(), "INSERT INTO declaration_source (item_id, environment, risk, scope, reversibility) VALUES (" +
                   std::to_string(item_) + ", 'signal', 'signal', 'usage', 'default')");
  // The values equal the stored ones, yet this writes, because their sources are "signal" and not
  // "owner". The sources "usage" and "default" are not part of the confirmation and stay.
  ASSERT_TRUE(confirm(Environment::Staging, RiskLevel::Low));
  EXPECT_EQ(row("declaration"), "staging,low,read-only,partial");
  EXPECT_EQ(row("declaration_source"), "owner,owner,usage,default");
  EXPECT_EQ(query_text(conn(), "SELECT detail FROM item_event WHERE kind = 'declaration' AND item_id = " +
                                   std::to_string(item_)),
            "staging, low risk, read-only, partial, provider stripe");
}

TEST_F(ConfirmTest, AnUnchangedDeclarationWithoutSourcesIsLeftAlone) {
  exec(conn(), "INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility, provider) VALUES (" +
                   std::to_string(item_) + ", 'app', 'local', 'low', 'read-write', 'reversible', '')");
  ASSERT_TRUE(confirm(Environment::Local, RiskLevel::Low));
  EXPECT_EQ(count(conn(), "declaration_source WHERE item_id = " + std::to_string(item_)), 0);
  // Now the environment changes from local to development, so a source row is created. Scope and
  // reversibility get "owner" there because the declaration already existed without sources.
  ASSERT_TRUE(confirm(Environment::Development, RiskLevel::Low));
  EXPECT_EQ(row("declaration_source"), "owner,owner,owner,owner");
  EXPECT_EQ(events(), 1);
}

TEST_F(ConfirmTest, DamagedStoredValuesFailTheConfirmation) {
  // "everything" does not parse as a scope, so read_declaration fails before anything is written,
  // which the event count of 0 confirms.
  exec(conn(), "INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility, provider) VALUES (" +
                   std::to_string(item_) + ", '', 'local', 'low', 'everything', 'reversible', '')");
  EXPECT_EQ(confirm(Environment::Production, RiskLevel::High).error(), VaultErrorKind::Storage);
  EXPECT_EQ(count(conn(), "item_event WHERE kind = 'declaration' AND item_id = " + std::to_string(item_)), 0);
  // Item id 0 is refused before any statement is prepared.
  EXPECT_EQ(bouncer_scopes::confirm_classification(conn(), {0, 1, Environment::Local, RiskLevel::Low, {}}).error(),
            VaultErrorKind::InvalidInput);
}

}  // namespace
}  // namespace tovrel::vault
