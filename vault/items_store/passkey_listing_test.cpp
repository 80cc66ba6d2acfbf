/*
 * Checks which login speaks for a credential, how passkeys are listed and what removing one leaves
 * behind. Logins are added through the fixture, brought into the wanted state by archiving, by
 * recording a conflict origin or by SQL on the same connection, and then the vault is asked for
 * its answer. The expectations depend on the order of adding, since a login added earlier is taken
 * to have the lower id. The direct SQL leaves an item's revision as it was, so a removal
 * afterwards still passes 1.
 */
#include "vault/items_store/passkey_listing.hpp"

#include <gtest/gtest.h>

#include "vault/merge/merge_origin.hpp"
#include "vault/testing/passkey_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault::passkey {
namespace {

using testing::query_int;

class PasskeyListingTest : public testing::VaultTest {
 protected:
  // A `bare` login has no password, which decides in the removal test whether the item outlives
  // its passkey.
  std::int64_t login(std::string_view rp, Bytes credential, bool bare = false) {
    return testing::add_login(vault(), conn(), "login", testing::passkey_fields(rp, credential), bare);
  }
  // The origin is recorded by uuid, not by item id, so both uuids are looked up first. A failing
  // ASSERT ends this helper, not the test that called it.
  void mark_conflict_copy(std::int64_t copy, std::int64_t origin) {
    auto copy_uuid = vault().item_uuid(copy);
    auto origin_uuid = vault().item_uuid(origin);
    ASSERT_TRUE(copy_uuid && *copy_uuid && origin_uuid && *origin_uuid);
    ASSERT_TRUE(merge::record_conflict_origin(conn(), copy, **copy_uuid, **origin_uuid));
  }
  // Keeps the order the vault gives, so callers compare order as well as membership. A failed
  // listing is reported by the EXPECT and then read as empty.
  std::vector<std::int64_t> listed() {
    auto all = vault().all_passkeys();
    EXPECT_TRUE(all);
    std::vector<std::int64_t> ids;
    for (const PasskeyInfo& info : all.value_or(std::vector<PasskeyInfo>{})) ids.push_back(info.item_id);
    return ids;
  }
};

TEST_F(PasskeyListingTest, TheLowestIdHoldsACredentialAndOnlyItSigns) {
  const std::int64_t first = login("example.com", {1, 2});
  const std::int64_t second = login("example.com", {1, 2});
  // The same credential id under another relying party is a different pair, so this login is a
  // holder beside `first`.
  const std::int64_t other_rp = login("other.com", {1, 2});
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{first, other_rp}));
  EXPECT_TRUE(vault().canonical_stored(first));
  EXPECT_EQ(vault().canonical_stored(second).error(), VaultErrorKind::NotFound);
  EXPECT_TRUE(vault().passkey_info(second));  // a second copy still answers its details
  const auto hash = testing::client_hash();
  // The relying party and credential id both match here; the refusal comes from `second` not being
  // the holder.
  EXPECT_EQ(vault().sign_with(second, "example.com", Bytes{1, 2}, hash, {}).error(), VaultErrorKind::NotFound);

  // Archiving the holder hands the credential to the next login.
  ASSERT_TRUE(vault().set_archived(first, true));
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{second, other_rp}));
  EXPECT_EQ(vault().canonical_stored(first).error(), VaultErrorKind::NotFound);
  EXPECT_TRUE(vault().canonical_stored(second));
}

TEST_F(PasskeyListingTest, ConflictCopiesSpeakOnlyWhenNobodyElseClaims) {
  const std::int64_t origin = login("example.com", {5});
  const std::int64_t copy = login("example.com", {5});
  const std::int64_t lonely = login("example.com", {6});
  mark_conflict_copy(copy, origin);
  mark_conflict_copy(lonely, origin);
  // `copy` gives way to `origin`, which claims {5}. `lonely` is marked as a copy too, but no other
  // login claims {6}, so it stays listed.
  EXPECT_EQ(listed(), (std::vector<std::int64_t>{origin, lonely}));
  EXPECT_TRUE(vault().canonical_stored(lonely));
  // An archived claimant still hides the conflict copy, though it is not listed itself.
  ASSERT_TRUE(vault().set_archived(origin, true));
  EXPECT_TRUE(listed() == std::vector<std::int64_t>{lonely});
  EXPECT_EQ(vault().canonical_stored(copy).error(), VaultErrorKind::NotFound);
  // Refusal follows the conflict mark alone: `origin` passes although it is archived by now, and
  // so does having no item at all.
  EXPECT_EQ(vault().refuse_conflict_copy(copy).error(), VaultErrorKind::InvalidInput);
  EXPECT_TRUE(vault().refuse_conflict_copy(origin));
  EXPECT_TRUE(vault().refuse_conflict_copy(std::nullopt));
}

TEST_F(PasskeyListingTest, ALoginWhoseFieldsDoNotParseStillClaims) {
  const std::int64_t claimant = login("example.com", {7});
  // Without its key row the login no longer parses, but its plain relying party and credential id
  // rows remain, and those make the claim.
  ASSERT_TRUE(conn().exec(fmt::format("DELETE FROM item_field WHERE item_id = {} AND name = 'passkey_key'", claimant).c_str()));
  const std::int64_t copy = login("example.com", {7});
  mark_conflict_copy(copy, claimant);
  // The claimant cannot be listed because it does not parse, and the copy is hidden by the claim,
  // so nobody is left for {7}.
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(vault().passkey_info(claimant).error(), VaultErrorKind::NotFound);
}

TEST_F(PasskeyListingTest, PasskeysOfOneSiteNewestFirst) {
  const std::int64_t old_one = login("site.com", {1});
  const std::int64_t new_one = login("site.com", {2});
  const std::int64_t no_events = login("site.com", {3});
  login("elsewhere.com", {4});
  ASSERT_TRUE(conn().exec(fmt::format("UPDATE item_event SET at = 100 WHERE item_id = {}", old_one).c_str()));
  ASSERT_TRUE(conn().exec(fmt::format("UPDATE item_event SET at = 200 WHERE item_id = {}", new_one).c_str()));
  // A login without events has no creation time and is expected after the dated ones, here 200,
  // 100, none.
  ASSERT_TRUE(conn().exec(fmt::format("DELETE FROM item_event WHERE item_id = {}", no_events).c_str()));
  auto all = vault().passkeys("site.com", {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].item_id, new_one);
  EXPECT_EQ((*all)[0].created, 200);
  EXPECT_EQ((*all)[1].item_id, old_one);
  EXPECT_EQ((*all)[2].item_id, no_events);
  EXPECT_FALSE((*all)[2].created);
  // A non-empty list narrows the answer to those credential ids; the empty list above let all
  // three through.
  const std::vector<Bytes> allowed{{2}};
  auto some = vault().passkeys("site.com", allowed);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ(some->front().item_id, new_one);
  // An upper-case letter makes the relying party id invalid input, not a site without passkeys.
  EXPECT_EQ(vault().passkeys("Site.com", {}).error(), VaultErrorKind::InvalidInput);
}

TEST_F(PasskeyListingTest, RemovalKeepsWhatTheOwnerStoredBesideThePasskey) {
  // A login with a password, or any other field, notes or tags, loses only the passkey.
  const std::int64_t with_password = login("example.com", {1});
  auto rev = query_int(conn(), fmt::format("SELECT revision FROM item WHERE id = {}", with_password));
  ASSERT_TRUE(vault().remove_passkey(with_password, rev));
  EXPECT_EQ(query_int(conn(), fmt::format("SELECT revision FROM item WHERE id = {}", with_password)), rev + 1);
  EXPECT_EQ(query_int(conn(), fmt::format("SELECT count(*) FROM item_field WHERE item_id = {} AND name LIKE 'passkey%'",
                                          with_password)),
            0);
  // The history names the change as one secret called passkey and carries no field value.
  EXPECT_EQ(testing::query_text(conn(), fmt::format("SELECT detail FROM item_event WHERE item_id = {} AND kind = 'edited'",
                                                    with_password)),
            "secret:passkey");

  const std::int64_t with_code = login("example.com", {2}, true);
  ASSERT_TRUE(insert_fields(conn(), with_code, 20, testing::fields_of(testing::field("otp", "JBSWY3DPEHPK3PXP", true))));
  ASSERT_TRUE(vault().remove_passkey(with_code, 1));
  EXPECT_TRUE(vault().details(with_code));

  const std::int64_t with_notes = login("example.com", {3}, true);
  ASSERT_TRUE(conn().exec(fmt::format("UPDATE item SET notes = 'keep me' WHERE id = {}", with_notes).c_str()));
  ASSERT_TRUE(vault().remove_passkey(with_notes, 1));
  EXPECT_TRUE(vault().details(with_notes));

  // A login that holds nothing but the passkey and a user name goes entirely.
  const std::int64_t bare = login("example.com", {4}, true);
  // A stale revision must leave the login untouched, or the removal with revision 1 on the next
  // line would fail.
  EXPECT_EQ(vault().remove_passkey(bare, 0).error(), VaultErrorKind::Conflict);
  ASSERT_TRUE(vault().remove_passkey(bare, 1));
  EXPECT_EQ(vault().details(bare).error(), VaultErrorKind::NotFound);

  // The revision is the current one, so NotFound can only come from the passkey being gone
  // already.
  EXPECT_EQ(vault().remove_passkey(with_password, rev + 1).error(), VaultErrorKind::NotFound);
  EXPECT_EQ(vault().remove_passkey(0, 1).error(), VaultErrorKind::InvalidInput);
}

TEST_F(PasskeyListingTest, GenericDraftAndKnownCredentials) {
  const std::int64_t id = login("example.com", {9, 9});
  auto draft = generic_draft(conn(), id);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->kind, CredentialKind::Login);
  // The user name and the password remain; the passkey fields are left out of the draft.
  ASSERT_EQ(draft->fields.size(), 2u);
  EXPECT_EQ(draft->fields[1].name, "password");
  auto known = known_credentials(conn());
  ASSERT_TRUE(known);
  EXPECT_EQ(known->size(), 1u);
  // An item id that does not exist is a Storage error here, not NotFound.
  EXPECT_EQ(generic_draft(conn(), 9999).error(), VaultErrorKind::Storage);
  EXPECT_EQ(first_event_at(conn(), 0).error(), VaultErrorKind::InvalidInput);
}

}  // namespace
}  // namespace tovrel::vault::passkey
