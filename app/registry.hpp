// The vault registry: the list of vault files the app knows, kept in "vaults.json" in the
// data directory. Each entry has a display name, a stable id, the file's absolute path, when
// it was added and last opened, and how it syncs. Loading always gives a list: a missing
// file is rebuilt from the vault files in the "vaults" folder, a damaged one is moved aside
// first and the owner is told. Saving writes a temporary file and renames it, so a reader
// sees the old list or the new one. Keys this version does not read survive a load and a
// save. The registry never creates, moves or deletes a vault file.
// Plain values without locks: one owner changes a list; readers may read the file any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovrel::vaults {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kFormat = 1;
inline constexpr std::size_t kMaxVaults = 100;
inline constexpr std::size_t kMaxNameChars = 40;
inline constexpr std::string_view kFileName = "vaults.json";

// Keys of a JSON object that this version does not read, kept for the next save.
using Extra = std::map<std::string, json::OrderedJson>;

struct RelayLink {
  std::string url;
  std::string team_id;
  std::uint64_t device_id = 0;
  std::optional<std::string> pin;
  std::vector<std::string> alt;
  bool connect = false;
  Extra extra;

  static RelayLink make(std::string url, std::string team_id, std::uint64_t device_id);
  friend bool operator==(const RelayLink&, const RelayLink&) = default;
};

struct SyncLink {
  std::string state;  // the sync state file's name without ".json"
  fs::path folder;    // empty for relay-only sync
  std::string file;
  std::optional<RelayLink> relay;
  Extra extra;

  static SyncLink make(std::string state, fs::path folder, std::string file);
  // `folder` / `file` when `file` is a plain file name and `folder` is absolute.
  std::optional<fs::path> file_path() const;
  friend bool operator==(const SyncLink&, const SyncLink&) = default;
};

struct VaultEntry {
  std::string id;
  std::string name;
  fs::path path;
  std::uint64_t added_at = 0;
  std::optional<std::uint64_t> last_opened_at;
  std::optional<SyncLink> sync;
  Extra extra;

  // The sync state's name when the entry syncs and the name is a valid id.
  std::optional<std::string> sync_state() const;
  // Under the same condition, the sync copy's path.
  std::optional<fs::path> sync_file() const;
  // Under the same condition, the relay it syncs through, when the record names one.
  std::optional<RelayLink> sync_relay() const;
  friend bool operator==(const VaultEntry&, const VaultEntry&) = default;
};

struct RegistryError {
  enum class Kind { InvalidName, NameTaken, InvalidPath, AlreadyListed, NotFound, TooMany, Invalid, NewerFormat, Io };
  Kind kind = Kind::Io;
  std::string detail;          // the name, the reason or the system error, as the kind says
  std::uint32_t format = 0;    // NewerFormat: the format found

  // The text shown to the owner.
  std::string message() const;
  friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

template <class T>
using RegistryResult = Expected<T, RegistryError>;

struct Loaded;

struct Registry {
  std::uint32_t version = kFormat;
  std::optional<std::string> last_used;
  std::vector<VaultEntry> vaults;
  Extra extra;

  // The list and, when it had to be rebuilt or saved and that went wrong, a note for the owner.
  static Loaded load(const fs::path& data_dir);
  // The list in "vaults.json"; none when the file does not exist.
  static RegistryResult<std::optional<Registry>> read(const fs::path& data_dir);
  static RegistryResult<Registry> parse(std::string_view text);
  // A new list of "vault.db" (as "Personal") and the "*.db" files in "vaults".
  static Registry rebuild(const fs::path& data_dir);

  RegistryResult<void> save(const fs::path& data_dir) const;
  // Two-space indented JSON ending with a line feed; InvalidPath when a path is not UTF-8.
  RegistryResult<std::string> to_json() const;

  // The trimmed name when a vault with this name and file may be added.
  RegistryResult<std::string> check_new(std::string_view name, const fs::path& path) const;
  // Appends the vault after check_new and returns its new id.
  RegistryResult<std::string> add(std::string_view name, const fs::path& path, std::uint64_t added_at);
  RegistryResult<VaultEntry> remove(std::string_view id);
  RegistryResult<void> rename(std::string_view id, std::string_view name);
  RegistryResult<void> mark_opened(std::string_view id, std::uint64_t at);
  VaultEntry* entry_mut(std::string_view id);
  // The entry whose file is this file, compared as given, then by canonical paths.
  const VaultEntry* find_path(const fs::path& path) const;
  bool name_is_free(std::string_view name, std::optional<std::string_view> ignore_id = std::nullopt) const;
  // The name, or the name with " 2" ... " 101", that no entry has.
  std::string free_name(std::string_view wanted) const;
  // "vaults/<slug>.db", "<slug>-2.db", ... : the first path nothing uses.
  fs::path new_vault_path(const fs::path& data_dir, std::string_view name) const;

  friend bool operator==(const Registry&, const Registry&) = default;
};

struct Loaded {
  Registry registry;
  std::optional<std::string> note;
};

// "vaults.json" in `data_dir`.
fs::path registry_path(const fs::path& data_dir);
// The name trimmed, 1 to 40 characters without control characters; else InvalidName.
RegistryResult<std::string> check_name(std::string_view name);
// A display name from a file name: without its extension, controls as spaces, at most 40.
std::string name_from_path(const fs::path& path);
// A lower-case, file-name-safe form of a name ("My Vault!" gives "my-vault").
std::string slug(std::string_view name);
// 32 lower-case hexadecimal digits.
std::string new_id();
// Seconds since 1970; 0 when the clock is before it.
std::uint64_t now();
// An id of 1 to 64 characters from A-Z, a-z, 0-9, "-" and "_".
bool is_valid_id(std::string_view id);

}  // namespace tovrel::vaults
