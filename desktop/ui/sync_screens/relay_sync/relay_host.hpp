// What the relay setup sheet and the relay open screen need of the desktop app: the typed
// fields, the join in progress and the operations that turn relay sync on and join a relay
// vault. The app implements it; the screens only read the join and call the operations.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "desktop/sync_worker/join.hpp"
#include "sync/relay_client/account_store.hpp"

namespace tovrel::desktop::ui::sync::relay {

// The ways the setup sheet turns relay sync on; its control shows Tovrel Connect first.
enum class SetupMode : std::uint8_t { NewCopy, Join, Node, Connect };

// The account's vault stores that this computer may open, or the sentence of why there is no list.
using ConnectStores = std::expected<std::vector<tovrel::sync::relay::connect::StoreView>, std::string>;

class RelayHost {
 public:
  virtual ~RelayHost() = default;

  virtual Joining& joining() = 0;
  virtual std::string& relay_address() = 0;
  virtual std::string& relay_device_name() = 0;
  virtual SecretBytes& relay_team_code() = 0;
  // The pairing link that the owner's node printed, and the passphrase of a relay copy that
  // differs from the joining vault's: both typed into masked fields, wiped on every way out.
  virtual SecretBytes& relay_pairing_link() = 0;
  virtual SecretBytes& relay_copy_passphrase() = 0;
  virtual SetupMode& relay_setup_mode() = 0;
  // On the default relay: the owner has a team code from its operator after all.
  virtual bool& relay_code_switch() = 0;
  // The last sentence about the join or the turn-on that the screens show.
  virtual const std::optional<std::string>& relay_notice() const = 0;
  // Relay sync runs in this app: its screens may be offered.
  virtual bool relay_available() const = 0;
  // A turn-on of relay sync runs for the vault.
  virtual bool relay_turning_on(std::string_view vault_id) const = 0;

  virtual void relay_fill_fields() = 0;
  virtual void relay_join_step() = 0;
  virtual void relay_join_request(std::optional<std::string> vault_id) = 0;
  virtual void relay_join_cancel() = 0;
  virtual void relay_open_vault() = 0;
  // A sentence for the status line when the turn-on could not start.
  virtual std::optional<std::string> relay_enable_new(const std::string& id, std::string_view address, SecretText code,
                                                      std::string_view device_name) = 0;
  // The same with a pairing code of the owner's node, and with no code on a relay that
  // makes connections itself.
  virtual std::optional<std::string> relay_enable_node(const std::string& id, SecretText code,
                                                       std::string_view device_name) = 0;
  virtual std::optional<std::string> relay_enable_codeless(const std::string& id, std::string_view address,
                                                           std::string_view device_name) = 0;
  // The passphrase of the relay copy that a joining vault of this computer waits for.
  virtual void relay_join_passphrase(SecretText typed) = 0;
  // The setup sheet closed: a join still running for it ends.
  virtual void relay_sheet_closed() = 0;

  // ---- opening a vault of the hosted account's stores ----
  // The stores this computer may open; starts the listing when there is neither a list nor a
  // listing running, and gives none while it runs.
  virtual const std::optional<ConnectStores>& relay_connect_stores() = 0;
  // Drops the list and a running listing, so that the next frame lists again.
  virtual void relay_connect_drop_stores() = 0;
  // Starts joining `store` as this computer's account device; a refusal goes to the notice.
  virtual void relay_connect_use(const tovrel::sync::relay::connect::StoreView& store) = 0;
  virtual void sync_forget_secrets() = 0;
};

}  // namespace tovrel::desktop::ui::sync::relay
