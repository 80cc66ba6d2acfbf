/*
 * Turns vault failures into the code and sentence shown to the owner, using a constant table
 * indexed by the failure's kind. Errors with their own wording go through the same constructor
 * function, fail.
 */
#include "owner/model/model_error.hpp"

#include <array>

namespace tovrel::owner::owner_store {

namespace {

// Rows must keep the order of the vault's error kinds. A missing row would still compile and leave
// an empty code and sentence at the end of the table.
struct Mapping {
  std::string_view code;
  std::string_view message;
};

// Indexed by the kind's position.
constexpr std::array<Mapping, vault::kVaultErrorKindCount> kMappings{{
    {"vault_locked", "The vault is locked. Unlock it first."},
    {"already_exists", "A file already exists at this path. Use a different path."},
    {"not_found", "The vault file or the item was not found."},
    {"conflict", "The item changed after you opened it. Open the item again."},
    {"invalid_input", "A value is not valid. Examine the required fields and the passphrase."},
    {"wrong_key", "The passphrase is incorrect, or the vault file is damaged."},
    {"unsupported_schema", "The vault file has a format that this app cannot read."},
    {"busy", "Another process uses the vault file. Try again later."},
    {"io", "The app cannot read or write the file. Examine the path and the file permissions."},
    {"storage", "The vault storage operation failed."},
    {"token_expired", "The agent token expired. Rotate the token in Agents."},
    {"sync_damaged", "The synced copy of the vault is damaged."},
    {"sync_other_vault", "The synced file holds another vault."},
    // A storage failure still, for the peers that read the code, with its cause in the sentence.
    {"storage", "The vault storage operation failed because the disk is full. Free some space and try again."},
}};

}  // namespace

// The sentence is copied but the code stays a view, so a code held in a temporary string would
// dangle.
ModelError fail(std::string_view code, std::string_view message) { return ModelError{code, std::string(message)}; }

ModelError map_err(vault::VaultError error) {
  const auto index = static_cast<std::size_t>(error.kind());
  // A kind beyond the table gets the general storage error instead of reading past the end.
  if (index >= kMappings.size()) return fail("storage", "The vault storage operation failed.");
  return fail(kMappings[index].code, kMappings[index].message);
}

}  // namespace tovrel::owner::owner_store
