// The sync state file of one vault on this device: how the vault syncs (a cloud-drive
// folder or a relay), with which settings, and what this device last saw of the shared
// copy. One JSON object per vault in the data directory's folder "sync", replaced whole
// through a temporary file and a rename, so a reader sees the old or the new state.
// Thread-safety: no lock; callers never write one vault's state from two threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sync/sync_error.hpp"

namespace tovrel::sync {

enum class TransportKind : std::uint8_t { Folder, Relay };

// A relay head that the owner approved before the first relay sync of this device.
struct ApprovedHead {
  std::uint64_t version = 0;
  std::string head_sha256;
  friend bool operator==(const ApprovedHead&, const ApprovedHead&) = default;
};

inline constexpr std::uint32_t kFolderStateFormat = 2;
inline constexpr std::uint32_t kRelayStateFormat = 3;
// A state file holds at most this many bytes.
inline constexpr std::size_t kMaxStateBytes = 65536;

struct SyncState {
  std::uint32_t format = kFolderStateFormat;
  TransportKind transport = TransportKind::Folder;
  std::string file_name;
  std::string vault_id;
  std::optional<std::string> last_file_sha256;
  std::optional<std::string> last_content;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::filesystem::path> vault_path;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> relay_url;
  std::optional<std::string> team_id;
  std::optional<std::uint64_t> device_id;
  std::uint64_t last_remote_version = 0;
  std::optional<std::string> last_head_sha256;
  std::optional<ApprovedHead> approved_head;
  std::optional<std::string> store_account;
  std::optional<std::string> store_key;
  // The name this device goes by in the relay team, as the owner typed it; its sync copies
  // carry it. None for a state written before it was kept: the computer's name stands in.
  std::optional<std::string> device_name;

  // A folder state for a file name and vault id; everything else unset.
  static SyncState make(std::string file_name, std::string vault_id);
  static SyncState make_relay(std::string relay_url, std::string team_id, std::uint64_t device_id,
                              std::string vault_id);

  bool is_valid() const;
  friend bool operator==(const SyncState&, const SyncState&) = default;
};

namespace state {

// The data directory's folder of sync states ("sync"), one "<sync id>.json" per vault.
std::filesystem::path folder(const std::filesystem::path& data_dir);
// The state at `path`; none when the file does not exist; State when it is damaged.
SyncResult<std::optional<SyncState>> read(const std::filesystem::path& path);
// Replaces the file with `state` (without an approved head that a synced relay state no
// longer needs). State for an invalid state, Io for a file failure.
SyncStatus write(const std::filesystem::path& path, const SyncState& state);
// Replaces the file at `path` with `text` as a private file, through "<path>.tmp" (which a
// crashed write may have left): Io for a file failure.
SyncStatus write_text(const std::filesystem::path& path, std::string_view text);
// Removes the file; a missing file is fine.
SyncStatus remove(const std::filesystem::path& path);
// Makes `path` a directory (0700 for what it creates).
SyncStatus ensure_private_dir(const std::filesystem::path& path);
// The file text of a state: two-space indentation, table order, a final line feed.
SyncResult<std::string> to_text(const SyncState& state);

}  // namespace state
}  // namespace tovrel::sync
