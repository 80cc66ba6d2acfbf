/*
 * Checks the rules that decide which variable, field and delivery a process gets for an item. The
 * first tests call the pure checks on names, hosts and history text directly, with tables of
 * accepted and refused input. The fixture tests then insert items into the vault's database, set
 * or clear bindings and destinations through the vault, and look at the outcome with
 * process_binding_in or by querying the tables. Keeping those two views apart matters, because a
 * binding can stay stored while a process gets nothing for it.
 */
#include "vault/agent_records/bindings.hpp"

#include <gtest/gtest.h>

#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/testing/agents_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::agents {
namespace {

// The 64 and 65 byte names sit on either side of the length limit. PATH, LD_PRELOAD and
// TOVREL_ITEM_7 are well formed and fail only because they are reserved. The empty name is refused
// here as well, although process_env_name takes an empty stored name to mean the default.
TEST(EnvName, AcceptedAndRefusedNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"MY_TOKEN_2", true}, {"_X", true},          {std::string(64, 'A'), true},
      {"2X", false},        {"My_TOKEN", false},   {"PATH", false},
      {"https_proxy", false}, {"LD_PRELOAD", false}, {"DYLD_X", false},
      {"__CFX", false},     {"TOVREL_ITEM_7", false}, {std::string(65, 'A'), false},
      {"", false},          {" A", false},         {"A-B", false},
  };
  for (const Case& c : cases) EXPECT_EQ(checked_env_name(c.name).has_value(), c.ok) << c.name;
  EXPECT_EQ(process_env_name(42, ""), "TOVREL_ITEM_42");
  EXPECT_EQ(process_env_name(42, "MINE"), "MINE");
}

TEST(PlaceholderHost, ParsesHostAndPort) {
  struct Case {
    const char* text;
    std::optional<PlaceholderHost> want;
  };
  // Host names are strict but the port is read leniently: outer spaces, a leading plus and leading
  // zeros are accepted, so ":0443" gives 443. The port must still lie between 1 and 65535, and a
  // colon with no digits after it is refused instead of falling back to 443.
  const Case cases[] = {
      {"api.example.com", PlaceholderHost{"api.example.com", 443}},
      {" api.example.com:8443 ", PlaceholderHost{"api.example.com", 8443}},
      {"api.example.com:+8443", PlaceholderHost{"api.example.com", 8443}},
      {"api.example.com:0443", PlaceholderHost{"api.example.com", 443}},
      {"api.example.com:65535", PlaceholderHost{"api.example.com", 65535}},
      {"API.example.com", std::nullopt},
      {"api.example.com:0", std::nullopt},
      {"api.example.com:", std::nullopt},
      {"api.example.com:+", std::nullopt},
      {"api.example.com:65536", std::nullopt},
      {".example.com", std::nullopt},
      {"example.com.", std::nullopt},
      {"-a.com", std::nullopt},
      {"a..b", std::nullopt},
      {"*.example.com", std::nullopt},
      {"[::1]:443", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_placeholder_host(c.text), c.want) << c.text;
}

TEST(PlaceholderHost, ListIsCanonicalDistinctAndBounded) {
  // Five texts become four entries. The second repeats the first, because port 443 is the default
  // and is dropped from the canonical form, which also turns "b.example.com:0443" into
  // "b.example.com". Entries that differ only in port stay separate.
  auto stored = checked_placeholder_hosts({"api.example.com", "api.example.com:443", "b.example.com:0443",
                                           "b.example.com:8443", "api.example.com:+8443"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "api.example.com\nb.example.com\nb.example.com:8443\napi.example.com:8443");
  EXPECT_TRUE(checked_placeholder_hosts(std::vector<std::string>(16, "a.com")));
  // The limit of 16 counts the entries as given, before duplicates are merged: 17 copies of one
  // host are refused although only one would be stored.
  EXPECT_EQ(checked_placeholder_hosts(std::vector<std::string>(17, "a.com")).error(), VaultErrorKind::InvalidInput);
  EXPECT_FALSE(checked_placeholder_hosts({}));
  // One bad host refuses the whole list; it is not skipped.
  EXPECT_FALSE(checked_placeholder_hosts({"a.com", "A.com"}));
}

TEST(EnvDelivery, HistoryText) {
  EXPECT_FALSE(EnvDelivery::value().history_text());
  EXPECT_EQ(EnvDelivery::placeholder({"a.com", "b.com:8443"}).history_text(), "placeholder for a.com, b.com:8443");
}

using testing::count;
using testing::exec;
using testing::insert_item;
using testing::query_text;

class BindingsTest : public testing::SharedVaultTest {
 protected:
  // Throws when the lookup itself fails, so EXPECT_FALSE(resolved(...)) can only mean that the
  // item has no usable binding, never that an error was mistaken for one.
  std::optional<EnvBinding> resolved(std::int64_t item) {
    auto b = process_binding_in(conn(), item);
    if (!b) throw std::runtime_error("process_binding_in failed");
    return *b;
  }
};

TEST_F(BindingsTest, ResolutionWithoutAStoredBinding) {
  // The false in a field's third place marks it as not secret. A field without it is secret, and
  // only secret fields can be chosen.
  const auto login = insert_item(conn(), "login", {{"username", "me", false}, {"password", "pw"}});
  EXPECT_EQ(resolved(login), (EnvBinding{login, "TOVREL_ITEM_" + std::to_string(login), "password", EnvDelivery::value()}));
  const auto api = insert_item(conn(), "api_key", {{"token", "t"}});
  EXPECT_EQ(resolved(api)->field, "token");
  const auto empty = insert_item(conn(), "login", {{"password", ""}});
  EXPECT_FALSE(resolved(empty));
  const auto plain = insert_item(conn(), "login", {{"password", "visible", false}});
  EXPECT_FALSE(resolved(plain));

  // A custom item has no usual field name, so its single non-empty secret field is used. With two
  // candidates there is no choice to make and nothing is handed out; below, the empty x_42 and the
  // plain note drop out and leave x_41.
  const auto two = insert_item(conn(), "custom", {{"x_41", "a"}, {"x_42", "b"}});
  EXPECT_FALSE(resolved(two));
  const auto one = insert_item(conn(), "custom", {{"x_41", "a"}, {"x_42", ""}, {"note", "n", false}});
  EXPECT_EQ(resolved(one)->field, "x_41");
  // A one-time-code field does not count, so the other field is the one.
  const auto with_code = insert_item(conn(), "custom", {{"x_4f5450", "123456"}, {"x_42", "b"}});
  EXPECT_EQ(resolved(with_code)->field, "x_42");

  // An unknown kind is an error, not an empty result, so this calls process_binding_in directly;
  // resolved would throw. An item that does not exist gives an empty result.
  const auto odd = insert_item(conn(), "wifi", {{"password", "pw"}});
  EXPECT_EQ(process_binding_in(conn(), odd).error(), VaultErrorKind::UnsupportedSchema);
  EXPECT_FALSE(resolved(987654));
}

TEST_F(BindingsTest, TotpSeedsAndArchivedItemsAreNeverDelivered) {
  // The value is recognised as a TOTP URI despite leading spaces and upper case. Setting the
  // binding still succeeds; the seed is held back when the binding is resolved.
  const auto item = insert_item(conn(), "custom", {{"seed", "  OTPAUTH://TOTP/acme?secret=X"}, {"other", "o", false}});
  ASSERT_TRUE(vault().set_env_binding_with(item, "ACME_SEED", "seed", std::nullopt));
  EXPECT_FALSE(resolved(item));
  // "totpx" is not "totp", so this value counts as an ordinary secret and is delivered.
  const auto not_totp = insert_item(conn(), "custom", {{"seed", "otpauth://totpx"}});
  ASSERT_TRUE(vault().set_env_binding_with(not_totp, "", "seed", std::nullopt));
  EXPECT_TRUE(resolved(not_totp));

  const auto archived = insert_item(conn(), "login", {{"password", "pw"}});
  ASSERT_TRUE(vault().set_env_binding_with(archived, "", "password", std::nullopt));
  // Archiving after the binding is set shows that the stored row survives: env_binding still
  // returns it, while resolution gives nothing.
  exec(conn(), "INSERT INTO item_archive VALUES (" + std::to_string(archived) + ", 1)");
  EXPECT_FALSE(resolved(archived));
  EXPECT_TRUE(*vault().env_binding(archived));
}

TEST_F(BindingsTest, SettingABinding) {
  const auto a = insert_item(conn(), "login", {{"password", "pw"}, {"user", "u", false}});
  const auto b = insert_item(conn(), "login", {{"password", "pw"}});
  const std::string own_default = "TOVREL_ITEM_" + std::to_string(a);

  // The name is trimmed, and an item's own default name is stored as the empty string. Another
  // item may not claim that name: for b it is a reserved name and gives InvalidInput, not
  // AlreadyExists.
  ASSERT_TRUE(vault().set_env_binding_with(a, "  " + own_default + " ", "password", std::nullopt));
  EXPECT_EQ(query_text(conn(), "SELECT env_name FROM env_binding WHERE item_id = " + std::to_string(a)), "");
  EXPECT_EQ(vault().set_env_binding_with(b, own_default, "password", std::nullopt).error(), VaultErrorKind::InvalidInput);

  ASSERT_TRUE(vault().set_env_binding_with(a, "MY_TOKEN", "password", std::vector<std::string>{"api.example.com", "api.example.com:443"}));
  EXPECT_EQ(vault().set_env_binding_with(b, "MY_TOKEN", "password", std::nullopt).error(), VaultErrorKind::AlreadyExists);
  ASSERT_TRUE(vault().set_env_binding_with(b, "", "password", std::nullopt));
  auto stored = vault().env_binding(a);
  // The result holds an optional, so both layers are checked before the binding is read.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->delivery, EnvDelivery::placeholder({"api.example.com"}));
  EXPECT_EQ(query_text(conn(), "SELECT detail FROM item_event WHERE kind = 'variable' AND item_id = " +
                                   std::to_string(a) + " ORDER BY id DESC LIMIT 1"),
            "MY_TOKEN, placeholder for api.example.com");

  struct Case {
    const char* what;
    std::string name;
    std::string field;
    std::optional<std::vector<std::string>> hosts;
    VaultErrorKind kind;
  };
  // Each case runs against an item that already has a binding, so the last check of this test can
  // show that refused calls leave MY_TOKEN in place. An empty host list is refused, not treated
  // like an absent one.
  const Case refused[] = {
      {"plain field", "", "user", std::nullopt, VaultErrorKind::InvalidInput},
      {"missing field", "", "nope", std::nullopt, VaultErrorKind::InvalidInput},
      {"passkey field", "", "passkey_id", std::nullopt, VaultErrorKind::InvalidInput},
      {"reserved name", "PATH", "password", std::nullopt, VaultErrorKind::InvalidInput},
      {"empty host list", "", "password", std::vector<std::string>{}, VaultErrorKind::InvalidInput},
  };
  for (const Case& c : refused) {
    auto r = vault().set_env_binding_with(a, c.name, c.field, c.hosts);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.kind) << c.what;
  }
  EXPECT_EQ(vault().set_env_binding_with(987654, "", "password", std::nullopt).error(), VaultErrorKind::NotFound);
  EXPECT_EQ((*vault().env_binding(a))->env_name, "MY_TOKEN");
}

TEST_F(BindingsTest, ClearingRemovesGrantsOfEveryAgent) {
  const auto item = insert_item(conn(), "login", {{"password", "pw"}});
  const std::string id = std::to_string(item);
  // Grants for two agents are inserted directly, with no binding stored. Clearing must still
  // remove both grants, yet it records no event because there was no binding to remove.
  exec(conn(), "INSERT INTO exec_grant (agent_id, item_id, project_dir, mode, created_at) VALUES (1, " + id +
                   ", '', 'ask', 1), (2, " + id + ", '', 'ask', 1)");
  exec(conn(), "INSERT INTO grant_rule VALUES (1, " + id + ", 'a', 1), (2, " + id + ", 'b', 1)");
  ASSERT_TRUE(vault().clear_env_binding(item));
  EXPECT_EQ(count(conn(), "exec_grant WHERE item_id = " + id), 0);
  EXPECT_EQ(count(conn(), "item_event WHERE kind = 'variable_removed' AND item_id = " + id), 0);

  // The same rule holds for destinations: the grant_rule rows of both agents go, and an event
  // appears only once a destination was really stored, as the second clear below shows.
  ASSERT_TRUE(vault().clear_destination(item));
  EXPECT_EQ(count(conn(), "grant_rule WHERE item_id = " + id), 0);
  EXPECT_EQ(count(conn(), "item_event WHERE kind = 'connector_removed' AND item_id = " + id), 0);

  ASSERT_TRUE(vault().set_destination(item, "github", "  https://api.github.com  "));
  EXPECT_EQ((*vault().destination(item))->base_url, "https://api.github.com");
  ASSERT_TRUE(vault().clear_destination(item));
  EXPECT_EQ(count(conn(), "item_event WHERE kind = 'connector_removed' AND item_id = " + id), 1);
  EXPECT_FALSE(*vault().destination(item));
}

TEST_F(BindingsTest, DestinationLimits) {
  const auto item = insert_item(conn(), "api_key", {{"token", "t"}});
  // The 256 byte limit applies after trimming, so this text of 259 bytes passes. The profile is
  // not trimmed, which is why " a" is refused below.
  EXPECT_TRUE(vault().set_destination(item, "a_b-1", "  " + std::string(256, 'u') + " "));
  EXPECT_EQ(vault().set_destination(item, "a", std::string(257, 'u')).error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().set_destination(item, "GitHub", "u").error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().set_destination(item, " a", "u").error(), VaultErrorKind::InvalidInput);
  // The text between the quotes holds a tab. Trimming only reaches the ends, so a control
  // character inside the address is refused.
  EXPECT_EQ(vault().set_destination(item, "a", "u	v").error(), VaultErrorKind::InvalidInput);
  EXPECT_EQ(vault().set_destination(987654, "a", "u").error(), VaultErrorKind::NotFound);
}

}  // namespace
}  // namespace tovrel::vault::agents
