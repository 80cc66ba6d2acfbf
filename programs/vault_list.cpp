/*
 * Reads the vault list strictly: one bad entry refuses the whole list, so a vault is not dropped
 * unnoticed. read_vault_list() goes from bytes to text to JSON, then calls entry_of() for each
 * element and stops at the first fault. The members of a sync record are treated more loosely:
 * they are stored as found, and the ListedVault methods decide later whether they give a usable
 * state name, copy or relay. A caller must therefore handle the empty results of those methods.
 */
#include "programs/vault_list.hpp"

#include <algorithm>
#include <set>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace tovrel::sandbox {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The list holds at most 100 small entries; anything far larger is not a list.
constexpr std::size_t kMaxListBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxIdChars = 64;
constexpr std::size_t kMaxNameChars = 40;

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdChars) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_name(std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(name);
  std::size_t chars = 0;
  // Counts code points, not bytes: "Größe" is 7 bytes but 5 characters. Advancing by at least 1
  // keeps the loop from standing still if the decoder reports a length of 0.
  for (std::size_t at = 0; at < trimmed.size(); ++chars) at += std::max<std::size_t>(text::decode_utf8(trimmed, at).length, 1);
  return chars >= 1 && chars <= kMaxNameChars && !text::has_control(trimmed);
}

Error invalid(std::string reason) { return Error{"invalid", "the vault list is not valid (" + std::move(reason) + ")"}; }

Error unreadable(const std::string& detail) {
  return Error{"io", "the vault list cannot be read or written (" + detail + ")"};
}

// A null member counts as absent, so "sync": null is a vault that does not sync. The pointer leads
// into `object` and must not outlive it.
const Json* member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  return found != object.end() && !found->is_null() ? &*found : nullptr;
}

std::string text_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  // A value of the wrong type becomes an empty string, not an error. In a sync record, an empty
  // state, folder or file name then makes sync_file() return nothing.
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

Result<ListedVault> entry_of(const Json& value) {
  if (!value.is_object()) return fail(invalid("a vault is not an object"));
  const Json* id = member(value, "id");
  if (id == nullptr || !id->is_string() || !valid_id(id->get_ref<const std::string&>())) {
    return fail(invalid("a vault has no valid ID"));
  }
  const Json* name = member(value, "name");
  if (name == nullptr || !name->is_string() || !valid_name(name->get_ref<const std::string&>())) {
    return fail(invalid("a vault has no valid name"));
  }
  const Json* path = member(value, "path");
  if (path == nullptr || !path->is_string() || !fs::path(path->get<std::string>()).is_absolute()) {
    return fail(invalid("a vault path is not absolute"));
  }
  ListedVault vault;
  vault.name = std::string(text::trim_white_space(name->get_ref<const std::string&>()));
  vault.path = path->get<std::string>();
  if (const Json* sync = member(value, "sync")) {
    if (!sync->is_object()) return fail(invalid("a vault's sync record is not an object"));
    vault.syncs = true;
    vault.sync_state = text_member(*sync, "state");
    vault.sync_folder = text_member(*sync, "folder");
    vault.sync_file_name = text_member(*sync, "file");
    vault.sync_relay = member(*sync, "relay") != nullptr;
  }
  return vault;
}

}  // namespace

std::optional<std::string> ListedVault::sync_state_name() const {
  if (!syncs || !valid_id(sync_state)) return std::nullopt;
  return sync_state;
}

std::optional<fs::path> ListedVault::sync_file() const {
  if (!sync_state_name() || !sync_folder.is_absolute()) return std::nullopt;
  const std::string& file = sync_file_name;
  // The name must be a single path component: joined to /d, "../x" would leave the folder and "/x"
  // would replace it. A zero byte would end the path early in a system call.
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
      file.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return sync_folder / file;
}

bool ListedVault::syncs_through_relay() const { return sync_state_name().has_value() && sync_relay; }

fs::path registry_path(const fs::path& data_dir) { return data_dir / "vaults.json"; }

Result<std::optional<std::vector<ListedVault>>> read_vault_list(const fs::path& data_dir) {
  const fs::path file = registry_path(data_dir);
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling vaults.json counts as present and goes on
  // to read_file() instead of passing for a list that does not exist.
  if (!fs::exists(fs::symlink_status(file, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(unreadable(ec.message()));
    return std::optional<std::vector<ListedVault>>();
  }
  auto bytes = files::read_file(file, kMaxListBytes, false);
  if (!bytes) return fail(unreadable(bytes.error().message));
  const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!text::is_valid_utf8(content)) return fail(invalid("the file is not UTF-8 text"));
  auto parsed = json::parse_strict(content);
  if (!parsed) return fail(invalid(parsed.error().message));
  if (!parsed->is_object()) return fail(invalid("the list is not an object"));
  const Json* version = member(*parsed, "version");
  if (version == nullptr || !version->is_number_unsigned()) return fail(invalid("the list has no version"));
  if (version->get<std::uint64_t>() == 0) return fail(invalid("the version is 0"));

  std::vector<ListedVault> vaults;
  std::set<std::string> ids, names, paths;
  if (const Json* entries = member(*parsed, "vaults")) {
    if (!entries->is_array()) return fail(invalid("the vaults are not a list"));
    for (const Json& value : *entries) {
      auto entry = entry_of(value);
      if (!entry) return fail(std::move(entry.error()));
      // entry_of() has already proved that "id" is a string, so at() and get() cannot fail here.
      // Names are compared trimmed and in lower case, so "Work " and "work" are duplicates. Paths
      // are compared as text: /e/a.db and /e/./a.db both pass.
      const bool fresh = ids.insert(value.at("id").get<std::string>()).second &
                         names.insert(text::to_lower(entry->name)).second &
                         paths.insert(entry->path.string()).second;
      if (!fresh) return fail(invalid("two vaults have the same ID, name, or path"));
      vaults.push_back(std::move(*entry));
    }
  }
  return std::optional<std::vector<ListedVault>>(std::move(vaults));
}

}  // namespace tovrel::sandbox
