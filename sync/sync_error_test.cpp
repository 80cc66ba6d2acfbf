/*
 * Pins what SyncError shows to the outside: the sentence from text(), the short diagnostic form
 * from debug(), equality, and how from_vault and from_merge turn vault errors into sync errors.
 * The tests share no state, so their order does not matter. Expected strings are written out in
 * full, so a reworded sentence must be changed here too.
 */
#include "sync/sync_error.hpp"

#include <gtest/gtest.h>

namespace tovrel::sync {
namespace {

using vault::VaultError;
using vault::VaultErrorKind;

TEST(SyncError, SentencesAreThoseOfTheTable) {
  struct Case {
    SyncError error;
    std::string_view text;
  };
  // The kinds with a payload are built through vault(), link() and relay(), and their sentence
  // follows the payload: UnknownKey and Malformed are both link refusals yet read differently.
  const Case cases[] = {
      {SyncErrorKind::NotEnabled, "sync is off for this vault"},
      {SyncErrorKind::NotDownloaded, "the synced file is not on this computer yet; wait for the download"},
      {SyncErrorKind::TimedOut,
       "the synced folder did not respond in time. The local vault is safe. Check the sync service and try again"},
      {SyncErrorKind::StaleCopy,
       "the relay has an older copy than this computer saw. To go on, select \u201cUse the relay copy\u2026\u201d in "
       "Settings > Vault > Sync"},
      {SyncErrorKind::TooLarge, "the vault is too large for the relay (64 MiB)"},
      {SyncErrorKind::PinMismatch, "This node's certificate changed. Pair again."},
      {SyncError::vault(VaultErrorKind::Locked), "the vault is locked"},
      {SyncError::vault(VaultErrorKind::NotFound), "the item or vault was not found"},
      {SyncError::link(LinkRefusal::UnknownKey), "Update Tovrel to use this code."},
      {SyncError::link(LinkRefusal::Malformed), "This code isn't valid. Make a new code on the node."},
      {SyncError::relay(RelayRefusal::RateLimited), "the relay asks to wait a minute"},
      {SyncError::relay(RelayRefusal::HostedRetired),
       "relay.tovrel.com no longer serves this. It serves Tovrel Connect only"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text) << c.error.debug();
  // text() takes no host, so the table expects a fixed one; refusal_text puts the given host at
  // the head of the same sentence.
  EXPECT_EQ(refusal_text(RelayRefusal::HostedRetired, "relay.example"),
            "relay.example no longer serves this. It serves Tovrel Connect only");
}

TEST(SyncError, EveryVariantHasANameAndASentence) {
  // Casting each index needs enumerators that run from 0 to kSyncErrorKindCount - 1 without gaps.
  // Kinds such as Relay are built here without naming a payload and must still give a sentence.
  for (int i = 0; i < kSyncErrorKindCount; ++i) {
    const SyncError error(static_cast<SyncErrorKind>(i));
    EXPECT_FALSE(kind_name(error.kind()).empty()) << i;
    EXPECT_FALSE(error.text().empty()) << i;
  }
  EXPECT_EQ(kind_name(SyncErrorKind::Relay), "Relay");
}

TEST(SyncError, DiagnosticFormWritesPayloadsAsTuples) {
  EXPECT_EQ(SyncError::vault(VaultErrorKind::Locked).debug(), "Vault(Locked)");
  EXPECT_EQ(SyncError::relay(RelayRefusal::Busy).debug(), "Relay(Busy)");
  EXPECT_EQ(SyncError::link(LinkRefusal::UnknownKey).debug(), "LinkInvalid(UnknownKey)");
  EXPECT_EQ(SyncError(SyncErrorKind::AlreadyEnabled).debug(), "AlreadyEnabled");
  // Equality covers the payload, not just the kind: both sides are Vault errors.
  EXPECT_NE(SyncError::vault(VaultErrorKind::Locked), SyncError::vault(VaultErrorKind::Io));
}

TEST(SyncError, VaultErrorsMapByTheOneRule) {
  // Damaged and OtherVault have sync kinds of their own; WrongKeyOrCorrupt stays wrapped as a
  // Vault payload.
  EXPECT_EQ(from_vault(VaultError(VaultErrorKind::Damaged)), SyncError(SyncErrorKind::Damaged));
  EXPECT_EQ(from_vault(VaultError(VaultErrorKind::OtherVault)), SyncError(SyncErrorKind::OtherVault));
  EXPECT_EQ(from_vault(VaultError(VaultErrorKind::WrongKeyOrCorrupt)),
            SyncError::vault(VaultErrorKind::WrongKeyOrCorrupt));
  // The merge mapping differs here: a key that does not fit becomes NeedsPassphrase, while Damaged
  // and Storage map as the general rule would.
  EXPECT_EQ(from_merge(VaultError(VaultErrorKind::WrongKeyOrCorrupt)), SyncError(SyncErrorKind::NeedsPassphrase));
  EXPECT_EQ(from_merge(VaultError(VaultErrorKind::Damaged)), SyncError(SyncErrorKind::Damaged));
  EXPECT_EQ(from_merge(VaultError(VaultErrorKind::Storage)), SyncError::vault(VaultErrorKind::Storage));
}

}  // namespace
}  // namespace tovrel::sync
