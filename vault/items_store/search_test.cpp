/*
 * Checks which items the two searches return, and that the bulk reads for lists agree with reading
 * one item at a time. Items are added through the vault, while rows it would not write itself go
 * in by SQL on the same connection. The search tests compare ids in ascending order. The two list
 * tests take a search result, drop one item from it, pass the rest to the bulk read and compare
 * the answer both with the vault's single reads and with fixed values. The limit test works on a
 * vault of its own, as it relies on exact ids.
 */
#include "vault/items_store/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "vault/agent_records/declaration.hpp"
#include "vault/declarations/suggestions.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::field;

// A failed search gives an empty list here, so comparing with a non-empty list also proves that
// the search succeeded.
std::vector<std::int64_t> ids(const Result<std::vector<ItemSummary>>& r) {
  std::vector<std::int64_t> out;
  if (r) {
    for (const ItemSummary& s : *r) out.push_back(s.id);
  }
  return out;
}

// Gives the tests short ways to fill the vault. Each test searches for uncommon words of its own,
// so that an expected id list names just the items it added.
class SearchTest : public testing::SharedVaultTest {
 protected:
  // Every item gets the secret "token" field ahead of the extra ones, so even an item added with a
  // title alone has one field.
  std::int64_t add(std::string title, std::string notes = {}, std::vector<std::string> tags = {},
                   std::vector<Field> extra = {}) {
    ItemDraft d;
    d.title = std::move(title);
    d.notes = std::move(notes);
    d.tags = std::move(tags);
    d.kind = CredentialKind::Custom;
    d.fields.push_back(field("token", "s3cret", true));
    for (Field& f : extra) d.fields.push_back(std::move(f));
    auto added = vault().add(std::move(d));
    EXPECT_TRUE(added);
    return added->id;
  }
  // A field row as a hand-edited file may hold it: "position, name, value, secret" in SQL.
  void insert_field(std::int64_t item, std::string_view row) {
    // The row text goes into the statement as it is, so text values bring their own quotes and a
    // position may be negative, fractional or text. ASSERT_TRUE needs a function that returns
    // void, and on failure it leaves only this helper, not the calling test.
    ASSERT_TRUE(conn().exec(("INSERT INTO item_field (item_id, position, name, value, secret) VALUES (" +
                             std::to_string(item) + ", " + std::string(row) + ")")
                                .c_str()));
  }
};

// The letter Ä is in both the items and the query in differing case, so lower-casing only ASCII
// letters would not be enough to pass.
TEST_F(SearchTest, MatchesTitleNotesAndTagsIgnoringCase) {
  std::int64_t by_title = add("Zebra Ärger");
  std::int64_t by_notes = add("Plain", "the zebra ärger notes");
  std::int64_t by_tag = add("Other", "", {"x", "ZEBRA ÄRGER"});
  add("Unrelated");
  EXPECT_EQ(ids(vault().search("zebra ÄRGER")), (std::vector<std::int64_t>{by_title, by_notes, by_tag}));
  // The query is not trimmed.
  EXPECT_EQ(ids(vault().search("ärger ")), (std::vector<std::int64_t>{by_notes}));
}

// The same text is put in five places, and only two of them may answer the identity search: a
// non-secret "username" and a non-secret "host".
TEST_F(SearchTest, IdentityFieldsMatchOnlyInTheIdentitySearch) {
  std::vector<Field> f1;
  f1.push_back(field("username", "quokka-user", false));
  std::int64_t user = add("Identity one", "", {}, std::move(f1));
  std::vector<Field> f2;
  // Not secret, but "note" is not one of the names the identity search reads.
  f2.push_back(field("note", "quokka-user", false));
  add("Identity note", "", {}, std::move(f2));
  std::vector<Field> f3;
  // The right name, but marked secret, so its value must not be found.
  f3.push_back(field("username", "quokka-user", true));
  add("Identity secret", "", {}, std::move(f3));
  std::vector<Field> f4;
  // A one-time-code seed in a non-secret field is still left out, even though the query is part of
  // its text.
  f4.push_back(field("website", "otpauth://totp/quokka-user?secret=ABC", false));
  add("Identity otp", "", {}, std::move(f4));
  std::vector<Field> f5;
  f5.push_back(field("host", "QUOKKA-USER.example", false));
  // Matches by title and by host. The plain search finds it by the title alone, and the identity
  // search must list it once, not twice.
  std::int64_t both = add("quokka-user twice", "", {}, std::move(f5));

  EXPECT_EQ(ids(vault().search("quokka-user")), (std::vector<std::int64_t>{both}));
  EXPECT_EQ(ids(vault().search_identities("Quokka-User")), (std::vector<std::int64_t>{user, both}));
}

// No title or field added here contains the queried names or hosts, so a hit can only come from
// the declaration. The saved text "openai" does not contain "api.openai.com" either, so the host
// has to be looked up from the provider.
TEST_F(SearchTest, TheIdentitySearchFindsAnItemByItsDeclaredProvidersNameAndHost) {
  agents::Declaration d;
  d.project = "chat";
  d.environment = agents::Environment::Production;
  d.risk = agents::RiskLevel::High;
  d.scope = agents::Scope::ReadWrite;
  d.reversibility = agents::Reversibility::Partial;
  const std::int64_t openai = add("Work key");
  ASSERT_TRUE(vault().save_declaration(openai, d, std::string("openai"), std::nullopt));
  const std::int64_t stripe = add("Billing key");
  ASSERT_TRUE(vault().save_declaration(stripe, d, std::string("stripe"), std::nullopt));
  // Has a declaration but no provider, so none of the queries may return it.
  const std::int64_t undeclared = add("Loose key");
  ASSERT_TRUE(vault().save_declaration(undeclared, d, std::nullopt, std::nullopt));

  for (std::string_view query : {"api.openai.com", "OpenAI", "openai.com"}) {
    EXPECT_EQ(ids(vault().search_identities(query)), (std::vector<std::int64_t>{openai})) << query;
  }
  EXPECT_EQ(ids(vault().search_identities("api.stripe.com")), (std::vector<std::int64_t>{stripe}));
  EXPECT_TRUE(ids(vault().search("api.openai.com")).empty()) << "the plain search reads only what the item holds";
}

// ASCII text is compared in place and other text lower-cased first: both must find the
// same matches as lower-casing everything would.
TEST_F(SearchTest, AsciiAndOtherTextMatchAlike) {
  std::vector<Field> f1;
  f1.push_back(field("host", "\xc3\x84RGER-Host.example", false));  // "ÄRGER-Host.example"
  const std::int64_t umlaut = add("Plain one", "", {}, std::move(f1));
  std::vector<Field> f2;
  f2.push_back(field("username", "MiXeD-Case", false));
  const std::int64_t ascii = add("Plain two", "", {}, std::move(f2));
  // The literal is split because a hex escape takes in all hex digits that follow it, and the "e"
  // would otherwise become part of "\x9f".
  const std::int64_t notes = add("Plain three", "Stra\xc3\x9f" "e NOTES");  // "Straße NOTES"

  EXPECT_EQ(ids(vault().search_identities("\xc3\xa4rger-host")), (std::vector<std::int64_t>{umlaut}));
  // An ASCII query against a value with a non-ASCII letter: the two sides differ in kind, and the
  // match starts after that letter.
  EXPECT_EQ(ids(vault().search_identities("rger-HOST")), (std::vector<std::int64_t>{umlaut}));
  EXPECT_EQ(ids(vault().search_identities("mixed-case")), (std::vector<std::int64_t>{ascii}));
  // A query longer than the value is simply no match.
  EXPECT_TRUE(ids(vault().search_identities("mixed-case-longer-than-the-value")).empty());
  EXPECT_EQ(ids(vault().search("stra\xc3\x9f" "e notes")), (std::vector<std::int64_t>{notes}));
  EXPECT_EQ(ids(vault().search("E NOTES")), (std::vector<std::int64_t>{notes}));
}

// The kind is written by SQL as a word the search does not accept. The error appears only when
// that row matches: the search for "wombat fine" passes over it and succeeds.
TEST_F(SearchTest, UnknownKindOfAMatchIsUnsupportedSchema) {
  ASSERT_TRUE(conn().exec("INSERT INTO item (title, kind, notes, revision) VALUES ('wombat odd', 'passkey', '', 1)"));
  add("wombat fine");
  EXPECT_EQ(vault().search("wombat odd").error(), VaultErrorKind::UnsupportedSchema);
  EXPECT_EQ(ids(vault().search("wombat fine")).size(), 1u);
  // While the row exists, a search that matches it fails, and an empty query matches every item.
  // It is therefore removed at the end.
  ASSERT_TRUE(conn().exec("DELETE FROM item WHERE title = 'wombat odd'"));
}

// The list rows' labels in one read must be what reading each value by itself gives: the
// first of each name in stored order, whatever the positions, with nothing taken from an
// item that is not listed.
TEST_F(SearchTest, ListLabelsAreEachItemsFirstValues) {
  auto labelled = [&](std::string title, std::vector<std::pair<std::string, std::string>> values) {
    std::vector<Field> fields;
    for (auto& [name, value] : values) fields.push_back(field(name, value, false));
    return add(std::move(title), "", {}, std::move(fields));
  };
  const std::int64_t plain = labelled("Labels plain", {{"service", "Mail"}, {"project", "Home"}});
  const std::int64_t none = labelled("Labels none", {});
  // Its id lies between those of listed items, so labels taken from it by mistake, or moved by one
  // row, would show up.
  const std::int64_t unlisted = labelled("Labels unlisted", {{"service", "Unlisted"}, {"project", "Unlisted"}});
  const std::int64_t crafted = labelled("Labels crafted", {{"service", "Stored"}});
  const std::int64_t text_position = labelled("Labels text position", {{"project", "Stored"}});
  // The field is secret, yet its value is expected as the label, because revealing it by name
  // gives the same.
  const std::int64_t secret = add("Labels secret", "", {}, [] {
    std::vector<Field> f;
    f.push_back(field("service", "Secret service", true));
    return f;
  }());
  // Position -1 comes before the row stored by add(), so "Earlier" replaces "Stored" as the first
  // service.
  insert_field(crafted, "-1, 'service', 'Earlier', 0");
  // Shares position -1 with the row before it. The rowid decides, and the later row loses.
  insert_field(crafted, "-1, 'service', 'Same place, later row', 0");
  insert_field(crafted, "7, 'project', 'Only project', 0");
  // SQLite sorts numbers before text, so the row at 'a' comes after the stored one and the project
  // stays "Stored".
  insert_field(text_position, "'a', 'project', 'Text place', 0");
  insert_field(text_position, "-3, 'service', 'Low', 0");

  auto found = vault().search("Labels");
  ASSERT_TRUE(found);
  std::vector<ItemSummary> listed;
  for (auto& s : *found) {
    if (s.id != unlisted) listed.push_back(s);
  }
  ASSERT_EQ(listed.size(), 5u);
  auto labels = list_labels_in(conn(), listed);
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->size(), listed.size());
  // A missing field is the only error that counts as an empty label; any other one fails the test.
  const auto one_by_one = [&](std::int64_t item, std::string_view name) {
    auto value = vault().reveal(item, name);
    if (!value && value.error() == VaultErrorKind::NotFound) return std::string();
    EXPECT_TRUE(value);
    return std::string(value->view());
  };
  for (std::size_t n = 0; n < listed.size(); ++n) {
    SCOPED_TRACE(listed[n].title);
    EXPECT_EQ((*labels)[n], (ListLabels{one_by_one(listed[n].id, "service"), one_by_one(listed[n].id, "project")}));
  }
  // Fixed values as well, since the comparison above would still pass if both ways of reading
  // chose the same wrong row.
  const std::map<std::int64_t, ListLabels> expected = {
      {plain, {"Mail", "Home"}},          {none, {"", ""}},
      {crafted, {"Earlier", "Only project"}}, {text_position, {"Low", "Stored"}},
      {secret, {"Secret service", ""}},
  };
  for (std::size_t n = 0; n < listed.size(); ++n) EXPECT_EQ((*labels)[n], expected.at(listed[n].id)) << listed[n].title;

  // Any order of the listed items and an empty list.
  std::vector<ItemSummary> reversed(listed.rbegin(), listed.rend());
  auto backwards = list_labels_in(conn(), reversed);
  ASSERT_TRUE(backwards);
  // Reading the answer backwards must give the first answer again: labels follow the order of the
  // list passed in, not the order of ids.
  EXPECT_EQ(std::vector<ListLabels>(backwards->rbegin(), backwards->rend()), *labels);
  EXPECT_TRUE(list_labels_in(conn(), {})->empty());
}

// The listed fields of many items in one read must be what each item's details, reveals
// and archive mark give, for rows in any stored order.
TEST_F(SearchTest, ListedFieldsAreEachItemsDetailsAndFirstValues) {
  auto with = [&](std::string title, std::vector<std::tuple<std::string, std::string, bool>> values) {
    std::vector<Field> fields;
    for (auto& [name, value, secret] : values) fields.push_back(field(name, value, secret));
    return add(std::move(title), "", {}, std::move(fields));
  };
  const std::int64_t plain = with("Roster plain", {{"username", "ann", false}, {"website", "a.example", false}});
  const std::int64_t unlisted = with("Roster not", {{"username", "nobody", false}});
  const std::int64_t crafted = with("Roster crafted", {{"username", "stored", false}, {"note", "n", false}});
  const std::int64_t engine = with("Roster engine order", {{"username", "stored", false}});
  // This row is secret while the stored "username" is not. It comes first by position, so both its
  // value and its secret mark lead the item's fields.
  insert_field(crafted, "-4, 'username', 'earlier', 1");
  insert_field(crafted, "9, 'website', 'c.example', 0");
  // A passkey field must not appear among the listed fields; the comparison with details() covers
  // it.
  insert_field(crafted, "0, 'passkey_x', 'hidden', 1");
  // A fractional position counts as it stands: -0.5 comes before the stored row, so "real place"
  // is the first username.
  insert_field(engine, "-0.5, 'username', 'real place', 0");
  insert_field(engine, "'t', 'website', 'text place', 0");
  // Only one of the three listed items is archived, so a mark given to the wrong item is noticed.
  ASSERT_TRUE(vault().set_archived(crafted, true));

  auto found = vault().search("Roster");
  ASSERT_TRUE(found);
  std::vector<ItemSummary> listed;
  for (auto& s : *found) {
    if (s.id != unlisted) listed.push_back(s);
  }
  std::reverse(listed.begin(), listed.end());  // any order of the list
  ASSERT_EQ(listed.size(), 3u);
  const auto wanted = [](std::string_view name) { return name == "username" || name == "website"; };
  auto read = listed_fields_in(conn(), listed, wanted);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), listed.size());
  for (std::size_t n = 0; n < listed.size(); ++n) {
    SCOPED_TRACE(listed[n].title);
    const std::int64_t id = listed[n].id;
    EXPECT_EQ((*read)[n].fields, vault().details(id)->fields);
    EXPECT_EQ((*read)[n].archived, *vault().is_archived(id));
    for (std::string_view name : {"username", "website", "note", "token"}) {
      const SecretText* value = (*read)[n].value(name);
      auto revealed = vault().reveal(id, name);
      // There are two reasons for no value: the name was not asked for, or the item has no such
      // field. "token" shows the first, as every item here has one.
      if (!wanted(name) || !revealed) {
        EXPECT_EQ(value, nullptr) << name;
        continue;
      }
      ASSERT_NE(value, nullptr) << name;
      EXPECT_EQ(value->view(), revealed->view()) << name;
    }
  }
  // Names the expected first username outright, independent of what reveal() returns.
  const std::map<std::int64_t, std::string> first_user = {{plain, "ann"}, {crafted, "earlier"}, {engine, "real place"}};
  for (std::size_t n = 0; n < listed.size(); ++n) {
    EXPECT_EQ((*read)[n].value("username")->view(), first_user.at(listed[n].id));
  }
  // An item listed twice is read once and answered in both places.
  std::vector<ItemSummary> twice = {listed[0], listed[1], listed[0]};
  auto doubled = listed_fields_in(conn(), twice, wanted);
  ASSERT_TRUE(doubled);
  ASSERT_EQ(doubled->size(), 3u);
  for (std::size_t n : {0u, 2u}) {
    EXPECT_EQ((*doubled)[n].fields, (*read)[0].fields);
    EXPECT_EQ((*doubled)[n].archived, (*read)[0].archived);
    EXPECT_EQ((*doubled)[n].value("username")->view(), (*read)[0].value("username")->view());
  }
  EXPECT_TRUE(listed_fields_in(conn(), {}, wanted)->empty());
}

// A large vault must stay listable: more matches than the limit give the first ones by id
// instead of an error.
TEST(SearchLimit, ManyMatchesAreBoundedNotRefused) {
  // Uses a new vault instead of the shared one: the ids 1 to 1001 expected below need an item
  // table that starts empty.
  testing::TestVault tv;
  auto& conn = tv.conn();
  ASSERT_TRUE(conn.exec("BEGIN"));
  // The recursion goes on while i < 1001, so i runs from 1 to 1001: one match more than the limit,
  // with the title number equal to the id.
  ASSERT_TRUE(conn.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001)"
                        " INSERT INTO item (title, kind, notes, revision) SELECT 'bulk ' || i, 'custom', '', 1 FROM n"));
  ASSERT_TRUE(conn.exec("COMMIT"));
  auto all = tv.vault().search("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), kSearchLimit);
  EXPECT_EQ(all->front().id, 1);
  EXPECT_EQ(all->back().id, 1000);
  EXPECT_EQ(all->back().title, "bulk 1000");
  EXPECT_EQ(tv.vault().search("bulk")->size(), kSearchLimit);
  // The limit counts matches, not rows looked at: the item with id 1001 is still found when it is
  // the only match.
  EXPECT_EQ(tv.vault().search("bulk 1001")->size(), 1u);

  // An identity-only match among the first items takes a place; the highest id drops out.
  ASSERT_TRUE(conn.exec("UPDATE item SET title = 'plain' WHERE id = 7"));
  ASSERT_TRUE(conn.exec("INSERT INTO item_field (item_id, position, name, value, secret) VALUES (7, 0, 'host', 'bulk.example', 0)"));
  auto found = tv.vault().search_identities("bulk");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), kSearchLimit);
  // Ids 1 to 1000 fill the list, so id 7 is at index 6. Adding identity matches after a full list
  // of title matches would misplace it or leave it out.
  EXPECT_EQ((*found)[6].id, 7);
  EXPECT_EQ(found->back().id, 1000);
  // Without item 7 the plain search has exactly 1,000 matches, so id 1001 now fits as the last
  // one.
  EXPECT_EQ(tv.vault().search("bulk")->back().id, 1001);
}

}  // namespace
}  // namespace tovrel::vault
