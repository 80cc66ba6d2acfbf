// What the window's screens need of the desktop app. The app core lives in a library above
// this one, so the screens reach it only through this interface; `DesktopApp` implements
// it. Everything the screens read and write directly (the UI state, the place, the start
// pages' fields, the owner session) is handed out by reference; every operation of the app
// is a call.
//
// Thread-safety: GUI thread only, during a frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/instance_identity.hpp"
#include "common/secret.hpp"
#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"
#include "desktop/ui/agent_setup/agent_setup.hpp"
#include "desktop/ui/agents_page/remote_access.hpp"
#include "desktop/ui/bouncer_pages/remote_feeds.hpp"
#include "desktop/sync_worker/departed.hpp"
#include "desktop/sync_worker/relay_reply.hpp"
#include "desktop/questions_worker/view.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/devices_page/approvals.hpp"
#include "desktop/ui/devices_page/live/live.hpp"
#include "desktop/ui/files/file_picker.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/place.hpp"
#include "desktop/ui/settings/cli_tools.hpp"
#include "desktop/ui/settings/hosting_sheet.hpp"
#include "desktop/ui/settings/settings_state.hpp"
#include "desktop/ui/ui_state.hpp"
#include "owner/flows/check_dialog.hpp"
#include "owner/flows/fresh_token.hpp"
#include "node/node.hpp"
#include "owner/store_session/owner_session.hpp"
#include "platform/user_units.hpp"
#include "questions/approval_records/records.hpp"
#include "questions/choice.hpp"

namespace tovrel::broker::model_server {
class ModelServer;
}
namespace tovrel::desktop::notify {
class NotificationCenter;
}
namespace tovrel::broker::approvals {
class ApprovalQueue;
}
namespace tovrel::questions::worker {
struct QuestionsView;
}

namespace tovrel::desktop::ui {

enum class StatusKind : std::uint8_t { Note, Ok, Error };

struct StatusLine {
  std::string text;
  StatusKind kind = StatusKind::Note;
  std::uint64_t counter = 0;  // grows by one with every new status
};

// One registered vault as the lists show it.
struct VaultRow {
  std::string id;
  std::string name;
  std::filesystem::path path;
  bool syncs = false;  // its sync link is usable
  bool relay = false;  // and it syncs through a relay
};

// Capacity of the passphrase fields; never grown while typing.
inline constexpr std::size_t kPassphraseCapacity = 4096;

// The start pages' fields, kept by the app from frame to frame.
struct StartFields {
  std::uint8_t start_page = 0;  // 0 welcome or unlock, 1 create, 2 open, 3 restore, 4+ another computer
  bool focus_first_field = false;
  std::string vault_name_input;
  std::string create_location_input;
  std::string open_path_input;
  SecretBytes passphrase_input = SecretBytes::zeroed(kPassphraseCapacity);
  SecretBytes passphrase_repeat_input = SecretBytes::zeroed(kPassphraseCapacity);
  std::string restore_source_input;
  std::string restore_dest_input;
  SecretBytes restore_passphrase = SecretBytes::zeroed(kPassphraseCapacity);
};

// The Touch ID unlock as the unlock page sees it.
// The floating owner-prompt window of one frame: its identity (a new one is a new window),
// its inner size in points, where it goes (none: the system decides) and whether it resizes.
struct FloatingSpec {
  std::uint32_t identity = 0;
  float width = 440, height = 320;
  std::optional<std::pair<float, float>> position;
  bool resizable = false;
};

struct TouchIdView {
  bool check_running = false;
  std::optional<std::filesystem::path> checked_path;
  std::optional<bool> enabled;  // absent until a check finished
  std::optional<std::string> note;
  bool unlock_running = false;
  bool auto_started = false;
};

namespace connect::share {
struct ShareUi;
class ShareHost;
}
namespace sync::relay {
class RelayHost;
}  // namespace sync::relay
namespace sync {
class ScreensHost;
}  // namespace sync

// This computer's remote-access node as the Devices page reads it.
struct DevicesNode {
  bool present = false;                    // the app has a node
  const node::NodeStatus* status = nullptr;  // the last status read, none before the first
  std::optional<std::string> start_error;  // the sentence of the node's last failed start
  bool last_tailnet_on = false;            // the route as last seen while it could be read
  bool without_peer_addresses = false;     // Tailscale Serve hands the route no peer addresses
};

// This computer's pairing window for an iPhone as the add-an-approval-device sheet shows it.
struct DevicePairing {
  bool open = false;
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  std::optional<std::string> error;
  std::optional<std::string> candidate;  // the iPhone that asks to join
  bool asking = false;                   // the owner check of that iPhone is open
  std::optional<std::string> added;      // the iPhone just paired
  bool listening = false;                 // this computer's iPhone listener runs
  std::uint16_t port = 0;                 // the port it listens on, or would
  std::optional<std::string> listener_error;  // why it did not start
};

class AppHost {
 public:
  virtual ~AppHost() = default;

  // ---- state the screens read and write ----
  virtual UiState& ui_state() = 0;
  virtual Place& place() = 0;
  virtual std::optional<std::string>& selected_item() = 0;
  virtual bool& delete_requested() = 0;
  virtual bool& show_archived() = 0;
  virtual StartFields& start() = 0;
  // The relay setup sheet's and the relay open screen's part of the app.
  virtual sync::relay::RelayHost& relay_host() = 0;
  // The folder sync sheets', the open-a-synced-vault screen's and the sync section's part.
  virtual sync::ScreensHost& sync_screens() = 0;
  virtual files::FilePickerState& file_picker() = 0;
  virtual owner::owner_store::OwnerSession& session() = 0;
  virtual std::string& rename_text() = 0;
  virtual std::string& search_text() = 0;

  // ---- status line ----
  virtual StatusLine status() const = 0;
  virtual void set_note(std::string_view text) = 0;
  virtual void set_ok(std::string_view text) = 0;
  virtual void set_err(std::string_view text) = 0;
  // The success text, or the failure's own text; whether it succeeded.
  bool apply(const owner::owner_store::ModelStatus& result, std::string_view success) {
    if (!result) {
      set_err(result.error().message);
      return false;
    }
    set_ok(success);
    return true;
  }

  // ---- what the frame polls and reads ----
  virtual void poll_owner_flows() = 0;
  virtual void poll_sync() = 0;
  virtual bool owner_check_running() const = 0;
  virtual bool learning_review_open() const = 0;
  virtual bool fresh_token_shown() const = 0;
  virtual bool broker_running() const = 0;
  virtual std::vector<broker::approvals::PendingRun> waiting_runs() const = 0;
  virtual bool has_notification_center() const = 0;
  virtual std::optional<NotificationDestination> take_notification_activation() = 0;
  virtual std::optional<std::string> take_sync_vault_path() = 0;
  virtual std::optional<std::string> open_vault_path() const = 0;
  virtual bool sync_available() const = 0;

  // ---- vaults ----
  virtual std::vector<VaultRow> vault_rows() const = 0;
  virtual std::optional<std::string> current_vault_id() const = 0;
  virtual std::optional<std::string> missing_vault_id() const = 0;
  virtual std::optional<std::string> vault_list_note() const = 0;
  virtual void clear_vault_list_note() = 0;
  virtual std::optional<std::string> current_vault_name() const = 0;
  // The open vault's sync word under its name in the sidebar, and its tone.
  virtual std::pair<std::string, kit::Tone> vault_sync_word() = 0;
  virtual std::filesystem::path data_dir() const = 0;
  // A vault name derived from a file name.
  virtual std::string name_from_path(const std::filesystem::path& path) const = 0;
  // The path of a new vault file for `name` in the list's folder.
  virtual std::filesystem::path new_vault_path(std::string_view name) const = 0;
  // The (name, absolute path) of a new vault, or the text of what is wrong.
  virtual std::expected<std::pair<std::string, std::filesystem::path>, std::string> new_vault_target(
      std::string_view location, std::optional<std::string_view> default_name) = 0;
  virtual void switch_vault(std::string_view id) = 0;
  virtual bool remove_vault(std::string_view id) = 0;
  virtual bool rename_vault(std::string_view id) = 0;
  virtual void open_vault_file(std::string_view path) = 0;
  virtual void list_open_vault(std::string_view name) = 0;
  virtual void lock_vault() = 0;
  virtual void leave_vault() = 0;
  virtual void reset_vault_state() = 0;
  virtual void end_waiting_runs() = 0;
  virtual void stop_companion() = 0;
  virtual std::optional<std::string> sync_after_unlock() = 0;
  // Copies a backup into a new vault file and holds it, locked.
  virtual owner::owner_store::ModelStatus restore_backup(std::string_view source, const std::filesystem::path& path,
                                                         std::string_view passphrase) = 0;
  // Opens the file's folder in the file manager; a failure is on the status line.
  virtual void reveal_file(const std::filesystem::path& path) = 0;

  // ---- Touch ID ----
  virtual TouchIdView touch_id() const = 0;
  virtual void set_touch_id_auto_started() = 0;
  virtual void start_touch_id_unlock() = 0;
  virtual void drop_touch_id_unlock() = 0;

  // ---- secrets the sheets hold ----
  virtual void clear_add_form() = 0;
  virtual void clear_edit_form() = 0;
  virtual void wipe_change_passphrase() = 0;
  virtual void drop_hosting_draft() = 0;
  // The open hosting sheet's draft; none while the sheet is closed.
  virtual std::optional<brain_hosting_ui::HostingDraft>& hosting_draft() = 0;
  virtual void forget_import() = 0;
  virtual void reset_duplicates() = 0;
  virtual void erase_typed_secrets() = 0;

  // ---- credential forms ----
  // The drafts of the add and edit sheets; their typed secrets are in `UiState::item_forms`.
  virtual owner::model::ItemDraft& add_draft() = 0;
  virtual owner::model::ItemDraft& edit_draft() = 0;
  // The app runs a local model server whose start mode is off.
  virtual bool bouncer_brain_off() const = 0;

  // ---- the window ----
  virtual void repaint() = 0;
  // A repaint request that other threads may call, valid for as long as they hold it.
  virtual std::function<void()> any_thread_waker() const = 0;
  virtual void repaint_after(std::chrono::nanoseconds delay) = 0;
  virtual void request_attention() = 0;
  virtual bool window_focused() const = 0;
  virtual bool window_minimized() const = 0;
  // Seconds of the frame's input clock.
  virtual double now_seconds() const = 0;
  // Whole seconds since the Unix epoch, 0 before it.
  virtual std::uint64_t unix_now() const = 0;
  // The system clipboard's text; none when it holds no text or cannot be read.
  virtual std::optional<SecretText> clipboard_text() = 0;

  // ---- settings ----
  virtual settings::SecurityView security_view() const = 0;
  // Saves the auto-lock policy (its picker index) on a task; the picker waits for it.
  virtual void save_auto_lock_policy(std::uint8_t policy) = 0;
  virtual void start_touch_id_setup() = 0;
  virtual void start_touch_id_off(std::string_view message) = 0;
  virtual std::shared_ptr<broker::model_server::ModelServer> bouncer_server() const = 0;
  virtual settings::BrokerView broker_view() const = 0;
  // Why the chosen bouncer-brain host cannot be used; none while it can.
  virtual std::optional<std::string> host_problem() const = 0;
  // The user units that start the bouncer brain (launch agents on Linux).
  virtual std::vector<platform::UserUnit> bouncer_units() = 0;
  // Opens a web address or a file with the desktop's opener; the system's text on failure.
  virtual std::expected<void, std::string> open_target(std::string_view target) = 0;
  virtual std::expected<cli_tools::Folders, std::string> cli_folders() const = 0;
  // Drops the stale command-line sessions; the number left.
  virtual std::size_t prune_cli_sessions() = 0;
  virtual void end_cli_sessions() = 0;
  virtual std::optional<std::string> owner_socket_error() const = 0;
  // None when the app has no updater.
  virtual std::optional<settings::UpdateView> update_view() const = 0;
  virtual void update_request(settings::UpdateAction action) = 0;
  virtual void set_update_switches(bool auto_check, bool auto_install) = 0;
  virtual std::string build_label() const = 0;
  virtual notify::NotificationCenter* notification_center() = 0;
  // The phone companion's controller: its state, the listener switch, removal, reset and sync.
  virtual settings::CompanionView companion_view() const = 0;
  virtual void set_companion_on(bool on) = 0;
  virtual void remove_companion_device(std::string_view id, std::string_view name) = 0;
  virtual void reset_companion() = 0;
  virtual void sync_companion() = 0;

  // ---- relay devices (the add-a-device, relay-devices and turn-off sheets) ----
  // Whether a relay task of `job` runs for the vault.
  virtual bool relay_busy(std::string_view id, sync::relay::Job job) const = 0;
  // Whether the vault's list entry names an open, unlocked vault.
  virtual bool sync_vault_unlocked(std::string_view id) const = 0;
  // The add-a-device state and the relay-devices sheet state; none while no sheet holds one.
  virtual sync::relay::AddMac* relay_add() = 0;
  virtual sync::relay::Devices* relay_devices() = 0;
  // A new link for the vault (the old state goes with its secrets).
  virtual void relay_add_mac_start(const std::string& id) = 0;
  // Looks for requests made with the link.
  virtual void relay_add_mac_poll() = 0;
  // Asks the owner to confirm the request `link`; the link is confirmed after the check.
  virtual void relay_ask_confirm(std::uint64_t link) = 0;
  virtual void relay_refuse_link(std::uint64_t link) = 0;
  virtual void relay_load_devices(const std::string& id) = 0;
  virtual void relay_remove_device(const std::string& id, std::uint64_t device, const std::string& name) = 0;
  // Whether the relay removed this computer from the vault's team.
  virtual bool relay_removed(std::string_view id) = 0;
  // Every relay sheet calls this when it closes: it refuses the answered links, drops the
  // add-a-device and relay-devices states and the turn-off check.
  virtual void relay_sheet_closed() = 0;
  // A relay join link that waited for the sign-in to the hosted account: joined once the
  // account opened, else the join ends with the sentence of why not.
  virtual void relay_join_link(SecretText link, std::optional<std::string> vault_id) = 0;
  virtual void relay_join_end(std::string text) = 0;
  // Wipes the sync sheets' typed secrets.
  virtual void sync_forget_secrets() = 0;
  // The turn-off sheet: the check whether this computer is the team's last, and the turn-off.
  virtual void relay_check_turn_off(const std::string& id) = 0;
  // The vault whose check this is, and its answer (none: not yet known).
  virtual std::pair<std::optional<std::string>, std::optional<bool>> relay_turn_off_check() const = 0;
  virtual bool& relay_delete_switch() = 0;
  virtual std::optional<std::string> relay_turn_off(const std::string& id, bool delete_copy,
                                                    std::optional<std::string> folder) = 0;
  // Cancel in the turn-off sheet: the check and the chosen folder go.
  virtual void relay_turn_off_cancelled() = 0;
  // The sync folder that the turn-off sheet switches the vault to; none: it only turns off.
  virtual std::optional<std::string> relay_switch_target() const = 0;
  // ---- relay copies (the use-copy sheet) ----
  // Uploads the vault over the relay's copy in a task; a refusal goes to the status line.
  virtual void relay_replace(const std::string& id) = 0;
  // Merges the relay's copy that this computer refused into the vault in a task, and uploads the result.
  virtual void relay_use_copy(const std::string& id) = 0;
  // Whether the vault's sync status is a refusal of the relay copy that the owner may overrule.
  virtual bool relay_refuses_copy(std::string_view id) const = 0;
  // ---- relay moves (the sync section's move rows) ----
  // Whether the vault's team-relay copy can move into a store of the hosted account.
  virtual bool relay_can_move(std::string_view id) = 0;
  // A move that stopped part-way: its stage (0: both copies are kept, so it can be undone)
  // and the sentence that says so.
  virtual std::optional<std::pair<int, std::string>> relay_move_state(std::string_view id) = 0;
  // Starts (or resumes) the move in a task; a refusal goes to the status line.
  virtual void relay_move_to_connect(const std::string& id) = 0;
  // Asks for the owner check that undoing the stopped move needs.
  virtual void relay_undo_move(const std::string& id) = 0;
  // Whether the vault's relay copy is a store of the hosted account (signed with its key).
  virtual bool relay_in_store(std::string_view id) = 0;
  // The copy the relay serves with its signer's name; none before a pass checked a head.
  virtual std::optional<sync::relay::ServedCopy> relay_served_copy(std::string_view id) = 0;
  // The copy that a device which left the account saved last, while the vault waits on it.
  virtual std::optional<sync::relay::Departed> relay_departed(std::string_view id) = 0;
  // Ask the owner to confirm using the served copy, or the departed device's copy (with
  // `replace`: uploading this computer's vault over it); the work starts after the check.
  virtual void relay_ask_use_copy(const std::string& id) = 0;
  virtual void relay_ask_departed(const std::string& id, bool replace) = 0;

  // ---- learning ----
  // The stop flag of a training that runs; the app sets it when it quits.
  virtual void keep_learning_stop(std::shared_ptr<std::atomic<bool>> stop) { (void)stop; }
  // ---- settings: browser instances ----
  // The browser instance that waits for the owner's trust, kept by the browser request
  // handling; none while none waits.
  virtual std::optional<browser::InstanceIdentity> instance_waiting_for_trust() const { return std::nullopt; }
  // The trusted instances, read once and cached until `drop_trusted_instances`; the error
  // text when the list cannot be read.
  virtual const std::expected<std::vector<browser::InstanceIdentity>, std::string>& trusted_instances() = 0;
  virtual void drop_trusted_instances() = 0;
  // Takes the instance off the trusted list; the helper's text on failure.
  virtual std::expected<void, std::string> remove_trusted_instance(const browser::InstanceIdentity& identity) = 0;
  // Whole seconds since the browser extension's last request; none before the first.
  virtual std::optional<std::uint64_t> seconds_since_browser_request() const { return std::nullopt; }
  // "The browser socket did not start at {}: {}" when binding it failed at start-up.
  virtual std::optional<std::string> browser_socket_problem() const { return std::nullopt; }

  // ---- decisions ----
  // The running broker's approval queue; none while no broker runs.
  virtual broker::approvals::ApprovalQueue* approvals() const { return nullptr; }
  // How long the broker waits for an owner answer.
  virtual std::chrono::milliseconds question_timeout() const { return std::chrono::seconds(300); }
  // Runs `body` this frame inside the floating owner-prompt window, under its own toolkit
  // context; false (nothing drawn) where separate windows cannot be made. A window not
  // asked for in a frame closes at the frame's end.
  virtual bool floating_window(const FloatingSpec& spec, const std::function<void()>& body) {
    (void)spec, (void)body;
    return false;
  }
  // The size of the monitor the window is on, in points; none while unknown.
  virtual std::optional<std::pair<float, float>> monitor_size() const { return std::nullopt; }
  // Shows the main window and gives it the keyboard focus.
  virtual void raise_window() {}
  // The name under which this computer is listed among the owner's devices.
  virtual std::string this_mac_name() const { return "This computer"; }
  // ---- owner checks ----
  // Closes any open check and opens the dialog for `request`. With `start` the check
  // begins at once: a recent owner check is reused when the gate allows it, otherwise the
  // dialog waits for the passphrase. The request is carried out only after the check passed.
  virtual void prepare_owner(owner_check::OwnerRequest request, bool start) = 0;
  // Prepares the check without starting it, then starts it as a credential's environment mark.
  virtual void development_clicked(owner_check::OwnerRequest request) = 0;
  // Begins the prepared check: with `reuse_allowed` a recent check for `source` may finish
  // it at once; otherwise the presence check (none on Linux: the dialog takes the passphrase).
  virtual void start_local_owner(broker::approvals::owner_auth::ReuseSource source, bool reuse_allowed) = 0;
  virtual void start_owner_check(broker::approvals::owner_auth::OwnerCheck check) = 0;
  // Checks the passphrase typed in the dialog; the field is emptied and forgotten.
  virtual void start_passphrase_check() = 0;
  virtual void choose_passkey(std::size_t index) = 0;
  // Takes the dialog away without carrying the request out; wipes the typed passphrase.
  virtual void close_owner_check() = 0;
  // The open dialog, none while no check is open.
  virtual owner_check::CheckDialog* owner_dialog() = 0;
  virtual const owner_check::CheckDialog* owner_dialog() const = 0;
  // None while owner checks can use Touch ID; else the note the dialog shows.
  virtual std::optional<std::string> touch_id_note() const = 0;
  virtual bool has_touch_id_helper() const = 0;
  // The agent token a connect check made, shown once by the fresh-token sheet.
  virtual std::optional<owner_check::FreshToken>& fresh_token() = 0;

  // ---- agents ----
  // Copies a secret through the code clipboard: marked concealed, taken back after
  // `seconds` or when the vault locks, while the clipboard still holds it. False when
  // nothing was copied (the value is wiped either way).
  virtual bool copy_concealed(SecretText value, std::uint64_t seconds) = 0;
  // The one-click host setup that the fresh-token sheet starts and polls.
  virtual agent_setup::SetupState& setup_state() = 0;
  // The "Connect an Agent" sheet's host and name, and what it hands to the fresh-token sheet.
  virtual agent_onboarding::Onboarding& onboarding() = 0;
  // ---- remote access ----
  // The remote-access node's last report; none while the app holds no node (this build
  // runs none, so the agents list draws neither remote-access block).
  virtual const agents_page::RemoteAccessState* remote_access() const { return nullptr; }
  // The owner's other computers whose feeds the questions worker reads, as the frame last took them in.
  virtual const std::vector<remote_feeds::RemoteMac>& remote_macs() const = 0;
  // Takes in the node's latest report; asks for a fresh one 10 s after the last, or at once
  // after `forget_remote_access_status`.
  virtual void poll_remote_access() {}
  // Switches remote access off and says so on the status line.
  virtual void remote_access_off() {}
  // Drops the last report, so the next frame asks the node again.
  virtual void forget_remote_access_status() {}
  // Saves the relay route switch and asks for a fresh status; the outcome is on the status line.
  virtual void set_connect_route(bool on) { (void)on; }
  // Asks the node for a fresh status at once.
  virtual void retry_node() {}
  // Moves the public route to the port; the outcome is on the status line.
  virtual void use_funnel_port(std::uint16_t port) { (void)port; }
  // The connect requests that wait at the running node, oldest first; empty while it stops.
  virtual std::vector<node::backend::PendingConnect> remote_connects() const { return {}; }
  // The running node's audit rows of a relay run; empty while it stops.
  virtual std::vector<node::backend::AuditRow> remote_run_audit(std::uint64_t relay_run_id) const {
    (void)relay_run_id;
    return {};
  }
  // Denies a connect request at once; the outcome is on the status line.
  virtual void deny_connect(std::string_view request_id) { (void)request_id; }
  // Asks for the owner check that allows the request; the outcome is on the status line.
  virtual void ask_allow_connect(const node::backend::PendingConnect& request) { (void)request; }
  // Whether the remote-access node runs, so a cloud agent is revoked through it.
  virtual bool remote_node_running() const { return false; }
  // Revokes a cloud agent in the vault and on the node; the outcome is on the status line.
  virtual void disconnect_remote_agent(std::int64_t agent) { (void)agent; }
  // ---- the Devices page ----
  virtual devices::live::Memory& devices_memory() = 0;
  // Takes a finished device task in and keeps the node status fresh: every 10 s while the
  // page is drawn, at once after a device task or `devices_check_again`.
  virtual void poll_devices() = 0;
  virtual DevicesNode devices_node() const = 0;
  // The names of the devices whose last revoke failed.
  virtual const std::set<std::string>& revoke_failed() const = 0;
  // Reads the node status at once and lets a failed start be tried again.
  virtual void devices_check_again() = 0;
  // Moves the node's tailnet route to the port; the outcome is on the status line.
  virtual void devices_use_port(std::uint16_t port) { (void)port; }
  // The registered vaults that sync through a relay pinned to its certificate (a Linux
  // node), with each vault's name, in registry order.
  virtual std::vector<std::pair<std::string, devices::target::LinuxNode>> relay_nodes() const { return {}; }
  // Opens a new pairing window for an iPhone (closing any open one); a failure is its error.
  virtual void start_device_pairing() = 0;
  // Closes the window and wipes its link.
  virtual void end_device_pairing() = 0;
  // Asks for the owner check of the iPhone that waits, unless it is already open.
  virtual void confirm_device_pairing() = 0;
  virtual void refuse_device_pairing() = 0;
  virtual DevicePairing device_pairing() = 0;
  // A copy of the open window's link, for its QR code; wiped when dropped.
  virtual std::optional<SecretText> device_link() const = 0;
  // ---- approvals through a relay ----
  virtual devices::approvals::QuestionsUi& questions_state() = 0;
  // The route's switch: on asks for the owner check (or opens the team sheet), off needs none.
  virtual void questions_turn_on() = 0;
  virtual void questions_turn_off() = 0;
  // Pairs a phone or watch into the vault's questions team; without one, turns it on first.
  virtual void questions_add_iphone() = 0;
  // Forgets the trusted device and rotates the question key, then removes it from the relay.
  virtual void questions_remove_device_checked(const std::string& uuid) = 0;
  // A new link (and a new sealed hand-over channel) for the phone pairing of the vault `id`.
  virtual void relay_add_iphone_start(const std::string& id) = 0;
  // Looks for requests made with the link, or sends a hand-over that waits.
  virtual void phone_pairing_poll() = 0;
  virtual void phone_ask_confirm(std::uint64_t link) = 0;
  virtual void phone_refuse(std::uint64_t link) = 0;
  // The pairing sheet closed: its link goes, and devices that answered it are refused.
  virtual void phone_pairing_closed() = 0;
  // The vault's approvals go through another relay and this computer's node can host them.
  virtual bool questions_can_move() = 0;
  // Asks for the owner check that moves the approvals onto this computer's node.
  virtual void questions_move_to_node() = 0;
  // The same, for a move to Tovrel Connect through this computer's node.
  virtual void questions_move_to_connect() = 0;
  // Goes back to the old path of a move to Tovrel Connect that still waits.
  virtual void questions_undo_connect_move() = 0;
  // The owner saw the move's report; with `remember`, an old entry it left on the relay stays
  // marked for the vault and is asked about again later.
  virtual void questions_move_seen(bool remember) = 0;
  // The questions worker's view as of this frame; none while the worker does not run.
  virtual const questions::worker::QuestionsView* questions_worker_view() const = 0;
  // Publishes this computer's agents feed to the other devices, or takes it down, while the
  // questions worker runs.
  virtual void questions_set_feed(bool on) = 0;
  // ---- other computers' questions ----
  // Sends the owner's answer to the other computer's question with this number, under `proof`
  // for an answer that allows something; the outcome is on the status line.
  virtual void answer_remote_question(std::uint64_t number, questions::envelope::Choice choice,
                                      std::optional<broker::approvals::owner_auth::OwnerProof> proof) {
    (void)number, (void)choice, (void)proof;
    set_err("Questions through the relay are not running. Nothing was sent.");
  }
  // ---- Tovrel Connect ----
  // The hosted account screen; none where the app holds no account session.
  virtual connect::Screen* account_screen() { return nullptr; }
  // The sharing screen beside it; none where the app holds no account session.
  virtual connect::share::ShareUi* share_screen() { return nullptr; }
  // The app's vaults and relay sync as the sharing screen reaches them; none without them.
  virtual connect::share::ShareHost* share_host() { return nullptr; }
  // ---- agent onboarding and next steps ----
  // Where one-click setup finds the program and the home folder (the harness injects its own).
  virtual agent_setup::SetupPlaces setup_places() const { return {}; }
  // The owner socket server runs, so the command line can reach the app.
  virtual bool owner_socket_running() const { return false; }
};

}  // namespace tovrel::desktop::ui
