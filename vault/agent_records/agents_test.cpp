/*
 * Drives agent registration, token lookup, rotation, revocation, listing, restore preparation and
 * item link removal, partly through Vault calls and partly through functions in agents that take a
 * connection. Raw SQL on the same connection sets up rows and odd states, such as old issue times
 * or an out-of-range setting, and then reads back what the calls left in the tables. The lifetime
 * test puts its setting back and the restore test clears old review marks first, so that leftover
 * rows don't change results. Locking is tested on a separate vault.
 */
#include "vault/agent_records/agents.hpp"

#include <gtest/gtest.h>

#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/testing/agents_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using testing::count;
using testing::exec;
using testing::insert_item;
using testing::query_int;

class AgentsTest : public testing::SharedVaultTest {};

// Follows one agent's token through its life: registered, presented, rotated, revoked. After each
// step the previous token text must have stopped working.
TEST_F(AgentsTest, TokenIdentifiesItsAgentUntilRotatedOrRevoked) {
  auto reg = vault().register_agent("  Claude Code on laptop \n");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->agent.name, "Claude Code on laptop");
  EXPECT_FALSE(reg->agent.revoked);
  // The expiry is computed from the issue time and a lifetime of 30 days: 30 * 86400 = 2592000
  // seconds later.
  EXPECT_EQ(reg->agent.token_expires_at, reg->agent.token_issued_at + 30 * 86400);
  const std::string token(reg->token.view());
  const auto id = static_cast<std::int64_t>(reg->agent.id);

  // White space around a presented token is ignored. The comparison covers the whole summary, so
  // lookup must report the same name, times and revoked flag as registration did.
  auto found = vault().identify_agent(" " + token + "\n");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, reg->agent);
  std::string upper = token;
  // The search starts behind the prefix because the prefix has letters of a to f itself, and
  // changing one of those would test the prefix instead of the digits. The assertion below stops
  // the test if the digits hold no letter, before npos could be used as an index.
  const std::size_t letter = upper.find_first_of("abcdef", agents::kTokenPrefix.size());
  ASSERT_NE(letter, std::string::npos);
  upper[letter] = static_cast<char>(upper[letter] - 'a' + 'A');
  EXPECT_EQ(vault().identify_agent(upper).error(), VaultErrorKind::NotFound);
  // Only the bytes are stored, never the text.
  EXPECT_EQ(query_int(conn(), "SELECT length(token) FROM agent WHERE id = " + std::to_string(id)), 32);

  // Rotation keeps the agent and replaces its token, so the old text is unknown at once and there
  // is no period in which both work.
  auto rotated = vault().rotate_agent_token(id);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(vault().identify_agent(token).error(), VaultErrorKind::NotFound);
  ASSERT_TRUE(vault().identify_agent(rotated->view()));

  // A revoked agent's token gives the same NotFound as a token nobody has. Rotation by id does
  // tell the difference and answers InvalidInput.
  ASSERT_TRUE(vault().revoke_agent(id));
  EXPECT_EQ(vault().identify_agent(rotated->view()).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(vault().rotate_agent_token(id).error(), VaultErrorKind::InvalidInput);
}

// The name limit counts bytes, not characters. The accented letter takes two bytes in UTF-8, so 32
// of them fill the 64 bytes exactly and one more letter makes 65.
TEST_F(AgentsTest, NameRules) {
  struct Case {
    std::string name;
    bool ok;
  };
  std::string multibyte;
  for (int i = 0; i < 32; ++i) multibyte += "\u00e9";  // 64 bytes
  // Names are trimmed before they are judged, so blanks alone count as empty. U+0085 is both white
  // space and a control character: at the ends it is trimmed away and leaves "a", in the middle it
  // is refused like the tab.
  const Case cases[] = {
      {multibyte, true}, {multibyte + "a", false}, {"a\tb", false}, {"   ", false}, {"", false}, {"a\u0085b", false}, {"\u0085a\u0085", true},
  };
  for (const Case& c : cases) {
    auto r = vault().register_agent(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), VaultErrorKind::InvalidInput) << c.name;
    }
  }
}

// A second revocation succeeds without changing the recorded time. The rows inserted here cover
// the different ways an agent can be allowed something: a grant, an exec grant, the see_all flag
// and a remembered pattern.
TEST_F(AgentsTest, RevokingTwiceKeepsTheFirstTimeAndDropsWhatLetsTheAgentAct) {
  auto reg = vault().register_agent("revoked twice");
  ASSERT_TRUE(reg);
  const auto id = static_cast<std::int64_t>(reg->agent.id);
  const std::int64_t item = insert_item(conn(), "login", {{"password", "pw"}});
  const std::string agent = std::to_string(id);
  exec(conn(), "INSERT INTO grant_rule VALUES (" + agent + ", " + std::to_string(item) + ", 'read', 1)");
  exec(conn(), "INSERT INTO exec_grant (agent_id, item_id, project_dir, mode, created_at) VALUES (" + agent + ", " +
                   std::to_string(item) + ", '', 'allow', 1)");
  exec(conn(), "UPDATE agent SET see_all = 1 WHERE id = " + agent);
  exec(conn(), "INSERT INTO remembered_pattern (agent_id, project_dir, items, policy, cwd_rel, template, display, "
               "approvals, blocked, created_at, last_used_at, uses) VALUES (" + agent +
                   ", '/p', '[]', 'x', '', 't', 'd', 1, 0, 1, 1, 1)");

  ASSERT_TRUE(vault().revoke_agent(id));
  // The time is set to 5 because two revocations within the same second would store equal times,
  // and a rewritten value would go unnoticed.
  exec(conn(), "UPDATE agent SET revoked_at = 5 WHERE id = " + agent);
  ASSERT_TRUE(vault().revoke_agent(id));
  EXPECT_EQ(query_int(conn(), "SELECT revoked_at FROM agent WHERE id = " + agent), 5);
  EXPECT_EQ(count(conn(), "grant_rule WHERE agent_id = " + agent), 0);
  EXPECT_EQ(count(conn(), "exec_grant WHERE agent_id = " + agent), 0);
  EXPECT_EQ(count(conn(), "remembered_pattern WHERE agent_id = " + agent), 0);
  EXPECT_EQ(query_int(conn(), "SELECT see_all FROM agent WHERE id = " + agent), 0);

  // Zero is refused as an argument, while a well-formed id without a row is NotFound.
  EXPECT_EQ(vault().revoke_agent(0).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().revoke_agent(987654).error(), VaultErrorKind::NotFound);
}

// The row is written by SQL with kind 'cloud'. The issue time still being 1 at the end shows that
// the refused rotation wrote nothing.
TEST_F(AgentsTest, CloudAgentsAreNeverIdentifiedOrRotated) {
  exec(conn(), "INSERT INTO agent (name, token, created_at, token_issued_at, kind) "
               "VALUES ('node agent', zeroblob(32), 1, 1, 'cloud')");
  const std::int64_t id = conn().last_insert_rowid();
  EXPECT_EQ(vault().rotate_agent_token(id).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().identify_agent("tovrel_agt_" + std::string(64, '0')).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(query_int(conn(), "SELECT token_issued_at FROM agent WHERE id = " + std::to_string(id)), 1);
}

// Expiry is derived from the setting on each read, so changing the setting moves existing agents
// too, without an update of their rows.
TEST_F(AgentsTest, LifetimeSettingMovesEveryExpiryAndOutOfRangeIsDamage) {
  ASSERT_TRUE(vault().register_agent("first"));
  exec(conn(), "UPDATE vault_meta SET token_lifetime_days = 1 WHERE id = 1");
  auto listed = vault().list_agents();
  ASSERT_TRUE(listed);
  ASSERT_FALSE(listed->empty());
  for (const auto& a : *listed) EXPECT_EQ(a.token_expires_at, a.token_issued_at + 86400) << a.name;

  // 0 and 366 lie just outside the range of 1 to 365 days. The error is Storage and not
  // InvalidInput because the bad value comes from the database, not from the caller. It is
  // reported even for a token that belongs to no agent.
  for (const int days : {0, 366}) {
    exec(conn(), "UPDATE vault_meta SET token_lifetime_days = " + std::to_string(days) + " WHERE id = 1");
    EXPECT_EQ(vault().list_agents().error(), VaultErrorKind::Storage);
    EXPECT_EQ(vault().register_agent("x").error(), VaultErrorKind::Storage);
    EXPECT_EQ(vault().identify_agent("tovrel_agt_" + std::string(64, 'a')).error(), VaultErrorKind::Storage);
  }
  // Left at 366, the setting would make later registrations on this vault fail with Storage.
  exec(conn(), "UPDATE vault_meta SET token_lifetime_days = 30 WHERE id = 1");
}

// Lookup does not judge expiry: it returns the agent with an expiry in the past, here 1000 +
// 2592000 = 2593000, and the caller has to compare it with the clock.
TEST_F(AgentsTest, ExpiredTokenStillIdentifiesWithItsPastExpiry) {
  auto reg = vault().register_agent("old");
  ASSERT_TRUE(reg);
  exec(conn(), "UPDATE agent SET token_issued_at = 1000 WHERE id = " + std::to_string(reg->agent.id));
  auto found = vault().identify_agent(reg->token.view());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->token_expires_at, 1000u + 30 * 86400);
}

// Of the three items one has an exec grant, one a declaration and one neither. The first two must
// be marked for review and the third must not.
TEST_F(AgentsTest, RestorePreparationRevokesAllAndMarksItemsForReview) {
  // The list of marked items is compared as a whole further down, so marks from earlier use of the
  // vault have to go first.
  exec(conn(), "DELETE FROM restore_review");
  auto reg = vault().register_agent("before restore");
  ASSERT_TRUE(reg);
  const std::string agent = std::to_string(reg->agent.id);
  const std::int64_t granted = insert_item(conn(), "login", {{"password", "a"}});
  const std::int64_t declared = insert_item(conn(), "login", {{"password", "b"}});
  const std::int64_t plain = insert_item(conn(), "login", {{"password", "c"}});
  exec(conn(), "INSERT INTO exec_grant (agent_id, item_id, project_dir, mode, created_at) VALUES (" + agent + ", " +
                   std::to_string(granted) + ", '', 'ask', 1)");
  exec(conn(), "INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility) VALUES (" +
                   std::to_string(declared) + ", 'p', 'local', 'low', 'admin', 'partial')");

  ASSERT_TRUE(agents::prepare_restored(conn()));
  auto listed = vault().list_agents();
  ASSERT_TRUE(listed);
  for (const auto& a : *listed) EXPECT_TRUE(a.revoked) << a.name;
  auto review = vault().items_needing_review();
  ASSERT_TRUE(review);
  EXPECT_EQ(*review, (std::vector<std::uint64_t>{static_cast<std::uint64_t>(granted), static_cast<std::uint64_t>(declared)}));
  // The grant that caused a review mark is itself deleted by the same call, so the preparation
  // must read the grants before it drops them.
  EXPECT_EQ(count(conn(), "exec_grant"), 0);
  EXPECT_EQ(count(conn(), "item_event WHERE kind = 'restored' AND item_id = " + std::to_string(plain)), 1);
  EXPECT_FALSE(*vault().needs_review(plain));

  // Confirming again succeeds but adds no second history event, as the count of 1 below shows.
  ASSERT_TRUE(vault().confirm_review(granted));
  ASSERT_TRUE(vault().confirm_review(granted));
  EXPECT_FALSE(*vault().needs_review(granted));
  EXPECT_EQ(count(conn(), "item_event WHERE kind = 'review_confirmed' AND item_id = " + std::to_string(granted)), 1);
  EXPECT_EQ(vault().confirm_review(987654).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(vault().confirm_review(0).error(), VaultErrorKind::InvalidInput);
}

// Pattern t1 names both items and is blocked, t2 names only the other one. Deleting the first item
// must remove t1 although it also names an item that stays, which leaves one pattern.
TEST_F(AgentsTest, ItemLinksGoWithTheItem) {
  auto reg = vault().register_agent("links");
  ASSERT_TRUE(reg);
  const std::string agent = std::to_string(reg->agent.id);
  const std::int64_t item = insert_item(conn(), "login", {{"password", "a"}});
  const std::int64_t other = insert_item(conn(), "login", {{"password", "b"}});
  const std::string id = std::to_string(item);
  exec(conn(), "INSERT INTO grant_rule VALUES (" + agent + ", " + id + ", 'read', 1)");
  exec(conn(), "INSERT INTO env_binding (item_id, env_name, field) VALUES (" + id + ", '', 'password')");
  exec(conn(), "INSERT INTO remembered_pattern (agent_id, project_dir, items, policy, cwd_rel, template, display, "
               "approvals, blocked, created_at, last_used_at, uses) VALUES (" + agent + ", '/p', '[" + id + "," +
                   std::to_string(other) + "]', 'x', '', 't1', 'd', 1, 1, 1, 1, 1), (" + agent + ", '/p', '[" +
                   std::to_string(other) + "]', 'x', '', 't2', 'd', 1, 0, 1, 1, 1)");
  ASSERT_TRUE(agents::delete_item_links(conn(), item));
  EXPECT_EQ(count(conn(), "grant_rule WHERE item_id = " + id), 0);
  EXPECT_EQ(count(conn(), "env_binding WHERE item_id = " + id), 0);
  EXPECT_EQ(count(conn(), "remembered_pattern WHERE agent_id = " + agent), 1);

  // An item list that can't be parsed might name the deleted item, so the call fails instead of
  // passing over the row.
  exec(conn(), "INSERT INTO remembered_pattern (agent_id, project_dir, items, policy, cwd_rel, template, display, "
               "approvals, blocked, created_at, last_used_at, uses) VALUES (" + agent +
                   ", '/p', 'not json', 'x', '', 't3', 'd', 1, 0, 1, 1, 1)");
  EXPECT_EQ(agents::delete_item_links(conn(), other).error(), VaultErrorKind::Storage);
}

TEST(FormatUtc, CivilDates) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  // The cases cover the leap day of 2000, which the 400-year rule keeps, the end of February in
  // 2100, which has no leap day, and the first second with a five-digit year.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {951868800, "2000-03-01 00:00:00 UTC"},
      {4107542399, "2100-02-28 23:59:59 UTC"},
      {253402300800, "10000-01-01 00:00:00 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::format_utc(c.seconds), c.text) << c.seconds;
}

// Uses a vault of its own, since the locked state would break other tests. The arguments in the
// Locked cases are well formed, so the error can come only from the missing connection.
TEST(AgentsLocked, EveryOperationNeedsTheConnection) {
  testing::TestVault tv;
  auto reg = tv.vault().register_agent("soon locked");
  ASSERT_TRUE(reg);
  ASSERT_TRUE(tv.vault().lock());
  Vault& v = tv.vault();
  EXPECT_EQ(v.register_agent("a").error(), VaultErrorKind::Locked);
  EXPECT_EQ(v.identify_agent(reg->token.view()).error(), VaultErrorKind::Locked);
  EXPECT_EQ(v.rotate_agent_token(1).error(), VaultErrorKind::Locked);
  EXPECT_EQ(v.revoke_agent(1).error(), VaultErrorKind::Locked);
  EXPECT_EQ(v.list_agents().error(), VaultErrorKind::Locked);
  EXPECT_EQ(v.items_needing_review().error(), VaultErrorKind::Locked);
  // Argument checks come first.
  EXPECT_EQ(v.revoke_agent(0).error(), VaultErrorKind::InvalidInput);
  // Text without the form of a token is turned down before the connection is asked for, with the
  // same error as an unknown token.
  EXPECT_EQ(v.identify_agent("nope").error(), VaultErrorKind::NotFound);
}

}  // namespace
}  // namespace tovrel::vault
