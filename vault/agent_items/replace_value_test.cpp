/*
 * Drives replace_own_item_value on the vault fixture and checks what a replacement does to the
 * item and to its side records: size limits, which items count as the agent's own, the declaration
 * with its sources, and the kept previous value. Each test adds an agent, lets made_by store an
 * item on that agent's behalf, replaces the value, and then reads the tables by SQL. SQL also sets
 * up states directly, such as a weakened declaration or an aged timestamp.
 */
#include <gtest/gtest.h>

#include "vault/agent_items/agent_items.hpp"
#include "vault/detect/detected.hpp"
#include "vault/items_store/add.hpp"
#include "vault/items_store/items.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/testing/records_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::add_agent;
using testing::query_int;
using testing::query_text;

class ReplaceValueTest : public testing::SharedVaultTest {
 protected:
  // Stores one detected item with a single secret field and an origin that names the agent and the
  // tool, then returns its id. The first value is the same for each item, and a later test expects
  // to find it in previous_value. If the add fails, the expectation is recorded and 0 comes back,
  // so the failed result is never dereferenced.
  std::int64_t made_by(std::int64_t agent, add::OriginTool tool, std::string title) {
    detect::Detected d;
    d.title = std::move(title);
    d.kind = CredentialKind::ApiKey;
    d.fields.push_back(Field{"token", SecretValue("tok_first_value_abcdefghijk"), true});
    add::ItemOrigin origin;
    origin.agent_id = agent;
    origin.agent_name = "claude";
    origin.tool = tool;
    auto added = vault().add_detected_all(std::span(&d, 1), std::nullopt, origin);
    EXPECT_TRUE(added);
    return added ? added->front().id : 0;
  }
  // The columns text goes into the SELECT as it stands, so a caller can pass an expression such as
  // risk||scope and compare several columns as one string. A NULL in one of them makes the whole
  // joined result NULL in SQLite.
  std::string row_of(std::int64_t item, std::string_view columns, std::string_view table) {
    return query_text(conn(), "SELECT " + std::string(columns) + " FROM " + std::string(table) +
                                  " WHERE item_id = " + std::to_string(item));
  }
};

TEST_F(ReplaceValueTest, ValueLimitsAndOwnership) {
  const auto agent = add_agent(vault(), "claude");
  const auto own = made_by(agent, add::OriginTool::Capture, "Replace limits");
  const auto asked = made_by(agent, add::OriginTool::AskOwner, "Replace asked");
  // The limit is inclusive: 65,536 bytes are accepted, and one byte more is refused on the next
  // line.
  EXPECT_TRUE(vault().replace_own_item_value(agent, own, std::string(65'536, 'v')));
  EXPECT_EQ(vault().replace_own_item_value(agent, own, std::string(65'537, 'v')).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().replace_own_item_value(agent, own, "").error(), VaultErrorKind::InvalidInput);
  // The origin names this same agent, but an item made with the AskOwner tool does not count as
  // its own. The answer is NotFound, not InvalidInput.
  EXPECT_EQ(vault().replace_own_item_value(agent, asked, "new-value").error(), VaultErrorKind::NotFound);

  // An item whose only secret field holds passkey data.
  ASSERT_TRUE(conn().exec("INSERT INTO item (title, kind, notes, revision) VALUES ('Passkey only', 'custom', '', 1)"));
  // Read before the next statements, since their inserts would change the connection's last row
  // id.
  const auto passkey = conn().last_insert_rowid();
  // The origin row names the agent and the tool 'save', so that ownership is not what stops the
  // replacement below. The field is what gets tested.
  ASSERT_TRUE(conn().exec(("INSERT INTO item_field (item_id, position, name, value, secret) VALUES (" +
                           std::to_string(passkey) + ", 0, 'passkey_key', 'k', 1); INSERT INTO item_origin (item_id, "
                           "agent_id, agent_name, project_key, project_label, tool, created_at) VALUES (" +
                           std::to_string(passkey) + ", " + std::to_string(agent) + ", 'a', '', '', 'save', 0)")
                              .c_str()));
  EXPECT_EQ(vault().replace_own_item_value(agent, passkey, "new-value").error(), VaultErrorKind::InvalidInput);
}

TEST_F(ReplaceValueTest, UnknownValueMakesTheDeclarationMostCautious) {
  const auto agent = add_agent(vault(), "claude");
  const auto item = made_by(agent, add::OriginTool::Generate, "Replace declared");
  // Starts from the least cautious values and no source rows, so both the cautious values and the
  // sources found below must come from the replacement.
  ASSERT_TRUE(conn().exec(("INSERT OR REPLACE INTO declaration (item_id, project, environment, risk, scope, "
                           "reversibility) VALUES (" + std::to_string(item) +
                           ", 'shop', 'development', 'low', 'read-only', 'reversible'); DELETE FROM declaration_source "
                           "WHERE item_id = " + std::to_string(item))
                              .c_str()));
  auto replaced = vault().replace_own_item_value(agent, item, "brand-new-value-1");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->revision, 2);
  // The project 'shop' is kept, while the other four columns move to production, high, admin and
  // irreversible.
  EXPECT_EQ(row_of(item, "project||environment||risk||scope||reversibility", "declaration"),
            "shopproductionhighadminirreversible");
  EXPECT_EQ(row_of(item, "environment||risk||scope||reversibility", "declaration_source"),
            "defaultdefaultdefaultdefault");
  EXPECT_EQ(row_of(item, "previous_value || '|' || previous_field", "item_origin"), "tok_first_value_abcdefghijk|token");
  // One previous value is kept per item: the second replacement overwrites the first value with
  // brand-new-value-1.
  ASSERT_TRUE(vault().replace_own_item_value(agent, item, "brand-new-value-2"));
  EXPECT_EQ(row_of(item, "previous_value", "item_origin"), "brand-new-value-1");
}

TEST_F(ReplaceValueTest, ARecognisedValueTakesTheDetectedDeclaration) {
  const auto agent = add_agent(vault(), "claude");
  const auto item = made_by(agent, add::OriginTool::Generate, "Replace recognised");
  // Environment and scope differ from what the test expects later. Risk and reversibility already
  // match, so for those two only the new source rows show that the replacement set them.
  ASSERT_TRUE(conn().exec(("UPDATE declaration SET environment = 'local', risk = 'low', scope = 'read-only', "
                           "reversibility = 'reversible' WHERE item_id = " + std::to_string(item) +
                           "; DELETE FROM declaration_source WHERE item_id = " + std::to_string(item))
                              .c_str()));
  // A Stripe test secret key: development, low risk, admin scope, reversible.
  ASSERT_TRUE(vault().replace_own_item_value(agent, item, "sk_test_51Habcdefghijklmnopqrstuv"));
  EXPECT_EQ(row_of(item, "environment||','||risk||','||scope||','||reversibility", "declaration"),
            "development,low,admin,reversible");
  EXPECT_EQ(row_of(item, "environment||risk||scope||reversibility", "declaration_source"),
            "signalsignalsignalsignal");
}

TEST_F(ReplaceValueTest, PreviousValueGoesAtFirstAllowedUseOrAfterAWeek) {
  const auto agent = add_agent(vault(), "claude");
  const auto used = made_by(agent, add::OriginTool::Capture, "Replace used");
  const auto aged = made_by(agent, add::OriginTool::Capture, "Replace aged");
  ASSERT_TRUE(vault().replace_own_item_value(agent, used, "replacement-value-1"));
  ASSERT_TRUE(vault().replace_own_item_value(agent, aged, "replacement-value-2"));
  // Both previous values are fresh and neither item has been used, so nothing is due yet.
  EXPECT_EQ(vault().prune_previous_values(), 0);

  usage::NewItemUse use;
  use.item_id = used;
  use.agent_name = "claude";
  use.outcome = usage::UseOutcome::Denied;
  ASSERT_TRUE(vault().record_item_use(use));
  EXPECT_EQ(vault().prune_previous_values(), 0);  // only an allowed use ends it
  use.outcome = usage::UseOutcome::Allowed;
  ASSERT_TRUE(vault().record_item_use(use));
  // Moves the replacement time back by 604,800 seconds (7 × 86,400), which is one week, for the
  // item that has no recorded use.
  ASSERT_TRUE(conn().exec(("UPDATE item_origin SET previous_at = previous_at - 604800 WHERE item_id = " +
                           std::to_string(aged)).c_str()));
  // One value goes because of the allowed use, the other because of its age.
  EXPECT_EQ(vault().prune_previous_values(), 2);
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM item_origin WHERE previous_value IS NOT NULL AND item_id IN (" +
                                  std::to_string(used) + ", " + std::to_string(aged) + ")"),
            0);
}

}  // namespace
}  // namespace tovrel::vault
