// The relay sync engine reaches a vault through VaultAccess: one operation that runs a step
// with the vault. For a Vault it runs the step on that vault; through the desktop app's
// shared open-vault slot it locks the slot for the step and refuses a vault that is not
// open, is locked, or is not the link's. Beside it, the three steps the engine runs through
// it: preparing a push, merging a copy made with another passphrase, and taking a copy's
// passphrase. Vault errors come back by the one mapping rule.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sync/state.hpp"
#include "sync/sync_error.hpp"
#include "sync/work_files.hpp"
#include "vault/merge/merge.hpp"
#include "vault/storage/slot.hpp"
#include "vault/sync_copies/copies.hpp"

namespace tovrel::sync {

// Whether the open vault is the link's vault (the desktop app compares canonical paths).
using SameVault = std::function<bool(const vault::Vault&)>;
using VaultStep = std::function<SyncStatus(vault::Vault&)>;

class VaultAccess {
 public:
  virtual ~VaultAccess() = default;
  // Runs `step` with the vault and returns its result.
  virtual SyncStatus with(const VaultStep& step) = 0;
};

// A vault that the caller holds.
class DirectAccess final : public VaultAccess {
 public:
  explicit DirectAccess(vault::Vault& vault) : vault_(vault) {}
  SyncStatus with(const VaultStep& step) override { return step(vault_); }

 private:
  vault::Vault& vault_;
};

// The shared open-vault slot with a same-vault check, locked for each step.
class SharedSlot final : public VaultAccess {
 public:
  SharedSlot(vault::SharedVaultSlot slot, SameVault same_vault)
      : slot_(std::move(slot)), same_vault_(std::move(same_vault)) {}
  SyncStatus with(const VaultStep& step) override;

 private:
  vault::SharedVaultSlot slot_;
  SameVault same_vault_;
};

// A push either needs no copy (the vault's record digest, as hex) or has one ready.
struct PreparedCopy {
  TempFile file;
  vault::sync::SyncCopy copy;
};
using PushPlan = std::variant<std::string, PreparedCopy>;

// The push preparation of a relay pass: the record digest of the vault, and when the pass
// may skip an unchanged vault and the digest equals `last_synced`, only that; otherwise a
// sync copy written into `work_file` (its folder made private first) under `device`, this
// device's name.
SyncResult<PushPlan> prepare_push(vault::Vault& vault, bool may_skip, const std::optional<std::string>& last_synced,
                                  const std::filesystem::path& work_file, std::string_view device);
SyncResult<vault::merge::MergeReport> merge_copy_with_passphrase(vault::Vault& vault,
                                                                 const std::filesystem::path& copy,
                                                                 std::string_view passphrase);
SyncStatus rekey_to_copy(vault::Vault& vault, const std::filesystem::path& copy, std::string_view passphrase);

}  // namespace tovrel::sync
