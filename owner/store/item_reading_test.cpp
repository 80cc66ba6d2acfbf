/*
 * Runs `OwnerSession::search` against a vault file in a temporary home and checks what rows
 * contain, when cached answers are renewed or dropped, and where a long list is cut. The fixture
 * gives each test its own file and session, so exact counts hold. Items go in through a guard on
 * the slot, which must be gone before `search` takes the same lock.
 */
#include "owner/store/item_reading.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel::owner::owner_store {
namespace {

constexpr std::string_view kPass = "twelve bytes";

vault::Field plain(std::string name, std::string_view value) {
  return vault::Field{std::move(name), vault::SecretValue(value), false};
}

// An API key item with plain fields given as (name, value) pairs.
vault::ItemDraft api_key(std::string title, std::vector<std::pair<std::string, std::string>> extra = {}) {
  vault::ItemDraft d;
  d.title = std::move(title);
  d.kind = vault::CredentialKind::ApiKey;
  d.fields.push_back(vault::Field{"token", vault::SecretValue("ghp_secret"), true});
  for (auto& [name, value] : extra) d.fields.push_back(plain(name, value));
  return d;
}

class ItemReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.create_file((home_.path() / "v.db").string(), kPass));
    // With `false` the unlock isn't tied to a window generation, so the 0 after it is only a
    // filler.
    ASSERT_TRUE(session_.unlock_checked(kPass, false, 0, 2));
  }
  // Gives 0 after recording a failure. The guard ends on return, so the caller can search right
  // away.
  std::int64_t add(vault::ItemDraft draft) {
    auto guard = session_.unlocked();
    auto added = (*guard)->add(std::move(draft));
    EXPECT_TRUE(added);
    return added ? added->id : 0;
  }

  tovrel::testing::TempHome home_;
  OwnerSession session_;
};

TEST_F(ItemReadingTest, RowsCarryServiceAndProjectButNeverASecret) {
  const auto id = add(api_key("GitHub", {{"service", "github"}, {"project", "acme"}}));
  const auto bare = add(api_key("Bare"));
  auto rows = session_.search("");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (OwnerSummary{id, "GitHub", vault::CredentialKind::ApiKey, 1, "github", "acme"}));
  // A missing service or project reads as an empty string, not as an error.
  EXPECT_EQ((*rows)[1], (OwnerSummary{bare, "Bare", vault::CredentialKind::ApiKey, 1, "", ""}));
}

TEST_F(ItemReadingTest, TheCacheHoldsUntilTheVaultChanges) {
  add(api_key("GitHub", {{"website", "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV"}, {"username", "octo"}}));
  EXPECT_EQ(session_.search("octo")->size(), 1u) << "identity fields are searched";
  EXPECT_EQ(session_.search("otpauth")->size(), 0u) << "a setup link is not";
  EXPECT_EQ(session_.search("")->size(), 1u);
  EXPECT_FALSE(session_.search_cache().empty());

  add(api_key("Second"));
  // This repeats the empty query that was just cached with one row. A stale hit would give 1; the
  // insert changed the key, so the vault is read again.
  EXPECT_EQ(session_.search("")->size(), 2u) << "a change through the session's connection renews the answer";

  ASSERT_TRUE(session_.lock_ending_runs(nullptr, kLockReason));
  // The refused search empties the cache itself, which the last check relies on.
  const auto locked = session_.search("");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), (ModelError{"vault_locked", "The vault is locked."}));
  EXPECT_TRUE(session_.search_cache().empty());
}

TEST_F(ItemReadingTest, ListingKeepsWorkingPastAThousandItems) {
  {
    // This block ends the guard before `search`: the mutex isn't re-entrant, and locking it twice
    // on one thread is undefined.
    auto guard = session_.unlocked();
    for (int i = 0; i < 1001; ++i) ASSERT_TRUE((*guard)->add(api_key("item " + std::to_string(i))));
  }
  auto rows = session_.search("");
  ASSERT_TRUE(rows) << rows.error().message;
  // "item 0" to "item 1000" were added, so the one left out is "item 1000".
  EXPECT_EQ(rows->size(), 1000u) << "the first thousand, lowest ids first";
  EXPECT_EQ(rows->front().name, "item 0");
}

}  // namespace
}  // namespace tovrel::owner::owner_store
