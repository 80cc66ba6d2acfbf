/*
 * Tests the search for duplicate items and their merging, from the small text and union helpers up
 * to whole vaults. The fixture adds items through the vault, uses raw SQL for states such as
 * shares, archives, grants and passkeys, and then asks for sets, groups, refusals or a merge. Ids
 * grow with each add, so expected sets are written in the order of adding. New items are at
 * revision 1, which is the number a merge request must name for each item it touches.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/freed_marker.hpp"
#include "vault/dedup/finding.hpp"
#include "vault/dedup/groups.hpp"
#include "vault/dedup/merge.hpp"
#include "vault/importers/builder.hpp"
#include "vault/items_store/items.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault::dedup {
namespace {

using testing::field;

// Makes a login with a plain user name and a secret password. An empty website adds no website
// field at all, which the passkey test relies on to have an item without a host of its own.
ItemDraft login(std::string title, std::string_view website, std::string_view user, std::string_view password,
                std::string notes = "") {
  ItemDraft d;
  d.title = std::move(title);
  d.kind = CredentialKind::Login;
  d.notes = std::move(notes);
  d.fields.push_back(field("username", user, false));
  d.fields.push_back(field("password", password, true));
  if (!website.empty()) d.fields.push_back(field("website", website, false));
  return d;
}

// Makes an item whose fields are all secret, in the order given, so that a test can store the same
// pairs in a different order or under another kind.
ItemDraft api_key(std::string title, std::vector<std::pair<std::string, std::string>> secrets,
                  CredentialKind kind = CredentialKind::ApiKey) {
  ItemDraft d;
  d.title = std::move(title);
  d.kind = kind;
  for (auto& [n, v] : secrets) d.fields.push_back(field(n, v, true));
  return d;
}

class Duplicates : public ::testing::Test {
 protected:
  // Uses EXPECT and returns 0 on failure, because ASSERT cannot be used in a function that returns
  // a value. Stored ids start at 1, so 0 matches no item and the test's later checks fail as well.
  std::int64_t add(ItemDraft d) {
    auto added = tv_.vault().add(std::move(d));
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().to_string());
    return added ? added->id : 0;
  }
  // ASSERT in a helper leaves only the helper: a failed statement marks the test as failed, but
  // the test body goes on.
  void sql(const std::string& text) { ASSERT_TRUE(tv_.conn().exec(text.c_str()).has_value()) << text; }
  // Reduces the sets to ids so that grouping and order can be compared in one expression, both
  // across sets and inside each one.
  std::vector<std::vector<std::int64_t>> set_ids() {
    auto sets = duplicate_sets(tv_.vault());
    EXPECT_TRUE(sets.has_value());
    std::vector<std::vector<std::int64_t>> out;
    if (!sets) return out;
    for (const DuplicateSet& s : *sets) {
      std::vector<std::int64_t> ids;
      for (const Member& m : s) ids.push_back(m.item.id);
      out.push_back(ids);
    }
    return out;
  }
  std::int64_t revision_of(std::int64_t id) { return *current_revision(tv_.conn(), id); }
  // The item's history details, oldest first.
  std::vector<std::string> events(std::int64_t id) {
    std::vector<std::string> out;
    auto st = tv_.conn().prepare("SELECT detail FROM item_event WHERE item_id = ?1 ORDER BY id");
    EXPECT_TRUE(st.has_value());
    st->bind(1, id);
    while (*st->step()) out.push_back(st->column_text(0));
    return out;
  }
  // Writes the seven passkey rows straight into item_field. Only passkey_key is marked secret; the
  // relying party and credential id must stay plain, since passkey_pair looks for them among the
  // plain fields.
  void add_passkey(std::int64_t id, std::string_view credential) {
    const std::string key = testing::canonical_p256_key();
    const std::vector<std::tuple<std::string, std::string, int>> fields = {
        {"passkey_format", "es256-pkcs8-v1", 0}, {"passkey_rp_id", "login.example.com", 0},
        {"passkey_credential_id", std::string(credential), 0}, {"passkey_user_handle", "BAUG", 0},
        {"passkey_user_name", "ada", 0}, {"passkey_user_display_name", "", 0}, {"passkey_key", key, 1}};
    // Starts far behind the positions of the item's own few fields, so the passkey rows neither
    // collide with them nor change their order.
    int position = 100;
    for (const auto& [name, value, secret] : fields) {
      auto st = tv_.conn().prepare("INSERT INTO item_field (item_id, position, name, value, secret) VALUES (?1, ?2, ?3, ?4, ?5)");
      ASSERT_TRUE(st.has_value());
      st->bind(1, id).bind(2, position++).bind(3, name).bind(4, value).bind(5, secret);
      ASSERT_TRUE(st->run().has_value());
    }
  }
  testing::TestVault tv_;
};

TEST(DuplicateHosts, NormaliseToTheBareLowerCaseHost) {
  struct Case {
    std::string value;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {" https://me@WWW.Example.COM:8443/login?x=1 ", "example.com"},
      {"example.com.", "example.com"},
      {"example.com:443", "example.com"},
      {"http://[::1]:8080/path", "[::1]"},
      {"exa mple.com", std::nullopt},
      {"www.", std::nullopt},
      {":443", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_host(c.value), c.host) << c.value;
}

// After unite(3, 2) and unite(2, 1) the links run 3 to 2 to 1, so 3 is represented by 1. Index 0
// was never joined and stands for itself.
TEST(DuplicateUnion, TheRepresentativeIsTheSmallestIndex) {
  std::vector<std::size_t> parent{0, 1, 2, 3};
  unite(parent, 3, 2);
  unite(parent, 2, 1);
  EXPECT_EQ(representative(parent, 3), 1u);
  EXPECT_EQ(representative(parent, 0), 0u);
}

// The host and the trimmed, lower-case user name decide, not the password: A and B match with
// different passwords, while C and D share A's password but differ in user or host.
TEST_F(Duplicates, LoginsMatchByHostAndUserName) {
  const auto a = add(login("A", "https://www.Example.com:443/login", " Ada ", "one"));
  const auto b = add(login("B", "example.com", "ada", "two"));
  add(login("C", "example.com", "bob", "one"));
  add(login("D", "other.example", "ada", "one"));
  EXPECT_EQ(set_ids(), (std::vector<std::vector<std::int64_t>>{{a, b}}));
}

// A and C have no host in common. B carries both hosts, so it meets A on a.example and C on
// b.example, and the two unions make one set of three.
TEST_F(Duplicates, ChainsOfSharedHostsJoinOneSet) {
  ItemDraft a = login("A", "a.example", "ada", "p");
  ItemDraft b = login("B", "a.example", "ada", "p");
  // The field name itself is not "website"; it is the decoded label that lets is_website count
  // this field.
  b.fields.push_back(field("x_" "576562736974652032", "b.example", false));  // "Website 2"
  ItemDraft c = login("C", "b.example", "ada", "p");
  const auto ia = add(std::move(a)), ib = add(std::move(b)), ic = add(std::move(c));
  EXPECT_EQ(set_ids(), (std::vector<std::vector<std::int64_t>>{{ia, ib, ic}}));
}

// The digest sorts its pairs by name, so A and B agree although their fields are stored in
// opposite order. C has the same pairs under another kind and stays out.
TEST_F(Duplicates, SecretsMatchRegardlessOfOrderButNotAcrossKinds) {
  const auto a = add(api_key("A", {{"token", "t"}, {"secret", "s"}}));
  const auto b = add(api_key("B", {{"secret", "s"}, {"token", "t"}}));
  ItemDraft custom = api_key("C", {{"token", "t"}, {"secret", "s"}}, CredentialKind::Custom);
  add(std::move(custom));
  EXPECT_EQ(set_ids(), (std::vector<std::vector<std::int64_t>>{{a, b}}));
}

// All four logins would match by host and user. A is unshared while B and C share the same vault,
// and D is archived and not loaded, so only B and C remain a set.
TEST_F(Duplicates, SharesArchivesAndHomesKeepItemsApart) {
  const auto a = add(login("A", "example.com", "ada", "p"));
  const auto b = add(login("B", "example.com", "ada", "p"));
  const auto c = add(login("C", "example.com", "ada", "p"));
  const auto d = add(login("D", "example.com", "ada", "p"));
  sql("INSERT INTO item_share (item_id, shared_vault_uuid) VALUES (" + std::to_string(b) + ", 'v1'), (" +
      std::to_string(c) + ", 'v1')");
  sql("INSERT INTO item_archive (item_id, archived_at) VALUES (" + std::to_string(d) + ", 1)");
  EXPECT_EQ(set_ids(), (std::vector<std::vector<std::int64_t>>{{b, c}}));
  (void)a;
  EXPECT_TRUE(duplicate_groups(tv_.vault()).has_value());
}

// One merge covers the cases for each part: equal and different passwords, websites that differ
// only in spelling, and notes that are present or missing.
TEST_F(Duplicates, MergeJoinsNotesAndPreviousValuesAndArchivesTheOthers) {
  const auto kept = add(login("Mail", "https://example.com", "ada", "one", "first note"));
  const auto second = add(login("Mail", "example.com/", "ada", "two", "second note"));
  const auto third = add(login("Mail", "www.example.com", "ada", "two"));
  const auto fourth = add(login("Mail", "https://example.com/other", "ada", "three"));
  // Each pair is an item to merge in and the revision the caller last saw for it.
  std::vector<std::pair<std::int64_t, std::uint64_t>> merged = {{second, 1}, {third, 1}, {fourth, 1}};
  auto outcome = merge_duplicates(tv_.vault(), kept, 1, merged);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  EXPECT_EQ(outcome->revision, 2);
  auto details = tv_.vault().details(kept);
  ASSERT_TRUE(details.has_value());
  // Two notes are joined with a blank line between them; the third and fourth items have none and
  // add no further gap.
  EXPECT_EQ(details->notes, "first note\n\nsecond note");
  std::vector<std::string> names;
  for (const auto& f : details->fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"username", "password", "website",
                                             import::detail_field_name("Previous password"),
                                             import::detail_field_name("Previous password 2"),
                                             import::detail_field_name("Website")}));
  auto archived = tv_.vault().archived_items();
  ASSERT_TRUE(archived.has_value());
  EXPECT_TRUE(archived->contains(second) && archived->contains(third) && archived->contains(fourth));
  const auto kept_events = events(kept);
  // The kept item's last event carries the count that merged_count reads back, while each item
  // merged into it ends with a plain "merged".
  EXPECT_TRUE(kept_events.back().starts_with("merged:3,")) << kept_events.back();
  EXPECT_EQ(merged_count(kept_events.back()), 3u);
  EXPECT_EQ(events(second).back(), "merged");
}

// Every request here must fail as a whole, so the checks at the end find the kept item's revision
// and the empty archive untouched.
TEST_F(Duplicates, MergeRefusesStaleRevisionsAndMalformedRequests) {
  const auto a = add(login("A", "example.com", "ada", "p"));
  const auto b = add(login("B", "example.com", "ada", "p"));
  const auto c = add(login("C", "other.example", "bob", "p"));
  std::vector<std::pair<std::int64_t, std::uint64_t>> stale = {{b, 1}};
  // A is at revision 1, so naming 7 means the caller's view is not the stored one: Conflict. The
  // next requests name the right revision and fail for their shape: the kept item itself, the same
  // item twice, and an item from outside the set.
  EXPECT_EQ(merge_duplicates(tv_.vault(), a, 7, stale).error(), VaultErrorKind::Conflict);
  std::vector<std::pair<std::int64_t, std::uint64_t>> self = {{a, 1}};
  EXPECT_EQ(merge_duplicates(tv_.vault(), a, 1, self).error(), VaultErrorKind::InvalidInput);
  std::vector<std::pair<std::int64_t, std::uint64_t>> twice = {{b, 1}, {b, 1}};
  EXPECT_EQ(merge_duplicates(tv_.vault(), a, 1, twice).error(), VaultErrorKind::InvalidInput);
  std::vector<std::pair<std::int64_t, std::uint64_t>> other = {{c, 1}};
  EXPECT_EQ(merge_duplicates(tv_.vault(), a, 1, other).error(), VaultErrorKind::InvalidInput);
  std::vector<std::pair<std::int64_t, std::uint64_t>> missing = {{999, 1}};
  EXPECT_EQ(merge_duplicates(tv_.vault(), a, 1, missing).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(revision_of(a), 1);
  EXPECT_TRUE(tv_.vault().archived_items()->empty());
  const std::int64_t none[] = {b};
  // The same pair of items may be merged, which shows that the refusals above came from the
  // requests and not from the items.
  EXPECT_EQ(*merge_refusal(tv_.vault(), a, none), std::nullopt);
}

// Grants on an item to be merged away stop the merge, while an environment binding does not: it
// moves to the kept item.
TEST_F(Duplicates, AgentUseDecidesWhatMayMerge) {
  const auto a = add(login("A", "example.com", "ada", "p"));
  const auto b = add(login("B", "example.com", "ada", "p"));
  const auto c = add(login("C", "example.com", "ada", "p"));
  sql("INSERT INTO exec_grant (agent_id, item_id, project_dir, mode, created_at) VALUES (1, " + std::to_string(c) +
      ", '/p', 'ask', 1)");
  sql("INSERT INTO env_binding (item_id, env_name, field) VALUES (" + std::to_string(b) + ", 'MAIL_PASSWORD', 'password')");
  const std::int64_t with_grant[] = {c};
  EXPECT_EQ(*merge_refusal(tv_.vault(), a, with_grant), MergeRefusal::UsedByAgents);
  std::vector<std::pair<std::int64_t, std::uint64_t>> merged = {{b, 1}};
  ASSERT_TRUE(merge_duplicates(tv_.vault(), a, 1, merged).has_value());
  auto st = tv_.conn().prepare("SELECT item_id FROM env_binding WHERE env_name = 'MAIL_PASSWORD'");
  ASSERT_TRUE(st.has_value() && *st->step());
  // The binding row now names the kept item, so the variable still leads to a stored password
  // after B is archived.
  EXPECT_EQ(st->column_int(0), a);
  const auto kept_events = events(a);
  // The second event from the end names the moved variable, so the move is recorded before the
  // merge's own closing event.
  EXPECT_EQ(kept_events.at(kept_events.size() - 2), "MAIL_PASSWORD");
}

// The tokens are equal, so the items match and add no previous value. Each has six details under
// names the other lacks, so the kept item would have to take all twelve, and that is refused.
TEST_F(Duplicates, ElevenDetailsAreTooManyFields) {
  ItemDraft kept = api_key("K", {{"token", "t"}});
  ItemDraft other = api_key("O", {{"token", "t"}});
  for (int i = 0; i < 6; ++i) {
    kept.fields.push_back(field(import::detail_field_name("k" + std::to_string(i)), "v", false));
    other.fields.push_back(field(import::detail_field_name("o" + std::to_string(i)), "v", false));
  }
  const auto k = add(std::move(kept)), o = add(std::move(other));
  const std::int64_t merged[] = {o};
  EXPECT_EQ(*merge_refusal(tv_.vault(), k, merged), MergeRefusal::TooManyFields);
}

// Both items hold the same passkey. listed_passkey_holders names the smallest id for it, so A is
// the listed one and the only item that may be kept.
TEST_F(Duplicates, PasskeysMustBeOneAndTheSameOnTheListedItem) {
  const auto a = add(login("A", "", "ada", "p"));
  const auto b = add(login("B", "https://login.example.com", "ada", "p"));
  add_passkey(a, "AQID");
  add_passkey(b, "AQID");
  // A's only host comes from its passkey's relying party.
  EXPECT_EQ(set_ids(), (std::vector<std::vector<std::int64_t>>{{a, b}}));
  const std::int64_t into_b[] = {a};
  // Merging A into B would archive the listed holder, so the refusal points to keeping the other
  // item.
  EXPECT_EQ(*merge_refusal(tv_.vault(), b, into_b), MergeRefusal::KeepPasskeyItem);
  auto groups = duplicate_groups(tv_.vault());
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(groups->at(0).suggested, a);
  EXPECT_EQ(groups->at(0).keepable, std::vector<std::int64_t>{a});

  // Changes only B's credential id. The set survives, since it rests on host and user name, but
  // two different passkeys cannot end in one item, and nothing is left to keep.
  sql("UPDATE item_field SET value = 'BAUG' WHERE name = 'passkey_credential_id' AND item_id = " + std::to_string(b));
  auto different = duplicate_groups(tv_.vault());
  ASSERT_TRUE(different.has_value());
  EXPECT_FALSE(different->at(0).mergeable);
  EXPECT_EQ(different->at(0).refusal, "Two different passkeys");
  EXPECT_TRUE(different->at(0).keepable.empty());
}

// The notes differ only in outer spaces and are not listed as a difference. The tags and titles
// are, with their labels in the order "Tags", "Title".
TEST_F(Duplicates, GroupsListWhatDiffersAndSuggestTheLatestChange) {
  const auto a = add(login("Mail", "example.com", "ada", "p", " note "));
  ItemDraft second = login("Mail 2", "example.com", "ada", "p", "note");
  second.tags = {"b", "a"};
  const auto b = add(std::move(second));
  sql("UPDATE item_tag SET tag = tag");  // no change: tags differ only as sets
  // Both changed in the same second, whatever second the clock turned between the adds.
  sql("UPDATE item_event SET at = (SELECT MIN(at) FROM item_event)");
  auto groups = duplicate_groups(tv_.vault());
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 1u);
  const DuplicateGroup& g = groups->front();
  EXPECT_EQ(g.labels, (std::vector<std::string>{"Tags", "Title"}));
  EXPECT_FALSE(g.identical);
  EXPECT_TRUE(g.mergeable);
  EXPECT_EQ(g.suggested, a);  // equal change times: the smaller id
  EXPECT_EQ(g.members.at(1).id, b);
  ItemDraft third = login("Mail", "example.com", "ada", "other");
  const auto c = add(std::move(third));
  auto three = duplicate_groups(tv_.vault());
  ASSERT_TRUE(three.has_value());
  // Once a third member has another password, that label comes before the others.
  EXPECT_EQ(three->front().labels.front(), "Password");
  (void)c;
}

// The marker is part of both passwords, so a leftover copy of either one would be found. The scan
// starts after the items are added, which leaves the search and the merge as the work under test;
// the merge has to carry B's older password into A.
TEST_F(Duplicates, FindingAndMergingLeaveNoSecretInFreedMemory) {
  constexpr std::string_view kMarker = "dedup-marker-Xk29-secret";
  const auto a = add(login("A", "example.com", "ada", kMarker));
  const auto b = add(login("B", "example.com", "ada", std::string(kMarker) + "-older"));
  tovrel::testing::FreedMarkerScan scan(kMarker);
  ASSERT_TRUE(duplicate_groups(tv_.vault()).has_value());
  std::vector<std::pair<std::int64_t, std::uint64_t>> merged = {{b, 1}};
  ASSERT_TRUE(merge_duplicates(tv_.vault(), a, 1, merged).has_value());
  EXPECT_EQ(scan.hits(), 0u);
}

// The detail text is a list split at commas, and the first "merged:" piece gives the number
// wherever it stands. A leading plus is accepted, and text that is no number gives no count rather
// than 0.
TEST(DuplicateMergeText, MergedCountReadsTheFirstMergedPiece) {
  EXPECT_EQ(merged_count("merged:3,title"), 3u);
  EXPECT_EQ(merged_count("merged:+7"), 7u);
  EXPECT_EQ(merged_count("merged:x"), std::nullopt);
  EXPECT_EQ(merged_count("title,merged:2"), 2u);
  EXPECT_EQ(website_key(" HTTPS://www.Example.com/// "), "example.com");
  EXPECT_EQ(refusal_text(MergeRefusal::PasskeyElsewhere), "The passkey is on another item");
}

}  // namespace
}  // namespace tovrel::vault::dedup
