/*
 * Finds cloud-drive folders, reports the state of vault files in them, and converts between vault
 * names and file names. Functions ending in _inner do blocking file system calls on the calling
 * thread; their public counterparts pass copies of the arguments to directory::read, which bounds
 * the wait. Probing and listing both begin with folder_missing_inner, so a missing folder and an
 * unreachable one stay apart. Names made by file_name_for and candidate_name are shaped so that
 * duplicate_base does not take them for a cloud service's numbered copy. Downloads run as child
 * processes, with a waiting thread for each and a locked set of paths in progress.
 */
#include "sync/folder.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "platform/download_starter.hpp"
#include "sync/directory.hpp"

namespace tovrel::sync::folder {
namespace {

// Follows symbolic links, and an error such as a denied permission reads as "not a directory".
bool is_directory_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// "." + name + ".icloud", at least 8 bytes: the name between, else none.
std::optional<std::string> placeholder_target(std::string_view name) {
  // The length check keeps the subtraction below from wrapping: ".icloud" alone has 7 bytes and
  // passes both other tests, yet 7 - 1 - 7 is negative. "..icloud" has 8 bytes and gives an empty
  // name, which valid_file_name later rejects.
  if (name.size() < 8 || !name.starts_with('.') || !name.ends_with(kPlaceholderSuffix)) return std::nullopt;
  return std::string(name.substr(1, name.size() - 1 - kPlaceholderSuffix.size()));
}

struct Label {
  std::string_view prefix;
  std::string_view base;
};
constexpr Label kLabels[] = {
    {"GoogleDrive", "Google Drive"}, {"OneDrive", "OneDrive"}, {"Dropbox", "Dropbox"}, {"Box", "Box"}};

// Turns a drive's folder name into its label: "GoogleDrive-me" gives "Google Drive (me)", and
// "Dropbox" stays "Dropbox". `base_out` receives a view into the constant table, or an empty view
// when no prefix matches and the name itself is the label.
std::string drive_label(std::string_view name, std::string_view& base_out) {
  for (const auto& label : kLabels) {
    if (!name.starts_with(label.prefix)) continue;
    base_out = label.base;
    std::string_view rest = name.substr(label.prefix.size());
    while (rest.starts_with('-')) rest.remove_prefix(1);
    rest = text::trim_white_space(rest);
    if (rest.empty()) return std::string(label.base);
    return std::string(label.base) + " (" + std::string(rest) + ")";
  }
  base_out = {};
  return std::string(name);
}

// Every name of a folder, or Io when the folder cannot be listed or an entry read.
SyncResult<std::vector<std::string>> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(SyncErrorKind::Io);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(SyncErrorKind::Io);
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop. Without
  // this check a listing cut short would pass for a complete one.
  if (ec) return fail(SyncErrorKind::Io);
  return names;
}

// The paths whose download runs now, compared as given and not resolved; `mutex` guards `running`.
struct Downloads {
  std::mutex mutex;
  std::set<fs::path> running;
};

Downloads& downloads() {
  static auto* set = new Downloads;  // never destroyed: waiting threads may outlive main
  return *set;
}

void forget_download(const fs::path& path) {
  auto& set = downloads();
  std::lock_guard lock(set.mutex);
  set.running.erase(path);
}

}  // namespace

fs::path icloud_drive(const fs::path& home) {
  return home / "Library" / "Mobile Documents" / "com~apple~CloudDocs";
}

bool is_dataless(const struct stat&) { return false; }

// Gives iCloud Drive first, then the drives under CloudStorage in path order, then a Dropbox
// folder directly in the home folder. The app's folder need not exist in them; only the drive
// itself is checked.
SyncResult<std::vector<SyncFolder>> detect_folders_in_inner(const fs::path& home) {
  std::vector<SyncFolder> found;
  if (is_directory_followed(icloud_drive(home))) found.push_back({"iCloud Drive", icloud_drive(home) / kAppFolder});

  const fs::path storage = home / "Library" / "CloudStorage";
  std::error_code ec;
  fs::directory_iterator it(storage, ec);
  // A computer without a CloudStorage folder simply has no such drives; another error fails the
  // whole detection instead of giving a partial list.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(SyncErrorKind::Io);
  if (!ec) {
    std::vector<fs::path> drives;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(SyncErrorKind::Io);
      if (is_directory_followed(it->path())) drives.push_back(it->path());
    }
    if (ec) return fail(SyncErrorKind::Io);
    std::sort(drives.begin(), drives.end());
    for (const auto& drive : drives) {
      const std::string name = drive.filename().string();
      if (!text::is_valid_utf8(name)) continue;
      std::string_view base;
      std::string label = drive_label(name, base);
      fs::path root = drive;
      // The root of a Google drive is not used for the app's folder when it has a "My Drive"
      // inside; that inner folder is taken instead.
      if (base == "Google Drive" && is_directory_followed(drive / "My Drive")) root = drive / "My Drive";
      found.push_back({std::move(label), root / kAppFolder});
    }
  }

  // The home folder's Dropbox counts only when CloudStorage gave none, so that one service is not
  // offered twice. Labels such as "Dropbox (Work)" match as well.
  const bool has_dropbox =
      std::any_of(found.begin(), found.end(), [](const SyncFolder& f) { return f.label.starts_with("Dropbox"); });
  if (!has_dropbox && is_directory_followed(home / "Dropbox")) {
    found.push_back({"Dropbox", home / "Dropbox" / kAppFolder});
  }
  return found;
}

SyncResult<std::optional<Probe>> folder_missing_inner(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return std::optional<Probe>();
    // Something other than a folder under this name is an error, not a Probe: creating the folder
    // could not succeed here.
    return fail(SyncErrorKind::FolderUnavailable);
  }
  if (errno == ENOENT) {
    // A missing folder is FolderMissing, and may be created, only when its parent is a folder.
    // With the parent gone too, the drive itself is taken to be away and the answer is
    // Unavailable. The root, which is its own parent, falls under Unavailable as well.
    const fs::path parent = folder.parent_path();
    if (!folder.has_parent_path() || parent == folder || !is_directory_followed(parent)) {
      return std::optional<Probe>(Probe{Probe::Kind::Unavailable, {}});
    }
    return std::optional<Probe>(Probe{Probe::Kind::FolderMissing, {}});
  }
  return std::optional<Probe>(Probe{Probe::Kind::Unavailable, {}});
}

SyncResult<Probe> probe_inner(const fs::path& folder, std::string_view file_name) {
  auto missing = folder_missing_inner(folder);
  if (!missing) return fail(missing.error());
  if (*missing) return **missing;
  const fs::path file = folder / std::string(file_name);
  struct stat info {};
  // lstat does not follow links, so a symbolic link under the vault's name is Io, as a folder
  // would be.
  if (::lstat(file.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return fail(SyncErrorKind::Io);
    return Probe{is_dataless(info) ? Probe::Kind::NotDownloaded : Probe::Kind::Present, file};
  }
  if (errno != ENOENT) return fail(SyncErrorKind::Io);
  // Looked for only after the real name is missing, so a file that is here wins over a leftover
  // placeholder. The returned path is the real name, where the data will appear once downloaded.
  const fs::path placeholder = folder / ("." + std::string(file_name) + std::string(kPlaceholderSuffix));
  if (::lstat(placeholder.c_str(), &info) == 0) return Probe{Probe::Kind::NotDownloaded, file};
  if (errno == ENOENT) return Probe{Probe::Kind::Absent, {}};
  return fail(SyncErrorKind::Io);
}

SyncResult<std::vector<FolderEntry>> list_folder_vaults_inner(const fs::path& folder) {
  auto missing = folder_missing_inner(folder);
  if (!missing) return fail(missing.error());
  // An unreachable folder is an error, while one not created yet is an empty list: a caller can
  // show "no vaults" only for the second.
  if (*missing && (*missing)->kind == Probe::Kind::Unavailable) return fail(SyncErrorKind::FolderUnavailable);
  if (*missing) return std::vector<FolderEntry>();

  auto names = entry_names(folder);
  if (!names) return fail(names.error());
  std::vector<FolderEntry> entries;
  // Names already listed; a file and its placeholder give the same candidate and so make one
  // entry. The second pass below also searches it.
  std::set<std::string, std::less<>> kept;
  for (const auto& name : *names) {
    if (!text::is_valid_utf8(name)) continue;
    std::string candidate;
    bool downloaded = true;
    if (auto target = placeholder_target(name)) {
      candidate = std::move(*target);
      downloaded = false;
    } else {
      struct stat info {};
      if (::lstat((folder / name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      candidate = name;
      downloaded = !is_dataless(info);
    }
    if (!valid_file_name(candidate) || kept.contains(candidate)) continue;
    kept.insert(candidate);
    entries.push_back({candidate, folder / candidate, std::nullopt, downloaded});
  }
  // Needs a pass of its own, because a folder lists names in no set order and "Work 2.tovrel" may
  // come before "Work.tovrel". A numbered name whose base is not in the folder is listed as an
  // ordinary vault.
  for (auto& entry : entries) {
    auto base = duplicate_base(entry.name);
    if (base && kept.contains(*base)) entry.duplicate_of = std::move(base);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

// Unlike the listing, this does not ask that `file_name` itself be there, so copies are found even
// when the original is gone. It reads the disk without a deadline of its own and belongs inside a
// directory::read work.
SyncResult<std::vector<std::string>> duplicates_of(const fs::path& folder, std::string_view file_name) {
  auto names = entry_names(folder);
  if (!names) return fail(names.error());
  std::vector<std::string> found;
  for (auto& name : *names) {
    if (!text::is_valid_utf8(name)) continue;
    std::string candidate = placeholder_target(name).value_or(name);
    auto base = duplicate_base(candidate);
    if (base && *base == file_name && std::find(found.begin(), found.end(), candidate) == found.end()) {
      found.push_back(std::move(candidate));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

SyncResult<std::vector<SyncFolder>> try_detect_folders_in(const fs::path& home) {
  // Captured by value, here and in the wrappers below, because the thread may still run after the
  // caller has given up and its arguments are gone.
  return directory::read([home]() { return detect_folders_in_inner(home); });
}

SyncResult<std::optional<Probe>> folder_missing(const fs::path& folder) {
  return directory::read([folder]() { return folder_missing_inner(folder); });
}

SyncResult<Probe> probe(const fs::path& folder, std::string_view file_name) {
  // The view is copied into a string before the thread starts; a view would dangle after a
  // timeout.
  return directory::read([folder, name = std::string(file_name)]() { return probe_inner(folder, name); });
}

SyncResult<std::vector<FolderEntry>> list_folder_vaults(const fs::path& folder) {
  return directory::read([folder]() { return list_folder_vaults_inner(folder); });
}

std::optional<std::string> duplicate_base(std::string_view name) {
  if (!name.ends_with(kExtension)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kExtension.size());
  // The last space counts, so "My Work 3.tovrel" gives "My Work.tovrel".
  const auto space = stem.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view digits = stem.substr(space + 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto value = ascii::parse_decimal(digits, UINT32_MAX);
  // Numbered copies start at 2: "Work 1.tovrel" is a name of its own, as is a number that does not
  // parse within 32 bits.
  if (!value || *value < 2) return std::nullopt;
  const std::string_view before = stem.substr(0, space);
  if (before.empty()) return std::nullopt;
  return std::string(before) + std::string(kExtension);
}

// Accepts a name that can be joined to a folder as one component. At least one byte must stand
// before the extension, and a leading dot is refused, which also keeps placeholders out.
bool valid_file_name(std::string_view name) {
  if (name.size() < kExtension.size() + 1 || name.size() > kMaxFileNameBytes) return false;
  if (!name.ends_with(kExtension) || name.starts_with('.')) return false;
  if (name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) return false;
  return !text::has_control(name);
}

// Builds a file name from a free-form vault name: "a/b:c" gives "a-b-c.tovrel". An extension typed
// by the owner is dropped first, so it is not doubled.
std::string file_name_for(std::string_view vault_name) {
  std::string_view name = text::trim_white_space(vault_name);
  if (name.size() >= kExtension.size() && name.ends_with(kExtension)) name.remove_suffix(kExtension.size());

  std::string out;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto decoded = text::decode_utf8(name, pos);
    const bool replaced = text::is_control(decoded.code_point) || decoded.code_point == '/' ||
                          decoded.code_point == ':' || decoded.code_point == '\\';
    const std::size_t length = replaced ? 1 : decoded.length;
    // Checked before appending, so the cut falls between characters: with 63 bytes kept, a
    // two-byte character would make 65 and ends the loop. A replaced character counts as the one
    // byte of its hyphen.
    if (out.size() + length > kMaxStemBytes) break;
    if (replaced) {
      out.push_back('-');
    } else {
      out.append(name.substr(pos, decoded.length));
    }
    pos += decoded.length;
  }

  std::string_view trimmed = out;
  while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
  std::string result(text::trim_white_space(trimmed));

  // "Work 2" would read as the second copy of "Work" that a cloud service made.
  const auto space = result.rfind(' ');
  if (space != std::string::npos && space > 0 && space + 1 < result.size() &&
      std::all_of(result.begin() + static_cast<std::ptrdiff_t>(space) + 1, result.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    result[space] = '-';
  }
  // Reached by names such as "..." or blanks, of which nothing is left.
  if (result.empty()) result = "Vault";
  return result + std::string(kExtension);
}

// The n-th name to try: 1 gives "Work.tovrel" itself and 2 gives "Work-2.tovrel". The hyphen
// matters, since with a space duplicate_base would read it as a copy of "Work.tovrel".
std::string candidate_name(std::string_view file_name, std::uint32_t n) {
  if (n <= 1) return std::string(file_name);
  std::string_view stem = file_name;
  if (stem.size() >= kExtension.size() && stem.ends_with(kExtension)) stem.remove_suffix(kExtension.size());
  return std::string(stem) + "-" + std::to_string(n) + std::string(kExtension);
}

bool start_download(const fs::path& path) {
  {
    auto& set = downloads();
    std::lock_guard lock(set.mutex);
    // The path enters the set before the child starts, so two callers at once cannot both start
    // one. The second gets true without a child of its own.
    if (!set.running.insert(path).second) return true;
  }
  auto child = platform::download_starter()->start(path);
  if (!child) {
    forget_download(path);
    return false;
  }
  try {
    std::thread waiter([child = std::move(*child), path]() mutable {
      int status = 0;
      // A signal can interrupt the wait; without the retry the path would leave the set while the
      // child still runs.
      while (::waitpid(child.pid(), &status, 0) < 0 && errno == EINTR) {
      }
      // The child is reaped by now and its pid may be given to another process, so the owner must
      // drop it before going out of scope, where it would stop and reap it.
      child.forget();
      forget_download(path);
    });
    waiter.detach();
  } catch (const std::system_error&) {
    // No thread to wait for it: the child is stopped and reaped here (by its owner going
    // out of scope) and the path leaves the set, so a later call may try again.
    forget_download(path);
    return false;
  }
  return true;
}

}  // namespace tovrel::sync::folder
