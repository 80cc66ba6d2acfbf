// A vault's relay link and its shared pass: the relay holds versioned, signed heads of the
// vault's stripped sync copy; a pass merges a newer head into the open vault and puts a new
// copy when the vault holds what the relay's copy lacks, expecting the version it read, so a
// device that put first makes this one read and merge again.
//
// The relay client itself (sign-in, the wire, receipts) sits behind RelaySession; a pass
// gets one from the link's connector. The pass reaches the vault only through VaultAccess,
// one step at a time, and never holds the vault while it talks to the relay.
//
// Thread-safety: copies of a RelaySync share one work lock, the stop flag, the removal
// record and the refusal memory; passes of one link never overlap (the second waits).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sync/folder_sync.hpp"
#include "sync/outcome.hpp"
#include "sync/relay_client/account_store.hpp"
#include "sync/relay_client/devices.hpp"
#include "sync/relay_client/head_notes.hpp"
#include "sync/relay_client/session_key.hpp"
#include "sync/relay_client/head_view.hpp"
#include "sync/relay_client/move.hpp"
#include "sync/state.hpp"
#include "sync/sync_error.hpp"
#include "sync/transport.hpp"
#include "sync/vault_access.hpp"
#include "sync/work_files.hpp"

namespace tovrel::sync {

namespace fs = std::filesystem;

// The relay settings of one vault.
struct RelayConfig {
  fs::path vault_path;
  std::string relay_url;
  fs::path state_path;
  fs::path state_dir;  // also the place of the link's work files
  std::vector<std::string> alternative_urls;
  std::optional<std::array<std::uint8_t, 32>> certificate_pin;
};

// One signed-in conversation with the relay, for one pass.
class RelaySession {
 public:
  virtual ~RelaySession() = default;
  virtual transport::SyncTransport& transport() = 0;
  // Tells the relay that this device merged the copy of `version`.
  virtual SyncStatus send_receipt(std::uint64_t version) = 0;
  // The vault now holds the relay's `version`, named by `head_hash`: the next head check
  // and push build on it.
  virtual void set_anchor(std::uint64_t version, const std::string& head_hash) = 0;
  // The relay wants a copy even from an unchanged vault.
  virtual bool wants_push() const = 0;
  // The session was cancelled while the pass ran (the vault locked, sync turned off).
  virtual bool cancelled() const = 0;
  // Every relay call of the pass ends by `deadline`.
  virtual void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Where the head checks leave the served and the waiting head; none by default.
  virtual void keep_notes(std::shared_ptr<relay::HeadNotes> notes) { (void)notes; }
  // The one head by a device that left the account that this pass may take.
  virtual void allow_departed(const relay::DepartedHead& head) { (void)head; }
  // The relay's current version (0: no copy), read for a copy that replaces it: none of a
  // pass's checks apply, since the head may be the damaged one being replaced; only a head
  // whose text names another vault is refused (OtherVault). The next put builds on it.
  virtual SyncResult<std::uint64_t> replacement_base(std::uint64_t since) = 0;
};

// What became of a passphrase taken from the relay copy: the vault has it (or, for a vault
// that never took a relay head, merged the copy keeping its own), and the rounds that
// followed gave `rounds`.
struct TakenPassphrase {
  SyncResult<SyncOutcome> rounds;
  bool kept = false;  // the copy was merged under this computer's own passphrase
};

// Opens the checked session of a pass from the link's settings, its sync state and the
// vault's relay seat (read through `access`).
using RelayConnector = std::function<SyncResult<std::unique_ptr<RelaySession>>(const RelayConfig&, const SyncState&,
                                                                              VaultAccess& access)>;

namespace relay {
class SessionSlot;
}  // namespace relay

// The attempts of a pass: a put that meets another device's newer copy reads and merges again.
inline constexpr int kRelayAttempts = 3;

class RelaySync {
 public:
  // Signs in to the relay with the vault's own device key, once for all passes and clones.
  explicit RelaySync(RelayConfig config);
  RelaySync(RelayConfig config, RelayConnector connect);

  // One pass unless another pass of this vault runs (Running then, at once), its relay
  // calls ended by `deadline`. Meant for a background task: the access reaches the vault
  // one step at a time, never across a call.
  SyncResult<SyncOutcome> sync_by(VaultAccess& access,
                                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;
  SyncResult<SyncOutcome> sync_within(VaultAccess& access, std::chrono::steady_clock::duration limit) const;
  // One long poll for a new relay head, waiting up to `wait` (at most 25 s): the version
  // this vault last took and the relay's. Never signs in and never touches the vault: with
  // no session from an earlier pass it gives Vault(Locked).
  SyncResult<std::pair<std::uint64_t, std::uint64_t>> poll(std::chrono::steady_clock::duration wait) const;
  // Closes the vault's relay session (its running calls end) and forgets refusals.
  void forget() const;
  // Makes the session of this vault's passes from its relay seat (read through `access`)
  // unless one is held; the relay calls below then reach the relay.
  SyncStatus session(VaultAccess& access) const;

  // The relay team's devices, through the session of this vault's passes; with no session
  // yet each gives Vault(Locked) and sends nothing. For background tasks only.
  SyncResult<relay::devices::LinkCode> create_link(std::string_view account_origin) const;
  // The session of this vault's seat in its team, through which this computer posts to the team's members.
  SyncResult<std::shared_ptr<relay::Session>> team_session() const { return held_session(); }
  SyncResult<std::vector<relay::devices::PendingLink>> pending_links(const relay::devices::LinkCode* code) const;
  SyncResult<relay::DeviceView> confirm_link(const relay::devices::PendingLink& link) const;
  SyncStatus refuse_link(std::uint64_t id) const;
  SyncStatus remove_device(std::uint64_t device_id) const;
  SyncResult<std::vector<relay::DeviceView>> devices() const;
  // Deletes the relay's copy at the version its head shows now, never a newer one.
  SyncResult<std::uint64_t> delete_relay_copy() const;
  // What each device last reported taking.
  SyncResult<std::vector<relay::Receipt>> receipts() const;

  // One pass through the open-vault slot; the outcome has an empty file name.
  SyncResult<SyncOutcome> sync_shared(vault::VaultSlot& slot, const SameVault& same_vault) const;
  // Takes the relay's copy as it is now although this device refused it (older than the copy
  // it saw last, or a history without its last change): merges it and uploads the result.
  // The copy must still be signed by a device that the relay lists for the team.
  SyncResult<SyncOutcome> use_relay_copy_shared(vault::VaultSlot& slot, const SameVault& same_vault) const;
  // The same for exactly the head the owner approved (an account store's copy): any other
  // head the relay serves by then is refused as stale.
  SyncResult<SyncOutcome> use_relay_copy_approved(vault::VaultSlot& slot, const SameVault& same_vault,
                                                  const relay::DepartedHead& approved) const;
  // Takes the copy that a device which left the account saved last, once: `departed` must be
  // the head the relay serves, signed by a key that signed for the store before and does no
  // longer (Damaged otherwise).
  SyncResult<SyncOutcome> use_departed_copy_shared(vault::VaultSlot& slot, const SameVault& same_vault,
                                                   const relay::DepartedHead& departed) const;
  // Takes the relay copy made under another passphrase with the owner's `passphrase`: a vault
  // that synced before is re-keyed to it, one that never took a relay head merges the copy
  // and keeps its own. An error: the passphrase was not taken and nothing changed.
  SyncResult<TakenPassphrase> take_new_passphrase_shared(vault::VaultSlot& slot, const SameVault& same_vault,
                                                         std::string_view passphrase) const;
  // The newest head the relay serves, once its signer passed a pass's check, and the newest
  // head that waits because its signer left the account (cleared once a head is taken).
  std::optional<relay::DepartedHead> served_head() const;
  std::optional<relay::DepartedHead> waiting_head() const;
  // The newest head whose signer no list of the account names, while its pass waits for the
  // device list; cleared once a head is taken.
  std::optional<std::string> unlisted_head() const;
  // The account's device list was fetched at `at`: a head that waits since before then is
  // judged at its next check. An earlier time than the one noted is ignored.
  void note_device_list(std::chrono::steady_clock::time_point at) const;
  // Uploads the vault as a new version over whatever copy the relay holds, without taking it.
  SyncResult<SyncOutcome> replace_relay_copy_shared(vault::VaultSlot& slot, const SameVault& same_vault) const;
  // Whether the link signs in with the hosted account's key rather than the vault's own: a
  // pass found the vault's seat to be the account's, or the held session signs so.
  bool uses_account_key() const;
  // The hosted account's signer and signer policy, shared by every clone: the desktop hands
  // both over whenever they change; none signs out.
  void set_account_signer(std::shared_ptr<const AccountSigner> signer) const;
  void set_account_signers(std::optional<relay::SignerPolicy> policy) const;
  // Whether the held policy has signer lists of its own for the store `team_id` (a store
  // shared between accounts).
  bool shares_between_accounts(std::string_view team_id) const;
  std::shared_ptr<const AccountSigner> account_signer() const;

  // Account stores. The caller holds the account for the whole call.
  // The account store that the account service names for the vault and a session for it.
  relay::connect::StoreResult<std::pair<std::shared_ptr<relay::Session>, relay::connect::StoreView>> store_session(
      relay::connect::StoreAccount& account, std::string_view vault_id, std::string_view vault_name) const;
  // Turns sync on through the account's store for the vault in the desktop's slot: gives
  // the vault its seat in the store and writes the sync state; the first round follows as
  // for any newly synced vault. Then registers the account's other devices with the store.
  relay::connect::StoreResult<relay::connect::ConnectEnableReport> enable_on_connect_shared(
      vault::SharedVaultSlot slot, const SameVault& same_vault, relay::connect::StoreAccount& account,
      std::string_view vault_name) const;
  relay::connect::StoreResult<relay::connect::ConnectEnableReport> enable_on_connect_access(
      SharedSlot& access, relay::connect::StoreAccount& account, std::string_view vault_name) const;
  // Registers the account's devices that the vault's store does not list yet.
  relay::connect::StoreResult<relay::connect::Registration> register_account_devices(
      relay::connect::StoreAccount& account) const;
  // Moving the vault from its team relay into the account's store. `target` is a relay sync
  // of the same vault set up for the account's Tovrel Connect, with a state file of its own;
  // the move file is this one's. Performs the move, or resumes the one the move file names.
  relay::connect::MoveResult<relay::connect::ConnectEnableReport> move_to_connect_shared(
      const RelaySync& target, vault::SharedVaultSlot slot, const SameVault& same_vault,
      relay::connect::StoreAccount& account, std::string_view vault_name) const;
  relay::connect::MoveResult<relay::connect::ConnectEnableReport> move_to_connect_in(
      const RelaySync& target, SharedSlot& access, relay::connect::StoreAccount& account,
      std::string_view vault_name) const;
  // The move that stopped part-way, as its move file says; none when the file is missing or
  // cannot be read.
  std::optional<relay::connect::MoveRecord> pending_move() const;
  SyncStatus write_move(const relay::connect::MoveRecord& record) const;
  void clear_move() const;
  // Deletes the account store of a move that has not deleted the team relay's copy yet; the
  // account carries the owner check that allows it.
  relay::connect::StoreResult<void> undo_move(relay::connect::StoreAccount& account) const;
  // Called on the target: puts the vault's content into the account store without turning
  // sync on (no state is written); the store's team id.
  relay::connect::StoreResult<std::string> push_beside(SharedSlot& access, relay::connect::StoreAccount& account,
                                                       std::string_view vault_id, std::string_view vault_name) const;
  // The attempts of a pass with an open session; the caller holds the work lock.
  SyncResult<SyncOutcome> rounds(VaultAccess& access, RelaySession& session, SyncState& state) const;
  // Merges a downloaded copy made under another passphrase; forgets that copy's refusal.
  SyncResult<vault::merge::MergeReport> merge_copy_with_passphrase(VaultAccess& access, const fs::path& copy,
                                                                   std::string_view passphrase) const;
  // Gives the vault the passphrase of a downloaded copy; forgets that copy's refusal.
  SyncStatus rekey_to_copy(VaultAccess& access, const fs::path& copy, std::string_view passphrase) const;
  // The link's work file of `kind` in its state folder ("merge", "push" or "passphrase").
  SyncResult<TempFile> work_file(WorkKind kind) const;

  // While stopped, a pass ends at once with Vault(Locked).
  void set_stopped(bool stopped) const;
  // While a removal of the vault's relay copy is recorded, a pass ends with StoreDeleted.
  void set_removed(bool removed) const;
  bool store_deleted() const;
  // Whether the session of this vault's passes is signed in now.
  bool signed_in() const;
  // Until when sign-ins are held back because the relay refused this device (it was
  // removed from the team); none while the relay takes this device.
  std::optional<std::chrono::steady_clock::time_point> removed_until() const;
  // Relay sync is on and no pass has taken or given a relay head yet, so taking the relay
  // copy merges it and keeps this computer's passphrase. False when the state cannot be read.
  bool keeps_passphrase() const;
  // The error remembered for a refused head, if `head_hash` is that head.
  std::optional<SyncError> remembered_refusal(std::string_view head_hash) const;

  const RelayConfig& config() const { return config_; }

 private:
  struct Shared;

  fs::path work_path(WorkKind kind) const;
  // The shared session slot (none for a connector of the caller's), the work lock that one
  // pass or long operation of the vault holds, and the stop flag.
  std::shared_ptr<relay::SessionSlot> session_slot() const;
  std::mutex& run_lock() const;
  bool stopped() const;
  SyncResult<SyncOutcome> pass(VaultAccess& access,
                               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;
  // The checks of a pass before its session: the link's state with no work file left over.
  SyncResult<SyncState> pass_state() const;
  SyncResult<SyncOutcome> overwrite(VaultAccess& access, RelaySession& session, SyncState& state) const;
  // Puts this vault's copy over the relay's `version` and records it in `state`; with
  // `may_skip`, a copy whose content was pushed already is not sent again.
  enum class Pushed { Landed, Unchanged, Raced };
  SyncResult<Pushed> push_over(VaultAccess& access, RelaySession& session, SyncState& state, std::uint64_t version,
                               bool may_skip) const;
  SyncResult<SyncState> relay_state() const;
  // The common start of the owner's decisions: the run lock is held; the state, a signed-in
  // session with the head notes, and the refusal forgotten.
  SyncResult<std::unique_ptr<RelaySession>> decision_session(VaultAccess& access, const SyncState& state) const;
  SyncResult<SyncOutcome> use_copy_in(vault::VaultSlot& slot, const SameVault& same_vault,
                                      const relay::DepartedHead* approved) const;
  SyncResult<TakenPassphrase> take_passphrase_in(VaultAccess& access, SyncState& state, std::string_view passphrase) const;
  relay::connect::StoreResult<relay::connect::ConnectEnableReport> enable_on_connect_in(
      SharedSlot& access, relay::connect::StoreAccount& account, std::string_view vault_name) const;
  SyncResult<std::shared_ptr<relay::Session>> held_session() const;
  SyncResult<relay::HeadView> current_view(const std::shared_ptr<relay::Session>& session, const SyncState& state) const;
  SyncResult<std::optional<vault::merge::MergeReport>> take_head(VaultAccess& access, RelaySession& session,
                                                                 SyncState& state,
                                                                 const transport::RemoteHead& head) const;
  SyncStatus write_state(const SyncState& state) const;
  // The checked session of a pass over `state`, from the link's connector.
  SyncResult<std::unique_ptr<RelaySession>> connect_pass(const SyncState& state, VaultAccess& access) const;
  relay::connect::MoveResult<relay::connect::ConnectEnableReport> move_main(const RelaySync& target, SharedSlot& access,
                                                                            relay::connect::StoreAccount& account,
                                                                            std::string_view vault_name,
                                                                            bool had_record) const;
  void remember(std::string_view head_hash, SyncError error) const;
  void forget_refusal() const;

  RelayConfig config_;
  std::shared_ptr<Shared> shared_;
  // A clone whose rounds leave the sync state file alone (the push beside a move).
  bool keeps_state_ = true;
};

}  // namespace tovrel::sync
