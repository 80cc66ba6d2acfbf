// Folder sync of one vault: the folder of a cloud-drive service holds one stripped sync copy
// of the vault under the file name chosen when sync was turned on, and each device keeps a
// sync state file that records which folder file and which content it last synced. `sync`
// reads the folder file's head, merges the file when it changed since the last sync, and
// puts a new copy when the vault holds what the folder file lacks. The other operations
// turn sync on, adopt a folder file as the local vault, report the file's state, and take
// over a passphrase changed on another device.
//
// Every operation runs on its caller's thread; the folder calls that may hang run on the
// deadline threads (sync/directory.hpp). FolderSync takes no lock: the desktop app holds its
// folder-sync lock around enable, adopt, take_new_passphrase, replace_synced_file and the
// pass, and the open-vault slot's lock after it. A FolderSync holds no open files; copies
// are cheap (four paths and a shared cloud probe).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/cloud.hpp"
#include "sync/folder_transport.hpp"
#include "sync/outcome.hpp"
#include "sync/state.hpp"
#include "sync/sync_error.hpp"
#include "vault/sync_copies/copies.hpp"
#include "vault/vault.hpp"

namespace tovrel::sync {

namespace fs = std::filesystem;

// The schema a merged copy must have for its content to count as current.
inline constexpr int kCurrentSchema = 34;

// Where one vault's folder sync lives.
struct SyncConfig {
  fs::path vault_path;
  fs::path folder;
  fs::path state_path;  // data directory / "sync" / (sync id + ".json")
  fs::path state_dir;   // data directory / "sync", also the place of the work files

  static SyncConfig in_data_dir(const fs::path& data_dir, fs::path vault_path, fs::path folder,
                                std::string_view sync_id);
  friend bool operator==(const SyncConfig&, const SyncConfig&) = default;
};

struct EnableReport {
  SyncOutcome outcome;
  std::string file_name;
  bool merged_existing = false;  // the folder held this vault's file already and it was merged
};

struct AdoptReport {
  vault::sync::SyncIdentity identity;
  std::string file_name;
};

struct StatusReport {
  std::optional<std::int64_t> last_sync_at;
  std::string file_name;
  fs::path path;
  std::vector<std::string> duplicates;
  std::optional<std::string> file_sha256;
  std::optional<std::string> last_file_sha256;
  FileStatus status = FileStatus::Missing;
};

// The kinds of work files: "." + file name + "." + kind, in the state folder.
enum class WorkKind : std::uint8_t { Push, Merge, Adopt, Check, Passphrase };
fs::path work_file(const fs::path& state_dir, std::string_view file_name, WorkKind kind);

// Paths equal component by component: a doubled separator, an inner "." or a trailing
// separator makes no difference.
bool same_path(const fs::path& a, const fs::path& b);

class FolderSync {
 public:
  // With the process's shared cloud probe.
  explicit FolderSync(SyncConfig config);
  FolderSync(SyncConfig config, std::shared_ptr<cloud::CloudProbe> cloud);

  SyncResult<EnableReport> enable(vault::Vault& vault, std::string_view display_name);
  // Makes the folder file `file_name` the local vault at the configured path.
  SyncResult<std::pair<vault::Vault, AdoptReport>> adopt(std::string_view file_name, std::string_view passphrase);
  SyncResult<SyncOutcome> sync(vault::Vault& vault);
  SyncResult<SyncOutcome> sync_with(vault::Vault& vault, SyncState state);
  // Writes a new copy into the folder and records it in `state` (the caller writes the file).
  SyncStatus push(vault::Vault& vault, SyncState& state);
  SyncResult<StatusReport> status();
  SyncResult<bool> local_changed(vault::Vault& vault);
  SyncResult<bool> request_download();
  // Overwrites the folder file with the local vault, whatever it holds.
  SyncResult<SyncOutcome> replace_synced_file(vault::Vault& vault);
  // Takes over the passphrase another device gave the vault, then syncs.
  SyncResult<SyncOutcome> take_new_passphrase(vault::Vault& vault, std::string_view passphrase);

  // Creates the state folder if needed; the "adopt" work file's path.
  static SyncResult<fs::path> work_path(const fs::path& state_dir, std::string_view file_name);

  const SyncConfig& config() const { return config_; }
  const std::shared_ptr<cloud::CloudProbe>& cloud() const { return cloud_; }

 private:
  SyncResult<SyncState> read_folder_state() const;
  SyncStatus write_state(const SyncState& state) const;
  SyncStatus require_config_path(const vault::Vault& vault) const;
  SyncStatus require_unlocked_vault(vault::Vault& vault, std::string_view expected_id) const;
  bool cloud_not_current(const fs::path& path) const;
  SyncStatus ensure_state_dir() const;

  SyncConfig config_;
  std::shared_ptr<cloud::CloudProbe> cloud_;
};

}  // namespace tovrel::sync
