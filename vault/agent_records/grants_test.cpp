#include "vault/agent_records/grants.hpp"

#include <gtest/gtest.h>

#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/testing/agents_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using agents::ExecRule;
using agents::GrantPlace;
using testing::count;
using testing::exec;
using testing::insert_item;
using testing::query_int;
using testing::query_text;

class GrantsTest : public testing::SharedVaultTest {
 protected:
  std::int64_t agent(std::string_view name = "agent") {
    auto reg = vault().register_agent(name);
    if (!reg) throw std::runtime_error("register failed");
    return static_cast<std::int64_t>(reg->agent.id);
  }
  std::int64_t login() { return insert_item(conn(), "login", {{"password", "hunter2"}}); }
  std::int64_t events(std::int64_t item, std::string_view kind) {
    return count(conn(), "item_event WHERE item_id = " + std::to_string(item) + " AND kind = '" + std::string(kind) + "'");
  }
};

TEST_F(GrantsTest, OperationGrantIsRecordedOnlyWhenItChanges) {
  const auto a = agent("Codex");
  const auto item = login();
  ASSERT_TRUE(vault().set_grant(a, item, "send-mail", true));
  ASSERT_TRUE(vault().set_grant(a, item, "send-mail", true));
  EXPECT_EQ(count(conn(), "grant_rule WHERE item_id = " + std::to_string(item)), 1);
  EXPECT_EQ(events(item, "operation_allowed"), 1);
  EXPECT_EQ(query_text(conn(), "SELECT detail FROM item_event WHERE kind = 'operation_allowed' AND item_id = " +
                                   std::to_string(item)),
            "Codex \u00b7 send-mail");
  EXPECT_TRUE(*vault().has_grant(a, item, "send-mail"));
  EXPECT_FALSE(*vault().has_grant(a, item, "Send-mail"));
  ASSERT_TRUE(vault().set_grant(a, item, "send-mail", false));
  ASSERT_TRUE(vault().set_grant(a, item, "send-mail", false));
  EXPECT_EQ(events(item, "operation_removed"), 1);
}

TEST_F(GrantsTest, OperationNames) {
  const auto a = agent();
  const auto item = login();
  struct Case {
    std::string op;
    bool ok;
  };
  const Case cases[] = {{std::string(60, 'a') + "_-09", true}, {std::string(65, 'a'), false},
                        {"Read", false}, {"read all", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(vault().set_grant(a, item, c.op, true).has_value(), c.ok) << c.op;
}

TEST_F(GrantsTest, GrantChecksAgentAndItem) {
  const auto a = agent();
  const auto item = login();
  EXPECT_EQ(vault().set_grant(a, 987654, "read", true).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(vault().set_grant(987654, item, "read", true).error(), VaultErrorKind::NotFound);
  ASSERT_TRUE(vault().set_grant(a, item, "read", true));
  exec(conn(), "UPDATE agent SET revoked_at = 1 WHERE id = " + std::to_string(a));
  EXPECT_FALSE(*vault().has_grant(a, item, "read"));
  EXPECT_EQ(vault().set_grant(a, item, "write", true).error(), VaultErrorKind::InvalidInput);
  EXPECT_TRUE(vault().exec_grants_for_agent(a)->empty());
}

TEST_F(GrantsTest, ExecGrantForAnyFolderReplacesPlaceAndKeepsRule) {
  const auto a = agent("Claude");
  const auto item = login();
  const std::vector<std::uint64_t> items{static_cast<std::uint64_t>(item)};
  ASSERT_TRUE(vault().set_exec_grants_for_request(a, items, "  /Users/me/web  ", false, std::nullopt));
  auto grants = vault().exec_grants_for_agent(a);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ(grants->front().place, GrantPlace::project_dir("/Users/me/web"));
  EXPECT_FALSE(grants->front().allow);

  const ExecRule rule{{"  npm test "}, {}, std::nullopt, 3, ""};
  ASSERT_TRUE(vault().set_exec_rule(a, item, rule));
  ASSERT_TRUE(vault().set_exec_grants_for_request(a, items, std::nullopt, true, std::nullopt));
  grants = vault().exec_grants_for_agent(a);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ(grants->front().place, GrantPlace::any_folder());
  EXPECT_TRUE(grants->front().allow);
  EXPECT_EQ(grants->front().rule.allowed_prefixes, std::vector<std::string>{"npm test"});
  EXPECT_EQ(grants->front().rule.max_runs_per_hour, 3u);
  EXPECT_EQ(query_text(conn(), "SELECT project_dir FROM exec_grant WHERE item_id = " + std::to_string(item)), "");
  EXPECT_EQ(events(item, "access_given"), 2);
  EXPECT_EQ(query_text(conn(), "SELECT detail FROM item_event WHERE kind = 'access_given' AND item_id = " +
                                   std::to_string(item) + " ORDER BY id DESC LIMIT 1"),
            "Claude \u00b7 any folder");
  EXPECT_EQ(events(item, "rule_changed"), 1);

  ASSERT_TRUE(vault().remove_exec_grant(a, item));
  ASSERT_TRUE(vault().remove_exec_grant(a, item));
  EXPECT_EQ(events(item, "access_removed"), 1);
  EXPECT_EQ(vault().set_exec_rule(a, item, ExecRule{}).error(), VaultErrorKind::NotFound);
}

TEST_F(GrantsTest, ExecGrantRefusals) {
  const auto a = agent();
  const auto item = login();
  const auto unbound = insert_item(conn(), "custom", {{"x_41", "a", true}, {"x_42", "b", true}});
  const auto u = [](std::int64_t id) { return static_cast<std::uint64_t>(id); };
  std::vector<std::uint64_t> many;
  for (std::uint64_t i = 1; i <= 65; ++i) many.push_back(i);
  struct Case {
    const char* what;
    std::vector<std::uint64_t> items;
    std::optional<std::string_view> place;
    VaultErrorKind kind;
  };
  const Case cases[] = {
      {"empty list", {}, std::nullopt, VaultErrorKind::InvalidInput},
      {"65 items", many, std::nullopt, VaultErrorKind::InvalidInput},
      {"same item twice", {u(item), u(item)}, std::nullopt, VaultErrorKind::InvalidInput},
      {"relative folder", {u(item)}, "web", VaultErrorKind::InvalidInput},
      {"blank folder", {u(item)}, "   ", VaultErrorKind::InvalidInput},
      {"no usable binding", {u(item), u(unbound)}, std::nullopt, VaultErrorKind::InvalidInput},
      {"missing item", {987654}, std::nullopt, VaultErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    auto r = vault().set_exec_grants_for_request(a, c.items, c.place, true, std::nullopt);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.kind) << c.what;
  }
  // The refused list wrote nothing, not even for its first, usable item.
  EXPECT_EQ(count(conn(), "exec_grant WHERE agent_id = " + std::to_string(a)), 0);
}

TEST_F(GrantsTest, GrantingAnAccessRequestNeedsItOpen) {
  const auto a = agent();
  const auto item = login();
  const std::string ids = std::to_string(a) + ", " + std::to_string(item);
  exec(conn(), "INSERT INTO access_request (agent_id, item_id, reason, cwd, created_at, state) VALUES (" + ids +
                   ", 'r', '/', 1, 'denied')");
  const std::int64_t denied = conn().last_insert_rowid();
  exec(conn(), "INSERT INTO access_request (agent_id, item_id, reason, cwd, created_at, state) VALUES (" + ids +
                   ", 'r', '/', 1, 'open')");
  const std::int64_t open = conn().last_insert_rowid();
  const std::vector<std::uint64_t> items{static_cast<std::uint64_t>(item)};

  EXPECT_EQ(vault().set_exec_grants_for_request(a, items, std::nullopt, true, denied).error(), VaultErrorKind::Conflict);
  EXPECT_EQ(count(conn(), "exec_grant WHERE item_id = " + std::to_string(item)), 0);
  EXPECT_EQ(vault().set_exec_grants_for_request(a, {items[0], 987654}, std::nullopt, true, open).error(),
            VaultErrorKind::InvalidInput);
  ASSERT_TRUE(vault().set_exec_grants_for_request(a, items, std::nullopt, true, open));
  EXPECT_EQ(query_text(conn(), "SELECT state FROM access_request WHERE id = " + std::to_string(open)), "granted");
  EXPECT_EQ(query_text(conn(), "SELECT state FROM access_request WHERE id = " + std::to_string(denied)), "denied");
}

TEST_F(GrantsTest, StoredRulesAreChecked) {
  const auto a = agent();
  const auto item = login();
  ASSERT_TRUE(vault().set_exec_grants_for_request(a, {static_cast<std::uint64_t>(item)}, std::nullopt, true,
                                                  std::nullopt));
  EXPECT_EQ(query_text(conn(), "SELECT rule FROM exec_grant WHERE item_id = " + std::to_string(item)), "{}");
  exec(conn(), "UPDATE exec_grant SET rule = '{\"unknown\":1}' WHERE item_id = " + std::to_string(item));
  EXPECT_EQ(vault().exec_grants_for_agent(a).error(), VaultErrorKind::Storage);
  ExecRule zero;
  zero.max_runs_per_hour = 0;
  EXPECT_EQ(vault().set_exec_rule(a, item, zero).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().set_exec_rule(0, item, ExecRule{}).error(), VaultErrorKind::InvalidInput);
}

}  // namespace
}  // namespace tovrel::vault
