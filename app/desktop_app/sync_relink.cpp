/*
 * Reads the sync state files in name order and gives each matching vault that has no link yet the
 * one its state describes. A state is matched to a vault by its stored vault path, and the file's
 * stem becomes the id of the link. Only the list in memory changes; the outcome goes back as a
 * message for the owner.
 */
#include "app/desktop_app/sync_relink.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "sync/state.hpp"

namespace tovrel::desktop::vault_list {
namespace {

namespace fs = std::filesystem;

// The link a state describes; none when it names neither a relay nor a folder fully.
std::optional<vaults::SyncLink> link_of(const std::string& id, const sync::SyncState& state) {
  if (state.transport == sync::TransportKind::Relay) {
    // A relay state that lacks one of the three parts gives no link, and the caller then counts it
    // as missed.
    if (!state.relay_url || !state.team_id || !state.device_id) return std::nullopt;
    vaults::SyncLink link = vaults::SyncLink::make(id, {}, {});
    link.relay = vaults::RelayLink::make(*state.relay_url, *state.team_id, *state.device_id);
    return link;
  }
  if (!state.folder) return std::nullopt;
  return vaults::SyncLink::make(id, *state.folder, state.file_name);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

std::optional<std::string> relink_sync_states(vaults::Registry& list, const fs::path& data_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(sync::state::folder(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  // An error while listing, such as a missing folder, returns before the list is touched.
  if (ec) return std::nullopt;
  // Directory order is unspecified, so sorting fixes which of two states for one vault wins and
  // how the names are ordered in the message.
  std::sort(files.begin(), files.end());
  std::set<std::string> in_use;
  for (const auto& e : list.vaults) {
    if (auto id = e.sync_state()) in_use.insert(*id);
  }

  std::vector<std::string> relinked;
  bool missed = false;
  for (const fs::path& file : files) {
    const std::string id = file.stem().string();
    // A stem that is no valid id, or a state that a listed vault already uses, is passed over
    // without counting as missed.
    if (!vaults::is_valid_id(id) || in_use.contains(id)) continue;
    const auto read = sync::state::read(file);
    const sync::SyncState* state = read && *read ? &**read : nullptr;
    const vaults::VaultEntry* listed = state && state->vault_path ? list.find_path(*state->vault_path) : nullptr;
    const auto link = state ? link_of(id, *state) : std::nullopt;
    vaults::VaultEntry* entry = listed ? list.entry_mut(listed->id) : nullptr;
    // A vault that has a link keeps it, so a second state for the same path counts as missed.
    if (!entry || entry->sync || !link) {
      missed = true;
      continue;
    }
    entry->sync = *link;
    in_use.insert(id);
    relinked.push_back(entry->name);
  }

  std::string message;
  if (!relinked.empty()) message = fmt::format("Sync is on again for {}.", joined(relinked));
  if (missed) {
    if (!message.empty()) message += " ";
    message +=
        "Tovrel could not link the sync of a vault in another folder. Open that vault, then choose its synced folder "
        "again in Settings > Vault > Sync; Tovrel then merges with the same file.";
  }
  if (message.empty()) return std::nullopt;
  return message;
}

}  // namespace tovrel::desktop::vault_list
