/*
 * Puts the window's vault list interface over a vaults::Registry: calls go to list_, entries are
 * converted by to_entry(), and errors become either a code with a message or the message alone.
 * Methods that change the list also take a new revision_, so a caller can compare revisions to
 * learn that its copy may be stale. load_file_registry() is the way in from disk and tries to
 * restore sync links before handing the list over.
 */
#include "app/desktop_app/vault_registry.hpp"

#include "app/desktop_app/sync_relink.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

namespace tovrel::desktop::vault_list {
namespace {

// A vault without an opening time gets 0. As an example of the clamp, 2^63 would become -2^63 in a
// plain cast, but comes out as 2^63 - 1.
VaultEntry to_entry(const vaults::VaultEntry& e) {
  // A time past the signed range would sort before every other vault; it is clamped instead.
  const std::uint64_t opened = std::min<std::uint64_t>(e.last_opened_at.value_or(0),
                                                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  return VaultEntry{e.id, e.name, e.path, static_cast<std::int64_t>(opened)};
}

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// new kind. A value outside the enum falls through to "io".
std::string_view code_of(vaults::RegistryError::Kind kind) {
  using K = vaults::RegistryError::Kind;
  switch (kind) {
    case K::InvalidName: return "invalid_name";
    case K::NameTaken: return "name_taken";
    case K::InvalidPath: return "invalid_path";
    case K::AlreadyListed: return "already_listed";
    case K::NotFound: return "not_found";
    case K::TooMany: return "too_many";
    case K::Invalid: return "invalid";
    case K::NewerFormat: return "newer_format";
    case K::Io: return "io";
  }
  return "io";
}

// Success becomes an empty Status; a failure keeps the registry's message beside its code.
Status status_of(const vaults::RegistryResult<void>& result) {
  if (result) return {};
  return std::unexpected(Error{std::string(code_of(result.error().kind)), result.error().message()});
}

}  // namespace

// fetch_add returns the old value, so the first revision is 1. One counter serves all registries
// in the process, so a list loaded again never repeats the revision of the one it replaces.
// Relaxed order is enough, as only the numbers' uniqueness matters.
std::uint64_t FileRegistry::next_revision() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Returns copies, so the result stays usable after the list changes.
std::vector<VaultEntry> FileRegistry::entries() const {
  std::vector<VaultEntry> out;
  out.reserve(list_.vaults.size());
  for (const auto& e : list_.vaults) out.push_back(to_entry(e));
  return out;
}

std::optional<VaultEntry> FileRegistry::find(std::string_view id) const {
  for (const auto& e : list_.vaults) {
    if (e.id == id) return to_entry(e);
  }
  return std::nullopt;
}

std::optional<VaultEntry> FileRegistry::find_path(const std::filesystem::path& path) const {
  if (const auto* e = list_.find_path(path)) return to_entry(*e);
  return std::nullopt;
}

// The revision moves even when the id is not listed and nothing changes; the cost is at most a
// needless refresh. add(), remove() and rename() do the same.
Status FileRegistry::mark_opened(std::string_view id, std::uint64_t now) {
  revision_ = next_revision();
  return status_of(list_.mark_opened(id, now));
}

Status FileRegistry::save(const std::filesystem::path& data_dir) { return status_of(list_.save(data_dir)); }

// Only asks, so the revision stays as it is.
std::expected<std::string, std::string> FileRegistry::check_new(std::string_view name,
                                                                 const std::filesystem::path& path) const {
  auto r = list_.check_new(name, path);
  if (!r) return std::unexpected(r.error().message());
  return *r;
}

// On success the string is the id of the new entry, the value that mark_opened() and the other
// calls take.
std::expected<std::string, std::string> FileRegistry::add(std::string_view name, const std::filesystem::path& path,
                                                          std::uint64_t now) {
  revision_ = next_revision();
  auto r = list_.add(name, path, now);
  if (!r) return std::unexpected(r.error().message());
  return *r;
}

// Hands back the removed entry as a copy, since the list no longer holds it.
std::expected<VaultEntry, std::string> FileRegistry::remove(std::string_view id) {
  revision_ = next_revision();
  auto r = list_.remove(id);
  if (!r) return std::unexpected(r.error().message());
  return to_entry(*r);
}

std::expected<void, std::string> FileRegistry::rename(std::string_view id, std::string_view name) {
  revision_ = next_revision();
  auto r = list_.rename(id, name);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

// False means either that the vault has no sync state or that the id is not listed.
bool FileRegistry::syncs(std::string_view id) const {
  for (const auto& e : list_.vaults) {
    if (e.id == id) return e.sync_state().has_value();
  }
  return false;
}

// Here too nullopt covers both an unknown id and a vault without a link.
std::optional<vaults::SyncLink> FileRegistry::sync_link(std::string_view id) const {
  for (const auto& e : list_.vaults) {
    if (e.id == id) return e.sync;
  }
  return std::nullopt;
}

// Passing nullopt removes the link. Unlike in the other changing calls, the revision moves only
// once the entry is found, so an unknown id leaves it alone.
Status FileRegistry::set_sync_link(std::string_view id, std::optional<vaults::SyncLink> link) {
  auto* entry = list_.entry_mut(id);
  if (entry == nullptr) return std::unexpected(Error{"not_found", "The vault is not in the list."});
  revision_ = next_revision();
  entry->sync = std::move(link);
  return {};
}

std::string name_from_path(const std::filesystem::path& path) { return vaults::name_from_path(path); }

// A list that loads without a note is passed on untouched. With a note, relinking is tried, and if
// it returns text, the list is saved again and that text is appended to the note.
Loaded load_file_registry(const std::filesystem::path& data_dir) {
  auto loaded = vaults::Registry::load(data_dir);
  // Only a list that had to be rebuilt or could not be saved has lost its sync links.
  if (loaded.note) {
    if (auto relinked = relink_sync_states(loaded.registry, data_dir)) {
      (void)loaded.registry.save(data_dir);  // the note already tells of a list that cannot be saved
      *loaded.note += " " + *relinked;
    }
  }
  // Both moves come last because the relinking above still works on the loaded list and its note.
  return Loaded{std::make_unique<FileRegistry>(std::move(loaded.registry)), std::move(loaded.note)};
}

}  // namespace tovrel::desktop::vault_list
