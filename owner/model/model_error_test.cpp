/*
 * Pins the code and sentence for each vault failure kind, and checks that an error owns its
 * message. The expected texts are written out again here, so a changed sentence must be changed in
 * both places.
 */
#include "owner/model/model_error.hpp"

#include <gtest/gtest.h>

namespace tovrel::owner::owner_store {
namespace {

using vault::VaultError;
using vault::VaultErrorKind;

TEST(MapErr, EveryVaultKindHasItsCodeAndSentence) {
  struct Case {
    VaultErrorKind kind;
    std::string_view code;
    std::string_view message;
  };
  // Cases name their kind instead of relying on position, so a swapped or shifted row in the table
  // shows up as a mismatch. Storage and DiskFull share the code "storage"; only the sentence tells
  // them apart.
  const Case cases[] = {
      {VaultErrorKind::Locked, "vault_locked", "The vault is locked. Unlock it first."},
      {VaultErrorKind::AlreadyExists, "already_exists", "A file already exists at this path. Use a different path."},
      {VaultErrorKind::NotFound, "not_found", "The vault file or the item was not found."},
      {VaultErrorKind::Conflict, "conflict", "The item changed after you opened it. Open the item again."},
      {VaultErrorKind::InvalidInput, "invalid_input",
       "A value is not valid. Examine the required fields and the passphrase."},
      {VaultErrorKind::WrongKeyOrCorrupt, "wrong_key", "The passphrase is incorrect, or the vault file is damaged."},
      {VaultErrorKind::UnsupportedSchema, "unsupported_schema", "The vault file has a format that this app cannot read."},
      {VaultErrorKind::Busy, "busy", "Another process uses the vault file. Try again later."},
      {VaultErrorKind::Io, "io", "The app cannot read or write the file. Examine the path and the file permissions."},
      {VaultErrorKind::Storage, "storage", "The vault storage operation failed."},
      {VaultErrorKind::Expired, "token_expired", "The agent token expired. Rotate the token in Agents."},
      {VaultErrorKind::Damaged, "sync_damaged", "The synced copy of the vault is damaged."},
      {VaultErrorKind::OtherVault, "sync_other_vault", "The synced file holds another vault."},
      {VaultErrorKind::DiskFull, "storage", "The vault storage operation failed because the disk is full. Free some space and try again."},
  };
  // Fails when a kind is added to the count without a case here, and stops before the loop could
  // pass on an incomplete list.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(vault::kVaultErrorKindCount));
  for (const auto& c : cases) {
    const ModelError e = map_err(VaultError(c.kind));
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(Fail, CopiesTheMessage) {
  std::string text = "A file path is required.";
  const ModelError e = fail("invalid_input", text);
  // Emptying the source after the call shows that the error keeps its own copy of the sentence.
  text.clear();
  EXPECT_EQ(e, (ModelError{"invalid_input", "A file path is required."}));
}

}  // namespace
}  // namespace tovrel::owner::owner_store
