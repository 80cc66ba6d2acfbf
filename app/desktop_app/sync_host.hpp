// The desktop app's sync state: the sync worker and the copy of its statuses the window
// draws, the lock hook's record, the relay objects of the vaults and the relay tasks that
// run for them, the merge notice and the typed texts of the sync sheets.
//
// Thread-safety: owned by the GUI thread. The relay map and the hook record are shared with
// background threads, each behind its own mutex, held briefly and never together.
#pragma once

#include <string_view>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "desktop/sync_worker/departed.hpp"
#include "desktop/sync_worker/join.hpp"
#include "desktop/sync_worker/relay_reply.hpp"
#include "desktop/sync_worker/status.hpp"
#include "desktop/sync_worker/worker.hpp"
#include "desktop/ui/sync_screens/relay_sync/relay_host.hpp"
#include "sync/relay_client/session_key.hpp"

namespace tovrel::desktop {

// The record the lock hook shares with the window: the open vault's sync object and what
// the push at lock time left for the window to show.
struct HookShared {
  std::mutex mutex;
  std::optional<sync::VaultSync> sync;
  std::optional<sync::SyncOutcome> outcome;
  std::optional<std::string> message;
};

// A notice of the sync screens: a merge that kept both versions, a taken variable, a damaged copy.
struct SyncNotice {
  std::string title;
  std::string body;
  std::string vault;
  bool warning = false;
};

// The vault ids' relay objects, shared with the relay tasks.
struct RelayMap {
  std::mutex mutex;
  std::map<std::string, sync::RelaySync> relays;
};

// Names of the account's devices that join tasks learned, waiting for the window to take them.
struct JoinNames {
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> names;  // device key bytes, name
};

// The turn-off sheet's check whether this computer is the last device of its relay team.
struct TurnOffCheck {
  std::optional<std::string> vault;
  bool delete_copy = false;
  std::optional<bool> last;  // absent: unknown
};

// Capacity of the typed sync secrets; never grown while typing.
inline constexpr std::size_t kSyncSecretCapacity = 4096;
// What a folder or relay step on the window's thread says when a sync round holds the vault.
inline constexpr std::string_view kBusyRound = "A sync round of this vault runs now. Try again when it is done.";

struct SyncHost {
  sync_worker::SyncWorker worker;
  bool on = false;  // the sync machinery runs; the poll and the sync screens do nothing while off
  std::map<std::string, sync_worker::UiStatus> statuses;  // the window's copy of the worker's
  std::optional<std::string> last_failure;
  std::optional<SyncNotice> notice;
  std::shared_ptr<HookShared> hook = std::make_shared<HookShared>();
  bool hook_installed = false;
  // The vault list's revision that the worker's plan was built from: the poll rebuilds the plan
  // only when the list changed.
  std::optional<std::uint64_t> planned_revision;
  std::optional<std::filesystem::path> icloud;  // the iCloud Drive folder, when this computer has one
  std::vector<std::pair<std::string, std::filesystem::path>> folders;  // known sync folders: label, path

  std::shared_ptr<RelayMap> relays = std::make_shared<RelayMap>();
  std::map<std::string, sync::relay::Receipt> receipts;
  std::map<std::string, std::chrono::steady_clock::time_point> receipt_reads;
  // Since when each vault's relay sync waits for the account's device list.
  std::map<std::string, std::chrono::steady_clock::time_point> checks_since;
  std::vector<ui::sync::relay::Running> running;
  TurnOffCheck turn_off;
  std::optional<ui::sync::relay::AddMac> add;       // the add-a-device sheet's pairing
  std::optional<ui::sync::relay::Devices> devices;  // the relay-devices sheet's list
  std::optional<std::string> turn_off_folder;

  // The relay setup sheet's fields and its error text.
  std::string relay_address;
  std::string device_name;
  SecretBytes team_code = SecretBytes::zeroed(kSyncSecretCapacity);
  SecretBytes passphrase = SecretBytes::zeroed(kSyncSecretCapacity);
  SecretBytes pairing_link = SecretBytes::zeroed(kSyncSecretCapacity);
  ui::sync::relay::SetupMode setup_mode = ui::sync::relay::SetupMode::NewCopy;
  bool code_switch = false;
  std::optional<std::string> setup_error;
  // The join of this computer to a vault that another computer syncs through a relay.
  ui::sync::relay::Joining joining;
  std::shared_ptr<JoinNames> join_names = std::make_shared<JoinNames>();
  std::map<std::vector<std::uint8_t>, std::string> device_names;  // device key bytes to name
  // When the account view whose device names are in `device_names` was fetched.
  std::optional<std::chrono::steady_clock::time_point> names_fetched;
  // The version of the account's device list that the last fetched view verified.
  std::optional<std::uint64_t> list_version;
  // The last text of each vault's stopped move, and the vault whose undo waits for its owner check.
  std::map<std::string, std::string> move_notes;
  std::optional<std::string> undo_wait;
  // The hosted account's vault stores that the open screen lists, and the listing task.
  std::optional<ui::sync::relay::ConnectStores> connect_stores;
  std::optional<owner_check::TaskReceiver<ui::sync::relay::ConnectStores>> connect_listing;
  // The copies the owner is asked about, from the prompt to the answer: the vault and the
  // copy as the owner saw it, which the step after the check compares with the relay's.
  std::optional<std::pair<std::string, ui::sync::relay::ServedCopy>> asked_copy;
  std::optional<std::pair<std::string, ui::sync::relay::Departed>> asked_departed;

  // The hosted account's signer as relay sync takes it (remade when the account's key
  // changes) and the signer policy last handed to every relay sync.
  std::shared_ptr<const sync::AccountSigner> account_signer;
  std::optional<sync::relay::SignerPolicy> account_policy;
};

}  // namespace tovrel::desktop
