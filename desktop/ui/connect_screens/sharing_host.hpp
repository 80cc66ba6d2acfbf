// What the sharing screen needs of the app's vaults and their relay sync: which local vaults
// sync with which account store, turning their sync off after a leave or starting a round,
// handing a new share status to relay sync, and getting a joined store's copy onto this computer.
//
// Thread-safety: GUI thread only, like the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connect/client/records.hpp"
#include "desktop/sync_worker/join.hpp"
#include "desktop/sync_worker/status.hpp"

namespace tovrel::desktop::ui::connect::share {

// One listed vault whose relay sync names an account store in its sync state.
struct StoreVault {
  std::string vault_id;
  std::string name;
  std::string store;    // the store id (relay team) of its sync state
  std::string account;  // the account its sync state names
  bool account_key = false;  // its relay sync signs in with the account key
  std::optional<sync_worker::UiStatus> status;  // its sync status as the window shows it
  std::optional<std::string> unlisted;  // the relay head whose signer this computer does not know yet
};

class ShareHost {
 public:
  virtual ~ShareHost() = default;

  // The listed vaults that sync with an account store, in list order.
  virtual std::vector<StoreVault> share_store_vaults() = 0;
  // Turns sync of the listed vault off; the vault stays on this computer. Errors are not told.
  virtual void share_sync_off(const std::string& vault_id) = 0;
  // Starts a relay round of the listed vault now.
  virtual void share_sync_now(const std::string& vault_id) = 0;
  // The device lists of everyone the vault's store relies on were read at `at`.
  virtual void share_lists_read(const std::string& vault_id, std::chrono::steady_clock::time_point at) = 0;
  // After a refresh: relay sync of the account's store vaults follows the new lists.
  virtual void relay_share_connect() = 0;
  // Replaces the map of other accounts' device keys: key bytes -> (device name, person).
  virtual void share_peer_devices(std::map<std::vector<std::uint8_t>, std::pair<std::string, std::string>> keys) = 0;
  // Starts getting the copy of a store this account joined onto this computer as a new vault
  // that syncs through the store; the relay's open screen takes the vault's passphrase.
  virtual void relay_connect_use(const ::tovrel::connect::client::VaultStoreView& store) = 0;
  // Each frame: moves that download on by at most one step.
  virtual void relay_connect_step() = 0;
  // The question that this download waits on (a copy by a device that left, or one without
  // its earlier history), with the store's id; none otherwise.
  virtual std::optional<std::pair<std::string, sync::relay::JoinView>> store_question() const = 0;
  // Ends that download; nothing was taken.
  virtual void relay_connect_cancel() = 0;
};

}  // namespace tovrel::desktop::ui::connect::share
