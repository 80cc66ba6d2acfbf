/*
 * Runs an OwnerSession against a real vault file in a temporary directory and checks what the
 * owner reads back: list rows, item details, labels, tags, events and activity. Items go in
 * through the vault itself, under the guard from `unlocked()`, and mostly come back through the
 * session's own calls. Several tests lock the vault partway to see which answers turn into errors
 * and which into a hidden view. The last helpers tested, `push_plain`, `push_tag` and
 * `push_secret`, are those that build a draft's fields and tags.
 */
#include "owner/store_session/item_reading.hpp"

#include <gtest/gtest.h>

#include "owner/testing/store_texts.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::owner::owner_store {
namespace {

vault::Field plain(std::string name, std::string_view value) {
  return vault::Field{std::move(name), vault::SecretValue(value), false};
}

// An API key item with plain fields given as (name, value) pairs.
vault::ItemDraft api_key(std::string title, std::vector<std::pair<std::string, std::string>> extra = {}) {
  // The token is the one secret field; extras are stored as plain fields, so a test can tell what
  // may appear in a row from what may not.
  vault::ItemDraft d;
  d.title = std::move(title);
  d.kind = vault::CredentialKind::ApiKey;
  d.fields.push_back(vault::Field{"token", vault::SecretValue("ghp_secret"), true});
  for (auto& [name, value] : extra) d.fields.push_back(plain(name, value));
  return d;
}

class ItemReadingTest : public ::testing::Test {
 protected:
  // The file must exist before it can be unlocked. A fatal failure here makes gtest skip the test
  // body, so no test runs on a closed vault.
  void SetUp() override {
    ASSERT_TRUE(session_.create_file((home_.path() / "v.db").string(), kPass));
    ASSERT_TRUE(session_.unlock_checked(kPass, false, 0, 2));
  }
  // The guard lives only inside this helper, so the slot is free again when the test calls the
  // session, which takes the slot itself. A failed add is reported and gives 0, which no stored
  // item has.
  std::int64_t add(vault::ItemDraft draft) {
    auto guard = session_.unlocked();
    auto added = (*guard)->add(std::move(draft));
    EXPECT_TRUE(added);
    return added ? added->id : 0;
  }

  // Members are destroyed in reverse order, so the session goes before the directory that holds
  // its file.
  tovrel::testing::TempHome home_;
  OwnerSession session_;
};

// Compares whole rows, so a value that slipped into another column would fail too. An item without
// service or project gives empty strings, not an error.
TEST_F(ItemReadingTest, RowsCarryServiceAndProjectButNeverASecret) {
  const auto id = add(api_key("GitHub", {{"service", "github"}, {"project", "acme"}}));
  const auto bare = add(api_key("Bare"));
  auto rows = session_.search("");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (OwnerSummary{id, "GitHub", vault::CredentialKind::ApiKey, 1, "github", "acme"}));
  EXPECT_EQ((*rows)[1], (OwnerSummary{bare, "Bare", vault::CredentialKind::ApiKey, 1, "", ""}));
}

TEST_F(ItemReadingTest, TheCacheHoldsUntilTheVaultChanges) {
  // The website is stored as a plain field but holds a one-time code setup link, so being plain is
  // not enough to make a value searchable.
  add(api_key("GitHub", {{"website", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV"}, {"username", "octo"}}));
  EXPECT_EQ(session_.search("octo")->size(), 1u) << "identity fields are searched";
  EXPECT_EQ(session_.search("otpauth")->size(), 0u) << "a setup link is not";
  EXPECT_EQ(session_.search("")->size(), 1u);
  EXPECT_FALSE(session_.search_cache().empty());

  // This add goes through the vault and not through a session write, yet the empty query answered
  // just before must now count two items.
  add(api_key("Second"));
  EXPECT_EQ(session_.search("")->size(), 2u) << "a change through the session's connection renews the answer";

  // Locking must empty the cache as well as refuse the search; otherwise titles and usernames
  // would stay in memory behind a locked vault.
  ASSERT_TRUE(session_.lock_ending_runs(nullptr, kLockReason));
  const auto locked = session_.search("");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), (ModelError{"vault_locked", "The vault is locked."}));
  EXPECT_TRUE(session_.search_cache().empty());
}

TEST_F(ItemReadingTest, ListingKeepsWorkingPastAThousandItems) {
  {
    // One item more than the listing holds. The block releases the guard before `search` needs the
    // slot.
    auto guard = session_.unlocked();
    for (int i = 0; i < 1001; ++i) ASSERT_TRUE((*guard)->add(api_key("item " + std::to_string(i))));
  }
  auto rows = session_.search("");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->size(), 1000u) << "the first thousand, lowest ids first";
  EXPECT_EQ(rows->front().name, "item 0");
}


TEST_F(ItemReadingTest, DetailsNameSecretFieldsAndShowOnlyPlainCustomDetails) {
  vault::ItemDraft login;
  login.title = "GitHub";
  login.kind = vault::CredentialKind::Login;
  login.fields.push_back(plain("username", "octo"));
  login.fields.push_back(plain("website", "https://github.com"));
  login.fields.push_back(vault::Field{"password", vault::SecretValue("hunter2"), true});
  login.fields.push_back(vault::Field{detail_field_name("PIN"), vault::SecretValue("1234"), true});
  // Stored as plain on purpose: the details must still hide it, because its value is a setup link.
  login.fields.push_back(plain(detail_field_name("Seed"), "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV"));
  login.fields.push_back(plain(detail_field_name("Team"), "core"));
  const auto id = add(std::move(login));

  auto d = session_.details(id);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_FALSE(d->hidden);
  EXPECT_EQ(d->username, "octo");
  EXPECT_EQ(d->website, "https://github.com");
  // Only fields stored as secret are listed here. "Seed" is missing because it was stored plain,
  // although its detail line is hidden and marked as a code.
  EXPECT_EQ(d->secrets, (std::vector<SecretLine>{{"password", false}, {"x_50494e", false}}));
  EXPECT_EQ(d->details, (std::vector<DetailLine>{{"x_50494e", "PIN", std::nullopt, true, false},
                                                 {detail_field_name("Seed"), "Seed", std::nullopt, true, true},
                                                 {detail_field_name("Team"), "Team", "core", false, false}}));
  EXPECT_EQ(session_.secret_fields(id).value(), (std::vector<std::string>{"password", "x_50494e"}));

  // The revealed mark comes from the session's reveals at the time of the call, so details must be
  // read again; the copy in `d` does not change.
  session_.reveals().put(static_cast<std::uint64_t>(id), "password", SecretText("hunter2"), session_.now());
  EXPECT_TRUE(session_.details(id)->secrets[0].revealed);

  const auto draft = d->to_draft();
  ASSERT_EQ(draft.details.size(), 3u);
  // A hidden detail comes back with an empty value and its stored field name, which lets a later
  // save keep the secret without showing it. The plain "Team" carries its value and needs no such
  // name.
  EXPECT_EQ(draft.details[0], (model::DetailDraft{true, "PIN", "", std::string("x_50494e")}));
  EXPECT_EQ(draft.details[2], (model::DetailDraft{false, "Team", "core", std::nullopt}));

  EXPECT_EQ(session_.details(id + 100).error().code, "not_found");
  ASSERT_TRUE(session_.lock_ending_runs(nullptr, kLockReason));
  // A locked vault is a successful answer with a hidden view here, unlike `search`, which fails
  // with "vault_locked".
  auto locked = session_.details(id);
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, OwnerDetails::hidden_view(id, "The vault is locked. Item details are hidden."));
}

// With no file open the call still succeeds: the view keeps the id asked for, gives the reason and
// leaves the rest at its defaults.
TEST(ItemReading, DetailsWithNoFileAreHidden) {
  OwnerSession session;
  auto d = session.details(12);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->hidden);
  EXPECT_EQ(d->notice, "No vault file is open. Item details are hidden.");
  EXPECT_EQ(d->id, 12);
  EXPECT_EQ(d->kind, vault::CredentialKind::ApiKey);
  EXPECT_TRUE(d->name.empty() && d->secrets.empty() && d->details.empty());
}

TEST(ItemReading, FieldLabelsAndTags) {
  // Names that do not decode to a label come back unchanged: "x_" has no digits, "x_4" has half a
  // byte, and "x_ff" is a lone byte that is not valid UTF-8.
  const std::pair<const char*, const char*> labels[] = {
      {"passphrase", "Key passphrase"}, {"public_key", "Public key"}, {"x_", "x_"},
      {"x_4", "x_4"}, {"x_50494e", "PIN"}, {"x_ff", "x_ff"}, {"other", "other"},
  };
  for (auto [name, label] : labels) EXPECT_EQ(field_label(name), label) << name;

  std::vector<std::string> tags;
  ASSERT_TRUE(push_tag(tags, "  acme "));
  ASSERT_TRUE(push_tag(tags, "acme"));
  ASSERT_TRUE(push_tag(tags, "   "));
  EXPECT_EQ(tags, std::vector<std::string>{"acme"});
  // One byte over `kMaxTagBytes`, the smallest length that must fail.
  const std::string long_tag(65, 'a');
  EXPECT_EQ(push_tag(tags, long_tag).error(),
            (ModelError{"invalid_input", "A project or service label is too long to search."}));
  // Put in directly, past the length check, to show that the duplicate test comes first.
  tags.push_back(long_tag);
  EXPECT_TRUE(push_tag(tags, long_tag)) << "a label already listed is not added again";

  std::vector<vault::Field> fields;
  push_plain(fields, "host", "  db.local \n");
  push_plain(fields, "website", " ");
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].value.view(), "db.local");
}

// Takes `push_secret` through its cases: an edit copies the stored token, an optional field the
// item lacks is passed over, a required one gives "not_found", and a new item gets the caller's
// message. Typed text keeps its spaces.
TEST_F(ItemReadingTest, ASecretLeftBlankKeepsTheStoredValueOnlyInAnEdit) {
  const auto id = add(api_key("GitHub"));
  auto guard = session_.unlocked();
  std::vector<vault::Field> fields;
  ASSERT_TRUE(push_secret(fields, **guard, true, id, "token", SecretText(), true, "Type the token."));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].value.view(), "ghp_secret");
  EXPECT_TRUE(push_secret(fields, **guard, true, id, "password", SecretText(), false, "x"));
  EXPECT_EQ(push_secret(fields, **guard, true, id, "password", SecretText(), true, "x").error().code, "not_found");
  EXPECT_EQ(push_secret(fields, **guard, false, id, "token", SecretText(), true, "Type the token.").error(),
            (ModelError{"invalid_input", "Type the token."}));
  ASSERT_TRUE(push_secret(fields, **guard, false, id, "token", SecretText(" typed "), true, "x"));
  EXPECT_EQ(fields.back().value.view(), " typed ");
}

TEST_F(ItemReadingTest, HistoryAndActivityRefuseABadIdAndNameDeletedItems) {
  const auto id = add(api_key("GitHub"));
  EXPECT_EQ(session_.item_events(0, 10).error().code, "invalid_input");
  EXPECT_EQ(session_.item_activity(0, 10).error().code, "invalid_input");
  auto events = session_.item_events(id, 10);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u);
  {
    auto guard = session_.unlocked();
    vault::agents::NewActivity a;
    a.item_id = id;
    a.agent_name = "claude";
    a.operation = "run";
    // The item is linked to the activity through this list, besides being named in `item_id`. The
    // next two records pass an empty list.
    const std::int64_t items[] = {id};
    ASSERT_TRUE((*guard)->record_activity_for_items(a, items));
    a.item_id = id + 50;
    ASSERT_TRUE((*guard)->record_activity_for_items(a, {}));
    a.item_id = std::nullopt;
    ASSERT_TRUE((*guard)->record_activity_for_items(a, {}));
  }
  auto all = session_.activity(10'000);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 3u);
  // Rows come newest first, so the record without an item, written last, leads. An id with no item
  // behind it is still shown by its number.
  EXPECT_EQ((*all)[0].item, "No item");
  EXPECT_EQ((*all)[1].item, fmt::format("Item {} (deleted)", id + 50));
  EXPECT_EQ((*all)[2].item, "GitHub");
  EXPECT_EQ(session_.item_activity(id, 10)->size(), 1u);
  EXPECT_TRUE(session_.items_needing_review()->empty());
  EXPECT_FALSE(session_.is_archived(id).value());
}

}  // namespace
}  // namespace tovrel::owner::owner_store
