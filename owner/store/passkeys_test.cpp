/*
 * Checks how passkeys are looked up by site and by item, and what a removal demands. `create`
 * writes straight to the vault under a guard that ends on return; the checks then go through the
 * session's own methods. The count for one site is exact, while the count over the whole vault is
 * only a lower bound. The removal steps depend on their order, since the one that succeeds takes
 * the passkey away.
 */
#include "owner/store/passkeys.hpp"

#include <gtest/gtest.h>

#include "owner/testing/shared_session.hpp"
#include "questions/approvals/owner_action.hpp"
#include "vault/items/passkey_signing.hpp"

namespace tovrel::owner::owner_store {
namespace {

namespace act = broker::approvals::owner_auth::act;
using vault::passkey::NewPasskey;

class PasskeysTest : public owner::testing::SharedSessionTest {
 protected:
  // A new passkey-only login for `rp`; its item id and credential id.
  static std::pair<std::int64_t, std::vector<std::uint8_t>> create(std::string rp, std::string title) {
    NewPasskey r;
    r.target = vault::passkey::NewLogin{std::move(title)};
    r.rp_id = std::move(rp);
    r.user_handle = {1, 2, 3, 4};
    r.user_name = "ada@example.com";
    r.user_display_name = "Ada";
    auto guard = s().unlocked();
    auto created = (*guard)->create_passkey(r);
    EXPECT_TRUE(created);
    if (!created) return {0, {}};
    return {created->item_id, created->credential_id};
  }
  static std::int64_t revision(std::int64_t item) { return s().details(item).value().revision; }
};

TEST_F(PasskeysTest, ListingOneItemAndAnotherItemsCredential) {
  const auto [a, cred_a] = create("keys.example.com", "Keys A");
  const auto [b, cred_b] = create("keys.example.com", "Keys B");
  EXPECT_EQ(s().passkeys_for("keys.example.com", {}).value().size(), 2u);
  EXPECT_EQ(s().passkey_of(a, "keys.example.com", cred_a).value()->item_id, a);
  // The credential exists, but on the other item, so the answer is an empty optional and not an
  // error.
  EXPECT_EQ(s().passkey_of(a, "keys.example.com", cred_b).value(), std::nullopt);
  auto item = s().passkey_item(a);
  ASSERT_TRUE(item);
  // The outer result tells whether the read worked, the inner optional whether the login has a
  // passkey.
  ASSERT_TRUE(*item);
  EXPECT_FALSE((*item)->has_password) << "a passkey-only login";
  EXPECT_EQ(s().passkey_item(add_api_key("No passkey", "no-passkey-token")).value(), std::nullopt);
  EXPECT_GE(s().all_passkeys().value().size(), 2u);
}

TEST_F(PasskeysTest, RemovingNeedsTheProofForThisRevision) {
  const auto [id, cred] = create("remove.example.com", "Remove me");
  (void)cred;
  const auto rev = revision(id);
  const OwnerAction right = act::RemovePasskey{static_cast<std::uint64_t>(id), static_cast<std::uint64_t>(rev)};
  // Call and proof agree on the wrong revision, so the refusal comes from the revision and not
  // from the proof. If `rev` is 1, both say 2 and the answer is a conflict.
  EXPECT_EQ(s().remove_passkey(id, rev + 1,
                               proof(act::RemovePasskey{static_cast<std::uint64_t>(id), static_cast<std::uint64_t>(rev + 1)}))
                .error(),
            map_err(vault::VaultError(vault::VaultErrorKind::Conflict)));
  // Now the revision is right and the proof names 0, so the proof alone is refused.
  EXPECT_EQ(s().remove_passkey(id, rev, proof(act::RemovePasskey{static_cast<std::uint64_t>(id), 0})).error().code,
            "owner_check_required");
  // This succeeds only if both refusals above left the passkey in place.
  ASSERT_TRUE(s().remove_passkey(id, rev, proof(right)));
  // A new proof for the same action doesn't help: the missing passkey is reported, not a conflict.
  EXPECT_EQ(s().remove_passkey(id, rev, proof(right)).error(),
            (ModelError{"not_found", "This login has no passkey any more. Nothing was removed."}));
}

}  // namespace
}  // namespace tovrel::owner::owner_store
