/*
 * Drives the item store through the Vault's methods and checks both what the calls return and, by
 * SQL on the same connection, the rows they leave. Tests build on the draft that login makes and
 * read the event log through events. Some insert rows by hand to reach states their drafts do not
 * produce, such as hidden passkey fields or odd positions. The last test locks a vault of its own
 * to pin down which check answers first.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "vault/items_store/folders.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/items_store/items.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::query_int;
using testing::query_text;

using testing::field;

// Puts username at index 0, the secret password at 1 and url at 2. The edit cases address fields
// by these indexes, so a new order here changes what they test.
ItemDraft login(std::string title, std::string_view password = "hunter2") {
  ItemDraft d;
  d.title = std::move(title);
  d.kind = CredentialKind::Login;
  d.fields.push_back(field("username", "ada", false));
  d.fields.push_back(field("password", password, true));
  d.fields.push_back(field("url", "https://example.com", false));
  return d;
}

// Duplicates each field through Field::clone(). The initialiser is positional and must follow the
// member order of ItemDraft, with kind after the still empty fields.
ItemDraft clone(const ItemDraft& d) {
  ItemDraft out{d.title, d.notes, d.tags, {}, d.kind};
  for (const Field& f : d.fields) out.fields.push_back(f.clone());
  return out;
}

// The table name is pasted into the statement because SQL parameters can stand for values, not for
// names. The table must have an item_id column; item itself is keyed by id and counted separately.
std::int64_t count_where(sql::Connection& conn, std::string_view table, std::int64_t item_id) {
  return query_int(conn, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE item_id = " + std::to_string(item_id));
}

class ItemStoreTest : public testing::SharedVaultTest {
 protected:
  // Walks the newest-first list backwards, so Created is at index 0 and later events follow in the
  // order they happened. At most 200 events are asked for.
  std::vector<std::pair<ItemEventKind, std::string>> events(std::int64_t id) {
    auto read = vault().item_events(id, 200);
    EXPECT_TRUE(read);
    std::vector<std::pair<ItemEventKind, std::string>> out;
    for (auto it = read->rbegin(); it != read->rend(); ++it) out.emplace_back(it->kind, it->detail);
    return out;
  }
};

// Adding into a nested folder gives two events, Created and then Moved with the full path text.
// Both belong to the add, so the revision is still 1 afterwards.
TEST_F(ItemStoreTest, AddStoresTrimmedTitleAtRevisionOneAndFilesInFolder) {
  auto folder = vault().create_folder(std::nullopt, "Work");
  ASSERT_TRUE(folder);
  auto cloud = vault().create_folder(folder->uuid, "Cloud");
  ASSERT_TRUE(cloud);
  auto added = vault().add_in_folder(login("  Mail  "), cloud->uuid);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->title, "Mail");
  EXPECT_EQ(added->revision, 1);
  EXPECT_EQ(query_text(conn(), "SELECT title FROM item WHERE id = " + std::to_string(added->id)), "Mail");
  EXPECT_EQ(events(added->id), (std::vector<std::pair<ItemEventKind, std::string>>{
                                   {ItemEventKind::Created, ""}, {ItemEventKind::Moved, "Work / Cloud"}}));
  EXPECT_EQ(vault().item_folder(added->id).value(), cloud->uuid);
}

TEST_F(ItemStoreTest, AddIntoUnknownFolderWritesNothing) {
  // The count is compared with an earlier one instead of zero, so items already in the vault do
  // not matter. An item row written before the folder lookup fails, and left behind, would show
  // here.
  const std::int64_t before = query_int(conn(), "SELECT COUNT(*) FROM item");
  auto added = vault().add_in_folder(login("Nowhere"), std::string_view("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(added.error(), VaultErrorKind::NotFound);
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM item"), before);
}

// Each successful update raises the revision by one and must name the current one: 1 leads to 2, a
// second update still naming 1 is a Conflict, and naming 2 leads to 3.
TEST_F(ItemStoreTest, UpdateNeedsTheCurrentRevision) {
  auto added = vault().add(login("Bank"));
  ASSERT_TRUE(added);
  auto first = vault().update(added->id, 1, login("Bank", "one"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision, 2);
  EXPECT_EQ(vault().update(added->id, 1, login("Bank", "two")).error(), VaultErrorKind::Conflict);
  auto second = vault().update(added->id, 2, login("Bank", "two"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->revision, 3);
  EXPECT_TRUE(vault().reveal(added->id, "password")->equals("two"));
}

TEST_F(ItemStoreTest, EditDetailsNameWhatChangedWithoutValues) {
  struct Case {
    const char* name;
    std::function<void(ItemDraft&)> change;
    std::optional<std::string> detail;  // none: no event
  };
  // Fields are matched by name, not by place, so swapping username and url gives no event. The
  // prefix is secret: or field:, and a flag turned secret counts by its new state. Where url is
  // dropped and pin added, the new field is named before the removed one, giving
  // secret:pin,field:url.
  const std::vector<Case> cases = {
      {"secret value", [](ItemDraft& d) { d.fields[1].value = SecretValue("new"); }, "secret:password"},
      {"plain value", [](ItemDraft& d) { d.fields[2].value = SecretValue("https://other"); }, "field:url"},
      {"title and tags", [](ItemDraft& d) { d.title = "Renamed"; d.tags = {"x"}; }, "title,tags"},
      {"notes", [](ItemDraft& d) { d.notes = "note"; }, "notes"},
      {"flag turned secret", [](ItemDraft& d) { d.fields[2].secret = true; }, "secret:url"},
      {"new and removed", [](ItemDraft& d) { d.fields.pop_back(); d.fields.push_back(field("pin", "1", true)); }, "secret:pin,field:url"},
      {"reordered only", [](ItemDraft& d) { std::swap(d.fields[0], d.fields[2]); }, std::nullopt},
      {"nothing", [](ItemDraft&) {}, std::nullopt},
  };
  for (const Case& c : cases) {
    ItemDraft base = login("Edit");
    // The add gets a clone because base is still needed: the change is applied to it and it is
    // then moved into the update.
    auto added = vault().add(clone(base));
    ASSERT_TRUE(added) << c.name;
    c.change(base);
    auto updated = vault().update(added->id, 1, std::move(base));
    ASSERT_TRUE(updated) << c.name;
    // The revision goes up even in the cases that record no event, so a missing event does not
    // mean the revision stood still.
    EXPECT_EQ(updated->revision, 2) << c.name;
    auto ev = events(added->id);
    if (c.detail) {
      ASSERT_EQ(ev.size(), 2u) << c.name;
      EXPECT_EQ(ev[1], std::make_pair(ItemEventKind::Edited, *c.detail)) << c.name;
    } else {
      EXPECT_EQ(ev.size(), 1u) << c.name;
    }
  }
}

// The item is at revision 1, so this update is wrong twice: it names revision 7 and brings another
// kind. InvalidInput instead of Conflict shows that the kind is checked before the revision.
TEST_F(ItemStoreTest, KindNeverChangesEvenWithAStaleRevision) {
  auto added = vault().add(login("Kind"));
  ASSERT_TRUE(added);
  ItemDraft key;
  key.title = "Kind";
  key.kind = CredentialKind::ApiKey;
  key.fields.push_back(field("token", "t", true));
  EXPECT_EQ(vault().update(added->id, 7, std::move(key)).error(), VaultErrorKind::InvalidInput);
}

// An update replaces the visible fields but carries over a complete set of passkey fields, placed
// after the visible ones in their former order. Details leaves them out, and reveal answers as for
// an unknown name although the row exists.
TEST_F(ItemStoreTest, LoginWithPasskeyKeepsItsHiddenFieldsAfterTheVisibleOnes) {
  auto added = vault().add(login("Passkey site"));
  ASSERT_TRUE(added);
  const std::string id = std::to_string(added->id);
  const std::string key = testing::canonical_p256_key();
  const std::vector<std::tuple<std::string, std::string, int>> hidden = {
      {"passkey_format", "es256-pkcs8-v1", 0},   {"passkey_rp_id", "example.com", 0},
      {"passkey_credential_id", "AQID", 0},      {"passkey_user_handle", "BAUG", 0},
      {"passkey_user_name", "ada", 0},           {"passkey_user_display_name", "Ada", 0},
      {"passkey_key", key, 1},
  };
  // Starts past positions 0 to 2, which login's own fields take, so the seven rows get 10 to 16.
  int position = 10;
  for (const auto& [name, value, secret] : hidden) {
    auto st = conn().prepare("INSERT INTO item_field (item_id, position, name, value, secret) VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(st);
    st->bind(1, added->id).bind(2, position++).bind(3, name).bind(4, value).bind(5, secret);
    ASSERT_TRUE(st->run());
  }
  // A Login draft with neither username nor password. It is accepted because the item has a full
  // passkey; the next test sends a draft like it without one and is refused.
  ItemDraft bare;
  bare.title = "Passkey site";
  bare.kind = CredentialKind::Login;
  bare.fields.push_back(field("note", "n", false));
  ASSERT_TRUE(vault().update(added->id, 1, std::move(bare)));
  // The inner query sorts by position, so the joined names show the stored order and not just
  // which fields exist.
  EXPECT_EQ(query_text(conn(), "SELECT group_concat(name, ',') FROM (SELECT name FROM item_field WHERE item_id = " + id +
                                   " ORDER BY position)"),
            "note,passkey_format,passkey_rp_id,passkey_credential_id,passkey_user_handle,passkey_user_name,"
            "passkey_user_display_name,passkey_key");
  EXPECT_EQ(query_text(conn(), "SELECT value FROM item_field WHERE name = 'passkey_key' AND item_id = " + id),
            key);
  auto details = vault().details(added->id);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->fields, (std::vector<FieldSummary>{{"note", false}}));
  EXPECT_EQ(vault().reveal(added->id, "passkey_key").error(), VaultErrorKind::NotFound);
}

// One of the seven passkey fields is not enough to count as a passkey, so the draft without
// username and password gets InvalidInput here.
TEST_F(ItemStoreTest, IncompletePasskeyFieldsKeepTheStrictLoginRule) {
  auto added = vault().add(login("Broken passkey"));
  ASSERT_TRUE(added);
  auto st = conn().prepare("INSERT INTO item_field (item_id, position, name, value, secret) VALUES (?1, 9, ?2, ?3, 0)");
  ASSERT_TRUE(st);
  st->bind(1, added->id).bind(2, "passkey_format").bind(3, "es256-pkcs8-v1");
  ASSERT_TRUE(st->run());
  ItemDraft bare;
  bare.title = "Broken passkey";
  bare.kind = CredentialKind::Login;
  bare.fields.push_back(field("note", "n", false));
  EXPECT_EQ(vault().update(added->id, 1, std::move(bare)).error(), VaultErrorKind::InvalidInput);
}

// Notes keep their outer spaces, unlike the title, and tags keep the order given instead of being
// sorted. A value takes a separate reveal, which serves plain fields such as username too.
TEST_F(ItemStoreTest, DetailsCarryNoValuesAndRevealReturnsOne) {
  ItemDraft d = login("Details");
  d.notes = " keep ";
  d.tags = {"b", "a"};
  auto added = vault().add(std::move(d));
  ASSERT_TRUE(added);
  auto details = vault().details(added->id);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->notes, " keep ");
  EXPECT_EQ(details->tags, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(details->fields, (std::vector<FieldSummary>{{"username", false}, {"password", true}, {"url", false}}));
  EXPECT_TRUE(vault().reveal(added->id, "username")->equals("ada"));
  EXPECT_EQ(vault().reveal(added->id, "missing").error(), VaultErrorKind::NotFound);
  EXPECT_EQ(vault().details(999999).error(), VaultErrorKind::NotFound);
}

// The texts the engine gives in its own order, for comparing with what the store reads.
std::vector<std::string> texts_in_engine_order(sql::Connection& conn, std::string_view sql, std::int64_t item_id) {
  // The statement needs ?1 for the item id and the wanted text in column 0. Failures throw because
  // GoogleTest's ASSERT macros work only in functions that return void.
  auto st = conn.prepare(sql);
  if (!st) throw std::runtime_error("cannot prepare: " + std::string(sql));
  st->bind(1, item_id);
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    if (!row) throw std::runtime_error("cannot step: " + std::string(sql));
    if (!*row) return out;
    out.push_back(st->column_text(0));
  }
}

// Fields and tags are read in stored order (position, then rowid) without asking the
// engine to sort; rows written out of order, on equal positions, or with positions that
// are not integers (only a hand-edited file has those) must still come in the engine's
// order, and a reveal must take the first value of its name in that order.
TEST_F(ItemStoreTest, StoredOrderIsTheEnginesOrderForAnyPositions) {
  struct Case {
    std::string_view what;
    std::vector<std::string> field_rows;  // "(position, name, value)" as SQL
    std::vector<std::string> tag_rows;    // "(position, tag)"
  };
  // Each item already has username, password and url at 0, 1 and 2, and tags b and a at 0 and 1.
  // In the second case SQLite sorts numbers before text, so the fields run mid (-2), username and
  // alpha (0), password (1), mid (1.5), url (2), and the username at 'x' last. Reveal must then
  // give m-first for mid and the stored ada for username.
  const std::vector<Case> cases = {
      {"integers out of rowid order",
       {"(3, 'zeta', 'z')", "(-1, 'username', 'first-user')", "(0, 'alpha', 'a')", "(0, 'alpha', 'a-later')"},
       {"(2, 't2')", "(-5, 't-first')", "(2, 't2-later')"}},
      {"a text and a real position",
       {"('x', 'username', 'text-user')", "(1.5, 'mid', 'm')", "(0, 'alpha', 'a')", "(-2, 'mid', 'm-first')"},
       {"('x', 't-text')", "(0.5, 't-half')", "(-1, 't-first')"}},
  };
  // Leaves out names starting with passkey_, since details does not list a passkey's hidden
  // fields; the rowid settles equal positions.
  constexpr std::string_view kFields =
      "SELECT name FROM item_field WHERE item_id = ?1 AND substr(name, 1, 8) <> 'passkey_' ORDER BY position, rowid";
  constexpr std::string_view kTags = "SELECT tag FROM item_tag WHERE item_id = ?1 ORDER BY position, rowid";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's text becomes the title, by which the search at the end finds the first item
    // again.
    ItemDraft d = login(std::string(c.what));
    d.tags = {"b", "a"};
    auto added = vault().add(std::move(d));
    ASSERT_TRUE(added);
    const std::string id = std::to_string(added->id);
    for (const auto& row : c.field_rows) {
      // Strips both brackets, then puts the item id in front and secret 0 behind: (3, 'zeta', 'z')
      // becomes (id, 3, 'zeta', 'z', 0).
      const std::string values = "(" + id + ", " + row.substr(1, row.size() - 2) + ", 0)";
      ASSERT_TRUE(conn().exec(("INSERT INTO item_field (item_id, position, name, value, secret) VALUES " + values).c_str()));
    }
    for (const auto& row : c.tag_rows) {
      // Drops only the opening bracket; the row's own closing one ends the list, as no column
      // follows the tag.
      const std::string values = "(" + id + ", " + row.substr(1);
      ASSERT_TRUE(conn().exec(("INSERT INTO item_tag (item_id, position, tag) VALUES " + values).c_str()));
    }
    auto details = vault().details(added->id);
    ASSERT_TRUE(details);
    std::vector<std::string> names;
    for (const auto& f : details->fields) names.push_back(f.name);
    EXPECT_EQ(names, texts_in_engine_order(conn(), kFields, added->id));
    EXPECT_EQ(details->tags, texts_in_engine_order(conn(), kTags, added->id));
    // A name such as alpha can occur twice in names. Both times reveal must give the first value
    // in engine order, not the value of that occurrence.
    for (const auto& name : names) {
      const auto first = texts_in_engine_order(
          conn(), "SELECT value FROM item_field WHERE item_id = ?1 AND name = '" + name + "' ORDER BY position, rowid",
          added->id);
      auto revealed = vault().reveal(added->id, name);
      ASSERT_TRUE(revealed) << name;
      EXPECT_TRUE(revealed->equals(first.front())) << name;
    }
  }
  // The integer case by hand: the lower position wins over the stored field, a rowid
  // breaks a tie of positions.
  auto first = vault().search("integers out of rowid order");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(vault().reveal(first->front().id, "username")->equals("first-user"));
  EXPECT_TRUE(vault().reveal(first->front().id, "alpha")->equals("a"));
  // t-first at -5 precedes the stored b at 0 and a at 1; t2 and t2-later share position 2 and go
  // by rowid.
  EXPECT_EQ(vault().details(first->front().id)->tags, (std::vector<std::string>{"t-first", "b", "a", "t2", "t2-later"}));
}

// Gives the item a row in each table checked below: through the add, through set_archived and, for
// the policy, by SQL.
TEST_F(ItemStoreTest, DeleteNeedsTheRevisionAndLeavesNoRowsBehind) {
  auto folder = vault().create_folder(std::nullopt, "Doomed items");
  ASSERT_TRUE(folder);
  ItemDraft d = login("Delete me");
  d.tags = {"t"};
  auto added = vault().add_in_folder(std::move(d), folder->uuid);
  ASSERT_TRUE(added);
  ASSERT_TRUE(vault().set_archived(added->id, true));
  ASSERT_TRUE(conn().exec(("INSERT INTO item_policy (item_id, always_ask) VALUES (" + std::to_string(added->id) + ", 1)").c_str()));
  // Filing and archiving have not raised the revision, so 2 is a Conflict and 1 still deletes the
  // item.
  EXPECT_EQ(vault().delete_item(added->id, 2).error(), VaultErrorKind::Conflict);
  ASSERT_TRUE(vault().delete_item(added->id, 1));
  // A new table that refers to items belongs in this list, with a row set up above; without that
  // row its count would be zero whatever the delete does.
  for (const char* table : {"item_field", "item_tag", "item_event", "item_archive", "item_folder", "item_policy"}) {
    EXPECT_EQ(count_where(conn(), table, added->id), 0) << table;
  }
  EXPECT_EQ(query_int(conn(), "SELECT COUNT(*) FROM item WHERE id = " + std::to_string(added->id)), 0);
  EXPECT_EQ(vault().delete_item(added->id, 1).error(), VaultErrorKind::NotFound);
}

// Setting the mark to the state it already has succeeds but records nothing. The first and third
// calls do that, so just one Archived and one Unarchived follow Created.
TEST_F(ItemStoreTest, ArchiveMarkRecordsOnlyRealChanges) {
  auto added = vault().add(login("Archive"));
  ASSERT_TRUE(added);
  ASSERT_TRUE(vault().set_archived(added->id, false));
  ASSERT_TRUE(vault().set_archived(added->id, true));
  ASSERT_TRUE(vault().set_archived(added->id, true));
  EXPECT_TRUE(vault().is_archived(added->id).value());
  EXPECT_TRUE(vault().archived_items()->contains(added->id));
  ASSERT_TRUE(vault().set_archived(added->id, false));
  EXPECT_EQ(events(added->id), (std::vector<std::pair<ItemEventKind, std::string>>{{ItemEventKind::Created, ""},
                                                                                   {ItemEventKind::Archived, ""},
                                                                                   {ItemEventKind::Unarchived, ""}}));
  ASSERT_TRUE(vault().record_fill(added->id, "github.com"));
  // A browser fill is logged as a Revealed event whose detail is the word browser and the site.
  EXPECT_EQ(events(added->id).back(), std::make_pair(ItemEventKind::Revealed, std::string("browser github.com")));
  EXPECT_EQ(vault().set_archived(999999, true).error(), VaultErrorKind::NotFound);
}

TEST_F(ItemStoreTest, UuidLookups) {
  auto added = vault().add(login("Uuid"));
  ASSERT_TRUE(added);
  auto uuid = vault().item_uuid(added->id);
  ASSERT_TRUE(uuid && *uuid);
  EXPECT_EQ(vault().item_by_uuid(**uuid).value(), added->id);
  EXPECT_EQ(vault().item_refs()->at(added->id), (ItemRef{**uuid, "Uuid"}));
  std::string upper = **uuid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A uuid made of digits alone has no distinct upper-case form, so there is nothing to test then.
  // Otherwise the lookup must miss, as it is case-sensitive.
  if (upper != **uuid) {
    EXPECT_FALSE(vault().item_by_uuid(upper).value());
  }
  // An unknown id is a successful result holding an empty optional, not an error, hence value()
  // before the check.
  EXPECT_FALSE(vault().item_uuid(999999).value());
}

// Which check comes first: argument checks before the lock state for some operations,
// the lock state first for others.
TEST(ItemStoreGuards, ArgumentAndLockOrder) {
  testing::TestVault tv;
  ASSERT_TRUE(tv.vault().lock());
  Vault& v = tv.vault();
  struct Case {
    const char* name;
    std::function<std::optional<VaultErrorKind>()> call;
    std::optional<VaultErrorKind> want;
  };
  // Brings results of different types to one comparable form: the error kind, or none for success.
  auto kind = [](const auto& r) -> std::optional<VaultErrorKind> {
    if (r) return std::nullopt;
    return r.error().kind();
  };
  // On a locked vault, InvalidInput shows that the argument was checked first, while Locked for
  // update with id 0 shows the reverse. Two calls succeed without unlocking: the upper-case uuid
  // and the path of no folder.
  const std::vector<Case> cases = {
      {"record_revealed id 0", [&] { return kind(v.record_revealed(0, "x")); }, VaultErrorKind::InvalidInput},
      {"set_archived id 0", [&] { return kind(v.set_archived(0, true)); }, VaultErrorKind::InvalidInput},
      {"is_archived id 0", [&] { return kind(v.is_archived(0)); }, VaultErrorKind::InvalidInput},
      {"item_events id 0", [&] { return kind(v.item_events(0, 10)); }, VaultErrorKind::InvalidInput},
      {"item_folder id 0", [&] { return kind(v.item_folder(0)); }, VaultErrorKind::InvalidInput},
      {"agent_facts id 0", [&] { return kind(v.agent_facts(0, 1)); }, VaultErrorKind::InvalidInput},
      {"search", [&] { return kind(v.search("")); }, VaultErrorKind::Locked},
      {"create_folder bad name", [&] { return kind(v.create_folder(std::nullopt, " ")); }, VaultErrorKind::InvalidInput},
      {"item_by_uuid upper case", [&] { return kind(v.item_by_uuid("0123456789ABCDEF0123456789ABCDEF")); }, std::nullopt},
      {"folder_path none", [&] { return kind(v.folder_path(std::nullopt)); }, std::nullopt},
      {"update id 0", [&] { return kind(v.update(0, 1, login("x"))); }, VaultErrorKind::Locked},
      {"details", [&] { return kind(v.details(1)); }, VaultErrorKind::Locked},
      {"add", [&] { return kind(v.add(login("x"))); }, VaultErrorKind::Locked},
      {"folders", [&] { return kind(v.folders()); }, VaultErrorKind::Locked},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
}

}  // namespace
}  // namespace tovrel::vault
