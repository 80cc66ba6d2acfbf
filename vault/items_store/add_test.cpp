#include "vault/items_store/add.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/agent_records/short_lived.hpp"
#include "vault/agent_records/short_lived_settings.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/detect/detect.hpp"
#include "vault/detect/detected.hpp"
#include "vault/items_store/folders.hpp"
#include "vault/items_store/items.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::query_int;
using testing::query_text;

using testing::field;

constexpr std::string_view kToken = "k8Jf2mQp9xLr4vTz7bWn3cYd6hGs1aEu";

detect::Detected api_key(std::string title, std::string_view token = kToken) {
  detect::Detected d;
  d.title = std::move(title);
  d.kind = CredentialKind::ApiKey;
  d.fields.push_back(field("token", token, true));
  return d;
}

std::vector<detect::Detected> batch(detect::Detected d) {
  std::vector<detect::Detected> out;
  out.push_back(std::move(d));
  return out;
}

class AddDetectedTest : public testing::SharedVaultTest {
 protected:
  Result<std::vector<ItemSummary>> add(std::vector<detect::Detected> all, std::optional<std::string_view> folder = {},
                                       const std::optional<add::ItemOrigin>& origin = {}) {
    return vault().add_detected_all(all, folder, origin);
  }
  std::vector<std::pair<std::string, std::string>> events(std::int64_t id) {
    auto st = conn().prepare("SELECT kind, detail FROM item_event WHERE item_id = ?1 ORDER BY id");
    st->bind(1, id);
    std::vector<std::pair<std::string, std::string>> out;
    while (*st->step()) out.emplace_back(st->column_text(0), st->column_text(1));
    return out;
  }
  std::string binding(std::int64_t id, const char* column) {
    return query_text(conn(), std::string("SELECT IFNULL(") + column + ", 'NULL') FROM env_binding WHERE item_id = " +
                                  std::to_string(id));
  }
};

TEST_F(AddDetectedTest, TakenTitlesGetTheNextFreeNumber) {
  ASSERT_TRUE(add(batch(api_key("mail"))));
  auto second = add(batch(api_key("Mail")));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->front().title, "Mail 2");
  EXPECT_EQ(add(batch(api_key(" MAIL ")))->front().title, "MAIL 3");

  std::vector<detect::Detected> twins;
  twins.push_back(api_key("Twin title"));
  twins.push_back(api_key("Twin title"));
  auto both = add(std::move(twins));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->at(0).title, "Twin title");
  EXPECT_EQ(both->at(1).title, "Twin title 2");
}

TEST(FreeTitle, LongTitlesAreCutToFitTheSuffix) {
  const std::string long_title(128, 'x');
  EXPECT_EQ(add::free_title(long_title, {long_title}), std::string(126, 'x') + " 2");
  // A cut that ends in white space is trimmed; one inside a character goes back before it.
  const std::string spaced = std::string(125, 'a') + " bb";
  EXPECT_EQ(add::free_title(spaced, {spaced}), std::string(125, 'a') + " 2");
  const std::string wide = std::string(125, 'c') + "\xc3\xa4" + "d";
  EXPECT_EQ(add::free_title(wide, {text::to_lower(wide)}), std::string(125, 'c') + " 2");
}

TEST_F(AddDetectedTest, ABadCredentialFailsTheWholeBatch) {
  const std::int64_t before = query_int(conn(), "SELECT COUNT(*) FROM item");
  std::vector<detect::Detected> all;
  all.push_back(api_key("Fine first"));
  detect::Detected no_secret;
  no_secret.title = "Hosts without secret";
  no_secret.kind = CredentialKind::Custom;
  no_secret.hosts = {"api.example.com"};
  no_secret.fields.push_back(field("host", "api.example.com", false));
  all.push_back(std::move(no_secret));
  EXPECT_EQ(add(std::move(all)).error(), VaultErrorKind::InvalidInput);

  detect::Detected many = api_key("Too many hosts");
  for (int i = 0; i < 17; ++i) many.hosts.push_back("h" + std::to_string(i) + ".example.com");
  EXPECT_EQ(add(batch(std::move(many))).error(), VaultErrorKind::InvalidInput);

  // The origin is checked after the item rows were written; the rollback removes them.
  add::ItemOrigin bad{"claude", "/work/shop", "Shop", 0, add::OriginTool::Capture};
  EXPECT_EQ(add(batch(api_key("Bad origin")), std::nullopt, bad).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM item"), before);
}

TEST_F(AddDetectedTest, BindingWithPlaceholderHostsAndAFolder) {
  auto folder = vault().create_folder(std::nullopt, "Detected");
  ASSERT_TRUE(folder);
  detect::Detected d = api_key("Stripe key");
  d.variable = "STRIPE_KEY_ADD_TEST";
  d.hosts = {"api.example.com", "api.example.com:443", "api.example.com:8443"};
  d.environment = agents::Environment::Production;
  d.sources.environment = policy::DeclarationSource::Signal;
  auto added = add(batch(std::move(d)), folder->uuid);
  ASSERT_TRUE(added);
  const std::int64_t id = added->front().id;
  EXPECT_EQ(binding(id, "env_name"), "STRIPE_KEY_ADD_TEST");
  EXPECT_EQ(binding(id, "field"), "token");
  EXPECT_EQ(binding(id, "placeholder_hosts"), "api.example.com\napi.example.com:8443");
  auto ev = events(id);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].first, "created");
  EXPECT_EQ(ev[1], std::make_pair(std::string("variable"),
                                  std::string("STRIPE_KEY_ADD_TEST, placeholder for api.example.com, api.example.com:8443")));
  EXPECT_EQ(ev[2].first, "declaration");
  EXPECT_EQ(ev[3], std::make_pair(std::string("moved"), std::string("Detected")));
  EXPECT_EQ(query_text(conn(), "SELECT environment || ',' || risk FROM declaration_source WHERE item_id = " +
                                   std::to_string(id)),
            "signal,default");

  // The same variable name for another item is left empty and reads "Automatic"; a value
  // too short for a placeholder is delivered itself.
  detect::Detected again = api_key("Second key", "short-token");
  again.variable = "STRIPE_KEY_ADD_TEST";
  again.hosts = {"api.example.com"};
  auto second = add(batch(std::move(again)));
  ASSERT_TRUE(second);
  const std::int64_t id2 = second->front().id;
  EXPECT_EQ(binding(id2, "env_name"), "");
  EXPECT_EQ(binding(id2, "placeholder_hosts"), "NULL");
  EXPECT_EQ(events(id2)[1], std::make_pair(std::string("variable"), std::string("Automatic")));
}

TEST_F(AddDetectedTest, OneTimeCodeSeedsGetNoBinding) {
  detect::Detected d;
  d.title = "Authenticator";
  d.kind = CredentialKind::Custom;
  d.variable_field = "seed";
  d.fields.push_back(field("seed", "otpauth://totp/Example:ada?secret=JBSWY3DPEHPK3PXP", true));
  auto added = add(batch(std::move(d)));
  ASSERT_TRUE(added);
  const std::int64_t id = added->front().id;
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM env_binding WHERE item_id = " + std::to_string(id)), 0);
  auto ev = events(id);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].first, "declaration");
}

TEST_F(AddDetectedTest, ShortLivedSettingStartsSwitchedOff) {
  detect::Detected d;
  d.title = "AWS deploy user";
  d.kind = CredentialKind::Custom;
  d.short_lived = short_lived::ShortLivedKind::AwsSts;
  d.fields.push_back(field("access_key_id", "AKIAIOSFODNN7EXAMPLE", false));
  d.fields.push_back(field("secret_access_key", "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY12", true));
  auto added = add(batch(std::move(d)));
  ASSERT_TRUE(added);
  const std::string where = " FROM short_lived WHERE item_id = " + std::to_string(added->front().id);
  EXPECT_EQ(query_int(conn(), "SELECT enabled" + where), 0);
  EXPECT_EQ(query_int(conn(), "SELECT created_at = updated_at" + where), 1);
  EXPECT_EQ(query_text(conn(), "SELECT kind" + where), "aws_sts");
}

// A credential with every kind of row that an add writes leaves none behind when deleted:
// no table with an item_id column keeps a row for it.
TEST_F(AddDetectedTest, DeletingARichItemLeavesNoRowInAnyItemTable) {
  auto folder = vault().create_folder(std::nullopt, "Rich items");
  ASSERT_TRUE(folder);
  detect::Detected d;
  d.title = "Rich AWS user";
  d.kind = CredentialKind::Custom;
  d.variable = "RICH_AWS_SECRET";
  d.variable_field = "secret_access_key";
  d.hosts = {"sts.amazonaws.com"};
  d.short_lived = short_lived::ShortLivedKind::AwsSts;
  d.fields.push_back(field("access_key_id", "AKIAIOSFODNN7EXAMPLF", false));
  d.fields.push_back(field("secret_access_key", "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY13", true));
  add::ItemOrigin origin{"claude", "/work/rich", "Rich", 5, add::OriginTool::Save};
  auto added = add(batch(std::move(d)), folder->uuid, origin);
  ASSERT_TRUE(added);
  const std::int64_t id = added->front().id;
  ASSERT_TRUE(vault().set_archived(id, true));

  auto tables = conn().prepare(
      "SELECT m.name FROM sqlite_master m, pragma_table_info(m.name) c WHERE m.type = 'table' AND c.name = 'item_id'");
  ASSERT_TRUE(tables);
  std::vector<std::string> names;
  while (*tables->step()) names.push_back(tables->column_text(0));
  ASSERT_GT(names.size(), 20u);
  auto rows_of = [&](const std::string& table) {
    return query_int(conn(), "SELECT COUNT(*) FROM " + table + " WHERE item_id = " + std::to_string(id));
  };
  // Events: created, variable, declaration, moved, archived.
  const std::vector<std::pair<std::string, std::int64_t>> written = {
      {"env_binding", 1}, {"declaration", 1}, {"declaration_source", 1}, {"short_lived", 1}, {"item_origin", 1},
      {"item_folder", 1}, {"item_archive", 1}, {"item_event", 5},        {"item_field", 2}};
  for (const auto& [table, count] : written) EXPECT_EQ(rows_of(table), count) << table;
  ASSERT_TRUE(vault().delete_item(id, 1));
  for (const std::string& table : names) EXPECT_EQ(rows_of(table), 0) << table;
}

TEST_F(AddDetectedTest, OriginIsRecordedWithItsDetail) {
  add::ItemOrigin asked{"claude", "/work/app", "", 3, add::OriginTool::AskOwner};
  auto added = add(batch(api_key("Asked for")), std::nullopt, asked);
  ASSERT_TRUE(added);
  const std::int64_t id = added->front().id;
  EXPECT_EQ(events(id)[0].second, "Saved by the owner for claude (asked by the agent).");
  EXPECT_EQ(query_text(conn(), "SELECT tool FROM item_origin WHERE item_id = " + std::to_string(id)), "ask_owner");
  add::ItemOrigin captured{"claude", "/work/shop", "Shop", 3, add::OriginTool::Capture};
  EXPECT_EQ(captured.history_detail(), "Added by claude in Shop (capture).");
}

TEST_F(AddDetectedTest, UnknownProviderIsRefused) {
  detect::Detected d = api_key("Unknown provider");
  d.provider = "no-such-provider";
  EXPECT_EQ(add(batch(std::move(d))).error(), VaultErrorKind::InvalidInput);
}

TEST(Placeholder, NeedsSixtyFourBitsOfBody) {
  EXPECT_TRUE(add::placeholder_possible(std::string(20, '7')));
  EXPECT_FALSE(add::placeholder_possible(std::string(19, '7')));
  EXPECT_TRUE(add::placeholder_possible("0123456789abcdef"));
  EXPECT_FALSE(add::placeholder_possible("0123-4567-89ab-cde"));
  EXPECT_TRUE(add::placeholder_possible("Xk9-mQ2pL7vRt"));
  EXPECT_FALSE(add::placeholder_possible("short-token"));
}

// A pasted dotenv file goes through detection and is stored whole: every record that
// detection makes is one the add path accepts.
TEST_F(AddDetectedTest, APastedDotenvFileIsAddedWhole) {
  const std::string paste =
      "AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n"
      "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"
      "ORDERS_DATABASE_URL=postgres://app:pw-0123@db.example.com/orders\n"
      "STRIPE_SECRET_KEY=sk_test_51Habcdefghijklmnopqrstuv\n"
      "SHOP_TOTP=otpauth://totp/Shop:bob?secret=JBSWY3DPEHPK3PXP\n";
  std::vector<detect::Detected> found = detect::detect(paste);
  ASSERT_EQ(found.size(), 4u);
  auto added = add(std::move(found));
  ASSERT_TRUE(added) << added.error().to_string();
  ASSERT_EQ(added->size(), 4u);
  const auto& items = *added;
  EXPECT_EQ(binding(items[0].id, "env_name || ':' || field"), "AWS_SECRET_ACCESS_KEY:secret_access_key");
  EXPECT_EQ(query_text(conn(), "SELECT kind FROM short_lived WHERE item_id = " + std::to_string(items[0].id)),
            "aws_sts");
  EXPECT_EQ(items[1].kind, CredentialKind::Database);
  EXPECT_EQ(binding(items[1].id, "env_name || ':' || field"), "ORDERS_DATABASE_URL:url");
  EXPECT_EQ(binding(items[2].id, "env_name || ':' || field"), "STRIPE_SECRET_KEY:token");
  EXPECT_EQ(query_text(conn(), "SELECT environment || ',' || provider FROM declaration WHERE item_id = " +
                                   std::to_string(items[2].id)),
            "development,stripe");
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM env_binding WHERE item_id = " + std::to_string(items[3].id)), 0);
  EXPECT_EQ(items[3].title, "Shop (bob)");
}

}  // namespace
}  // namespace tovrel::vault
