/*
 * Builds the set of folders and files closed to agent-credential requests and answers whether a
 * path falls in it. build_protected gathers the fixed folders, the open vault and the vaults of
 * the installed source, then adds the canonical form of each path that has one. covers compares a
 * path with that set in up to three spellings, so links and ".." do not hide a protected place.
 * The installed source is the one piece of shared state, and a mutex guards it.
 */
#include "broker/actions/protected_paths.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace tovrel::broker::agent_items {
namespace {

namespace fs = std::filesystem;

std::mutex registered_mutex;
std::shared_ptr<const RegisteredVaults> registered_source;

// Hands out a counted copy, so the lock is released before read() runs and the source stays alive
// even if another one is installed meanwhile.
std::shared_ptr<const RegisteredVaults> registered() {
  std::lock_guard lock(registered_mutex);
  return registered_source;
}

std::optional<std::string> home() {
  const char* value = std::getenv("HOME");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool inside(const fs::path& path, const fs::path& dir) { return files::path_within(path, dir); }

bool covered_as_written(const Protected& set, const fs::path& path) {
  for (const fs::path& dir : set.dirs) {
    if (inside(path, dir)) return true;
  }
  for (const fs::path& file : set.files) {
    // The database's side files carry the vault file's name with a suffix.
    if (path == file || path.string().starts_with(file.string())) return true;
  }
  return false;
}

void add_canonical_forms(std::vector<fs::path>& paths) {
  // The count is taken before the loop because the loop appends to the same vector; without it the
  // added forms would be visited too.
  const std::size_t built = paths.size();
  for (std::size_t i = 0; i < built; ++i) {
    if (auto canonical = files::canonical_existing(paths[i])) paths.push_back(std::move(*canonical));
  }
}

}  // namespace

fs::path expand_home(std::string_view text) {
  if (text.starts_with("~/")) {
    if (auto dir = home()) return fs::path(*dir) / std::string(text.substr(2));
  }
  return fs::path(std::string(text));
}

fs::path lexical(const fs::path& path) {
  fs::path out = path.has_root_directory() ? path.root_path() : fs::path();
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With no name left to drop, ".." is ignored: "/../a" gives "/a".
      if (out.has_relative_path()) out = out.parent_path();
      continue;
    }
    out /= part;
  }
  return out;
}

fs::path backup_of(const fs::path& path) { return fs::path(path.string() + ".backup"); }

void install_registered_vaults(std::shared_ptr<const RegisteredVaults> source) {
  std::lock_guard lock(registered_mutex);
  registered_source = std::move(source);
}

Protected build_protected(const fs::path& vault_file) {
  Protected set;
  set.dirs.push_back(paths::data_dir());
  // The Secret Service keeps its collections in "keyrings" there, as the keychains were kept.
  if (auto data = paths::data_home()) set.dirs.push_back(*data / "keyrings");
  if (auto dir = home()) {
    set.dirs.push_back(fs::path(*dir) / "Library" / "Mobile Documents" / "com~apple~CloudDocs" / "Tovrel");
  }
  set.dirs.emplace_back("/Library/Keychains");
  // Files are matched by the start of their text, and an empty text starts every path, so an empty
  // entry would cover everything. The registered entries below are skipped for the same reason.
  if (!vault_file.empty()) {
    set.files.push_back(vault_file);
    set.files.push_back(backup_of(vault_file));
  }
  if (const auto source = registered()) {
    for (RegisteredVault& entry : source->read()) {
      if (entry.path.empty()) continue;
      // Made before the path is moved into the set on the next line.
      fs::path backup = backup_of(entry.path);
      set.files.push_back(std::move(entry.path));
      set.files.push_back(std::move(backup));
      if (entry.sync_file && !entry.sync_file->empty()) set.files.push_back(std::move(*entry.sync_file));
    }
  }
  add_canonical_forms(set.dirs);
  add_canonical_forms(set.files);
  return set;
}

bool Protected::covers(const fs::path& path) const {
  const fs::path normal = lexical(path);
  if (covered_as_written(*this, normal)) return true;
  if (auto canonical = files::canonical_existing(normal)) return covered_as_written(*this, *canonical);
  // The path itself does not exist yet, so its folder is resolved and the name put back:
  // "link/other.db" becomes "other.db" in the folder that the link leads to.
  if (auto parent = files::canonical_existing(normal.parent_path())) {
    return covered_as_written(*this, *parent / normal.filename());
  }
  return false;
}

}  // namespace tovrel::broker::agent_items
