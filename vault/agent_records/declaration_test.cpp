/*
 * Checks declaration values on their own, then their storage through the vault. The first tests
 * need no database: they compare words, order and the history text. The fixture tests write with
 * set_declaration and read back with declaration, and use raw SQL on the fixture's connection to
 * reach what that interface does not offer, such as the provider column or a damaged word.
 */
#include "vault/agent_records/declaration.hpp"

#include <gtest/gtest.h>

#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/testing/agents_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::agents {
namespace {

TEST(Declaration, WordsParseExactlyAndKeepTheirOrder) {
  EXPECT_EQ(parse<Environment>("production"), Environment::Production);
  EXPECT_FALSE(parse<Environment>("Production"));
  EXPECT_FALSE(parse<Environment>(" local"));
  EXPECT_EQ(parse<Scope>("read-only"), Scope::ReadOnly);
  EXPECT_FALSE(parse<Scope>("read_only"));
  EXPECT_EQ(parse<RiskLevel>(as_str(RiskLevel::Medium)), RiskLevel::Medium);
  EXPECT_EQ(parse<Reversibility>(as_str(Reversibility::Irreversible)), Reversibility::Irreversible);
  EXPECT_LT(Environment::Staging, Environment::Production);
  // The display name is a different text from the stored word, here "ReadWrite" against
  // "read-write", and only the stored word parses.
  EXPECT_EQ(display_name(Scope::ReadWrite), "ReadWrite");
}

TEST(Declaration, HistoryDetail) {
  const Declaration d{"web", Environment::Production, RiskLevel::High, Scope::ReadWrite, Reversibility::Irreversible};
  EXPECT_EQ(d.history_detail(), "production, high risk, read-write, irreversible");
  EXPECT_EQ(d.history_detail(""), d.history_detail());
  EXPECT_EQ(d.history_detail("stripe"), "production, high risk, read-write, irreversible, provider stripe");
}

using testing::count;
using testing::exec;
using testing::insert_item;
using testing::query_text;

class DeclarationStoreTest : public testing::SharedVaultTest {};

TEST_F(DeclarationStoreTest, WriteTrimsKeepsProviderAndRecordsEachWrite) {
  const auto item = insert_item(conn(), "api_key", {{"token", "t"}});
  const std::string id = std::to_string(item);
  const Declaration d{"  web  ", Environment::Staging, RiskLevel::Medium, Scope::Admin, Reversibility::Partial};
  ASSERT_TRUE(vault().set_declaration(item, d));
  // Declaration has no provider member, so SQL sets the column. The second write of the same
  // values must leave it in place, which replacing the whole row would not do.
  exec(conn(), "UPDATE declaration SET provider = 'stripe' WHERE item_id = " + id);
  ASSERT_TRUE(vault().set_declaration(item, d));
  auto read = vault().declaration(item);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->project, "web");
  EXPECT_EQ((*read)->scope, Scope::Admin);
  EXPECT_EQ(query_text(conn(), "SELECT provider FROM declaration WHERE item_id = " + id), "stripe");
  // Two successful writes leave two history events, even though the second changed no declared
  // value.
  EXPECT_EQ(count(conn(), "item_event WHERE kind = 'declaration' AND item_id = " + id), 2);

  const std::string max(64, 'p');
  // The length limit is inclusive: 64 bytes pass and 65 fail. Trimming comes before the other
  // checks, so tabs around "web" are accepted while a tab inside the name is refused, and a
  // project of blanks alone counts as empty.
  const struct {
    std::string project;
    bool ok;
  } cases[] = {{max, true}, {max + "p", false}, {" \t ", false}, {"my\tweb", false}, {"\tweb\t", true}};
  for (const auto& c : cases) {
    Declaration changed = d;
    changed.project = c.project;
    EXPECT_EQ(vault().set_declaration(item, changed).has_value(), c.ok) << c.project;
  }
  // The last case was accepted, so its trimmed text has replaced the 64 letters stored by the
  // first.
  EXPECT_EQ((*vault().declaration(item))->project, "web");
  // An unknown item is an error for the writer, but the reader succeeds with an empty optional,
  // which is what the next line looks at.
  EXPECT_EQ(vault().set_declaration(987654, d).error(), VaultErrorKind::NotFound);
  EXPECT_FALSE(*vault().declaration(987654));
}

TEST_F(DeclarationStoreTest, StoredWordsMustParseAndArchivedItemsStillRead) {
  const auto item = insert_item(conn(), "api_key", {{"token", "t"}});
  const std::string id = std::to_string(item);
  exec(conn(), "INSERT INTO declaration (item_id, project, environment, risk, scope, reversibility) VALUES (" + id +
                   ", 'p', 'production', 'high', 'read-only', 'reversible')");
  // The archive row is added after the declaration, and the read below must still find the
  // declaration.
  exec(conn(), "INSERT INTO item_archive VALUES (" + id + ", 1)");
  EXPECT_EQ((*vault().declaration(item))->environment, Environment::Production);
  // "Production" is the display name, not the stored word. Such a row must fail the read with
  // Storage rather than fall back to a default such as Local.
  exec(conn(), "UPDATE declaration SET environment = 'Production' WHERE item_id = " + id);
  EXPECT_EQ(vault().declaration(item).error(), VaultErrorKind::Storage);
}

}  // namespace
}  // namespace tovrel::vault::agents
