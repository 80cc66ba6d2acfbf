// The cloud-drive folders of this computer and the vault files in them: which drives the
// owner has (each with the app's folder "Tovrel" inside), whether a folder is there,
// missing or unavailable, one vault file's state (there, only in the cloud, absent), the
// listing of vault files with the numbered duplicates that cloud services make, the file
// name of a vault, and asking the cloud service for a download.
//
// The *_inner functions touch the disk and run as works on the deadline thread; `probe`,
// `folder_missing` and the others wrap them in directory::read. The name functions touch
// no disk. Thread-safety: no shared state except DOWNLOADS, guarded by its lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/sync_error.hpp"

namespace tovrel::sync::folder {

namespace fs = std::filesystem;

inline constexpr std::string_view kExtension = ".tovrel";
inline constexpr std::string_view kAppFolder = "Tovrel";
// The older placeholder of a file whose data is not on this computer: "." + name + this.
inline constexpr std::string_view kPlaceholderSuffix = ".icloud";
inline constexpr std::size_t kMaxFileNameBytes = 255;
// A vault name keeps at most this many bytes in its file name.
inline constexpr std::size_t kMaxStemBytes = 64;

// A detected drive and the app's folder inside it (which need not exist yet).
struct SyncFolder {
  std::string label;
  fs::path path;
  friend bool operator==(const SyncFolder&, const SyncFolder&) = default;
};

// A vault file found in a folder.
struct FolderEntry {
  std::string name;  // without placeholder decoration
  fs::path path;
  std::optional<std::string> duplicate_of;
  bool downloaded = true;
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

// What a folder and one vault file in it look like.
struct Probe {
  enum class Kind : std::uint8_t { Present, NotDownloaded, Absent, FolderMissing, Unavailable };
  Kind kind = Kind::Absent;
  fs::path path;  // the vault file's path for Present and NotDownloaded
  friend bool operator==(const Probe&, const Probe&) = default;
};

// HOME/Library/Mobile Documents/com~apple~CloudDocs.
fs::path icloud_drive(const fs::path& home);

// Whether the file's data is only in the cloud. No file system here marks files so, so
// only the placeholder names tell it.
bool is_dataless(const struct stat& info);

SyncResult<std::vector<SyncFolder>> detect_folders_in_inner(const fs::path& home);
// No value: the folder exists. Otherwise FolderMissing or Unavailable.
SyncResult<std::optional<Probe>> folder_missing_inner(const fs::path& folder);
SyncResult<Probe> probe_inner(const fs::path& folder, std::string_view file_name);
SyncResult<std::vector<FolderEntry>> list_folder_vaults_inner(const fs::path& folder);
SyncResult<std::vector<std::string>> duplicates_of(const fs::path& folder, std::string_view file_name);

// The same on the deadline thread (READER).
SyncResult<std::vector<SyncFolder>> try_detect_folders_in(const fs::path& home);
SyncResult<std::optional<Probe>> folder_missing(const fs::path& folder);
SyncResult<Probe> probe(const fs::path& folder, std::string_view file_name);
SyncResult<std::vector<FolderEntry>> list_folder_vaults(const fs::path& folder);

// The base of a numbered duplicate ("Name 2.tovrel" gives "Name.tovrel"), or none.
std::optional<std::string> duplicate_base(std::string_view name);
bool valid_file_name(std::string_view name);
std::string file_name_for(std::string_view vault_name);
std::string candidate_name(std::string_view file_name, std::uint32_t n);

// Asks the cloud service to download `path`; true when a download of it runs now. At most
// one download per path runs at a time from this process.
bool start_download(const fs::path& path);

}  // namespace tovrel::sync::folder
