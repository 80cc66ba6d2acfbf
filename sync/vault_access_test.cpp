/*
 * Checks when a step may reach the vault and when a push writes a copy. Both tests use a real
 * vault from the fixture, and the second also follows the work file's lifetime through the plan
 * that owns it.
 */
#include "sync/vault_access.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "vault/merge/record_digest.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::sync {
namespace {

using vault::VaultErrorKind;
using vault::testing::kTestPassphrase;
using vault::testing::TestVault;

TEST(VaultAccessSteps, TheSharedSlotRunsAStepOnlyOnTheLinksOpenVault) {
  TestVault tv;
  auto slot = std::make_shared<vault::VaultSlot>();
  int runs = 0;
  const VaultStep step = [&](vault::Vault&) -> SyncStatus {
    ++runs;
    return {};
  };
  // The check accepts any vault, so this refusal comes from the empty slot alone.
  SharedSlot empty(slot, [](const vault::Vault&) { return true; });
  EXPECT_EQ(empty.with(step).error(), SyncError::vault(VaultErrorKind::Locked));
  tv.close();
  slot->vault.emplace(*vault::Vault::open(tv.path()));
  ASSERT_TRUE(slot->vault->unlock(kTestPassphrase));
  // Now the vault is open and unlocked, so only the failing same-vault check can refuse.
  SharedSlot other(slot, [](const vault::Vault&) { return false; });
  EXPECT_EQ(other.with(step).error(), SyncError::vault(VaultErrorKind::Locked));
  SharedSlot same(slot, [](const vault::Vault&) { return true; });
  EXPECT_TRUE(same.with(step));
  DirectAccess direct(*slot->vault);
  EXPECT_TRUE(direct.with(step));
  // Just the shared slot with a passing check and the direct access ran the step; the two refusals
  // left the counter alone.
  EXPECT_EQ(runs, 2);
}

TEST(VaultAccessSteps, APushIsPreparedOnlyWhenTheVaultChanged) {
  TestVault tv;
  const auto work = tv.home() / "relay" / "push";
  auto digest = vault::merge::sync_content_digest(tv.conn(), vault::sync::Schema::Main, 34);
  const std::string hex = codec::hex_encode(*digest);
  auto skipped = prepare_push(tv.vault(), true, hex, work, "Mac A");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(std::get<std::string>(*skipped), hex);
  EXPECT_FALSE(std::filesystem::exists(work));

  // The digest still matches, but may_skip is false, so a copy is written anyway.
  auto made = prepare_push(tv.vault(), false, hex, work, "Mac A");
  ASSERT_TRUE(made) << made.error().debug();
  auto& prepared = std::get<PreparedCopy>(*made);
  EXPECT_TRUE(std::filesystem::exists(work));
  EXPECT_EQ(prepared.copy.record_digest, *digest);
  made = SyncResult<PushPlan>(std::string());  // dropping the plan removes its work file
  EXPECT_FALSE(std::filesystem::exists(work));

  // For a path without a file the two steps answer differently: the merge reports a key problem,
  // the rekey a missing file.
  EXPECT_EQ(merge_copy_with_passphrase(tv.vault(), tv.home() / "none", "another passphrase").error(),
            SyncError::vault(VaultErrorKind::WrongKeyOrCorrupt));
  EXPECT_EQ(rekey_to_copy(tv.vault(), tv.home() / "none", "another passphrase").error(),
            SyncError::vault(VaultErrorKind::NotFound));
}

}  // namespace
}  // namespace tovrel::sync
