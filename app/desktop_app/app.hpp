// The desktop app: the whole state of the window and the controller of everything the
// window owns (the open vault through the owner session, the broker, the local sockets,
// the workers and every screen's state). One per process; built in a fixed start-up
// order, driven frame by frame (`logic`, then `ui`) and stopped in a fixed order
// (`on_exit`). Parts of other subsystems that are not in this build are slots left Off.
//
// Thread-safety: DesktopApp lives on the GUI thread and has no lock. Other threads reach
// only the shared handles it holds (the vault slot, the idle sample, the approval queue)
// and report back through channels that the frame logic polls without waiting.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <variant>

#include "app/desktop_app/auto_lock.hpp"
#include "app/desktop_app/brain_host.hpp"
#include "app/desktop_app/browser_gate.hpp"
#include "app/desktop_app/clocks.hpp"
#include "app/desktop_app/companion_host.hpp"
#include "app/desktop_app/floating_prompt.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/connect_screens/sharing_host.hpp"
#include "desktop/ui/connect_screens/sharing_ui.hpp"
#include "desktop/ui/native_menu.hpp"
#include "desktop/ui/place.hpp"
#include "desktop/ui/sync_screens/relay_sync/relay_host.hpp"
#include "desktop/ui/sync_screens/screens_host.hpp"
#include "platform/file_reveal.hpp"
#include "platform/opener.hpp"
#include "platform/user_units.hpp"
#include "app/desktop_app/slots.hpp"
#include "app/desktop_app/sync_host.hpp"
#include "app/desktop_app/window_context.hpp"
#include "broker/brain/brain_host.hpp"
#include "broker/model_server/server.hpp"
#include "app/desktop_app/node_host.hpp"
#include "broker/server/server.hpp"
#include "native/browser_handlers.hpp"
#include "native/credential_bridge.hpp"
#include "native/native_helper.hpp"
#include "native/notify_center.hpp"
#include "owner/flows/check_dialog.hpp"
#include "owner/flows/cli_host.hpp"
#include "owner/flows/fresh_token.hpp"
#include "owner/flows/owner_flows.hpp"
#include "owner/socket/line_server.hpp"
#include "owner/model/desktop_model.hpp"
#include "owner/model/item_draft.hpp"
#include "owner/store_session/owner_session.hpp"
#include "desktop/questions_worker/questions_worker.hpp"

namespace tovrel::desktop {

enum class Tone : std::uint8_t { Note = 0, Ok = 1, Error = 2 };

struct BrokerOff {};
struct BrokerRunning {
  std::unique_ptr<broker::server::BrokerHandle> handle;
};
struct BrokerFailed {
  std::string message;
};
using BrokerState = std::variant<BrokerOff, BrokerRunning, BrokerFailed>;

// The owner's session on the open vault and the owner forms that go with it.
struct OwnerUiState {
  explicit OwnerUiState(owner::owner_store::SessionClock clock) : session(std::move(clock)) {}
  owner::owner_store::OwnerSession session;
  std::string path_text;  // what the open-a-vault form offers
};


// The window's side of the browser socket: its server, the queue of requests that the
// frame loop takes in, and the browser handlers' state.
struct BrowserHost {
  browser_gate::BrowserGate gate;
  std::string start_error;
  std::optional<owner::socket::OwnerSocket> server;
  std::optional<owner::socket::Receiver<owner::socket::EnvelopeOf<browser::BrowserWire>>> requests;
  browser::BrowserHost host;
  std::optional<browser::Clock::time_point> last_request;  // when the last request was handled
  // The same moment on the sleep-inclusive clock, for the Settings row's "seconds ago".
  std::optional<BootTime> last_request_boot;
  // Set by the request handling: a verified instance that is not trusted yet.
  std::optional<browser_gate::InstanceIdentity> waiting_trust;
};

// The vault list and the current vault.
struct VaultListState {
  std::filesystem::path data_dir;
  std::unique_ptr<vault_list::Registry> registry = vault_list::empty_registry();
  std::string name_input;
  std::optional<std::string> current;
  std::optional<std::string> missing;
  std::optional<std::string> note;
  bool loaded = false;
};

// Where the app finds what other subsystems provide; every field has a working default.
struct DesktopDeps {
  SharedClocks clocks = Clocks::system();
  owner_check::HelperLocator locate_helper = [] { return owner_check::SharedHelper(); };
  vault_list::RegistryLoad load_registry;  // none: an empty list
  update::UpdaterStart start_updater;  // none: no updater
  // Sockets of the app: the defaults follow the environment and the data directory.
  std::optional<std::filesystem::path> broker_socket, owner_socket, browser_socket;
  // The browser socket's protocol side; none: the host and guard of the running app tree.
  std::function<std::shared_ptr<const browser::BrowserWire>()> browser_wire;
  owner::socket::LineTimes owner_socket_times{};
  // The local model server as its start mode says; none: no model server.
  std::function<std::shared_ptr<broker::model_server::ModelServer>()> start_model_server;
  // The helper programs that post notifications; none: not found, no notification centre.
  std::function<std::optional<native::NativeHelper>()> locate_native_helpers;
  // Where the credential bridge is looked for and how it is checked before each start;
  // with no running executable there is no bridge.
  passkey_socket::BridgeSetting bridge{{}, platform::system_program_identity()};
  // The main program whose folder holds the command-line tools; none: the running one.
  std::optional<std::filesystem::path> program_path;
  // The floating owner-prompt window; none: the platform cannot make one.
  FloatingFactory floating;
  // Tests only: the iPhone listener admits peers on this machine. The program's entry never
  // sets it, and it is never stored.
  bool companion_local_peers = false;
  // The remote-access node; none: the app runs without remote access.
  std::function<std::shared_ptr<node::Node>()> make_node;
};


class DesktopApp final : public ui::AppHost,
                         public ui::sync::relay::RelayHost,
                         public ui::sync::ScreensHost,
                         public ui::connect::share::ShareHost {
 public:
  // Builds the record with its defaults: no thread, no socket, no vault.
  explicit DesktopApp(DesktopDeps deps = {});
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;
  ~DesktopApp() override;

  // ---- members, by the names the screens use ----
  ui::UiState ui_state_;
  Place place_ = CredentialList{};
  std::optional<native_menu::NativeMenu> native_menu;
  bool theme_applied = false;
  bool delete_alert_open = false;
  std::shared_ptr<std::atomic<bool>> learning_stop;  // a running learning job's stop flag

  OwnerUiState owner;  // its session keeps time by the app's sleep-inclusive clock
  VaultListState vaults;
  std::string search;
  std::optional<std::string> selected_item_;
  owner::model::ItemDraft new_item;
  owner::model::ItemDraft edit_item;

  owner_check::OwnerFlows flows;
  auto_lock::AutoLock auto_lock;

  BrokerState broker = BrokerOff{};
  owner_cli::CliHost cli;
  BrowserHost browser;
  brain_host::BouncerHostFlows bouncer_host;
  std::unique_ptr<update::UpdaterSlot> updater;

  std::string status_text;
  Tone status_tone = Tone::Note;
  std::uint64_t status_serial = 0;

  // ---- the window's own state ----
  ui::StartFields start_fields;
  ui::files::FilePickerState file_picker_state;
  std::string rename_input;
  bool show_archived_items = false;
  std::uint64_t notifications_generation = 0;  // moves when the notification views must be rebuilt
  std::shared_ptr<platform::FileReveal> file_reveal = platform::system_file_reveal();
  owner::model::DesktopModel model;  // the window's demonstration model, loaded and locked

  // ---- services started at start-up and stopped on exit ----
  std::shared_ptr<broker::model_server::ModelServer> model_server;  // also the broker's model gate
  // Runs while the broker runs and the helper programs were found.
  std::unique_ptr<notify::NotificationCenter> notifications;
  // A clicked notification the window has not acted on yet (monostate: none).
  notify::Activation notification_action;
  std::optional<vault::Epoch> notifications_epoch;  // the session epoch the notification state is for
  passkey_socket::PlatformHost platform;  // the AutoFill credential bridge
  // Questions through the relay: the worker runs from start-up to exit; the window reads
  // the copy of its view taken at the start of each frame.
  std::optional<questions::worker::QuestionsWorker> questions_worker;
  questions::worker::QuestionsView questions_view;
  // The answers to other computers' questions on their way to the relay: the question's id with
  // what the relay said.
  using RemoteSent = std::pair<std::string, questions::answer::Answered<questions::client::AnswerReceipt>>;
  std::vector<owner_check::TaskReceiver<RemoteSent>> remote_sending;

  // ---- start-up and the app slots ----
  // Start-up in its fixed order, on the GUI thread; never fails.
  static std::unique_ptr<DesktopApp> from_creation_context_with(const SharedContext& ctx, DesktopDeps deps = {});
  void start_broker(const std::filesystem::path& socket_path);
  // One frame's work before drawing; never blocks.
  void logic(WindowContext& ctx);
  // Draws the frame through the GUI toolkit; after `logic`.
  void ui(WindowContext& ctx);
  // The orderly shutdown.
  void on_exit();
  // Every window the app has open besides the main one, for the accessibility bridge.
  std::optional<platform::AccessibleWindow> floating_accessible() const { return floating().accessible(); }
  void floating_press(std::uint64_t id) { floating().press(id); }

  // ---- status line ----
  void set_status(std::string_view text, Tone tone);
  // Shows the success text or the failure's message; the value on success.
  template <class T>
  std::optional<T> apply(std::expected<T, owner::model::ModelError> result, std::string_view success) {
    if (!result) {
      set_err(result.error().message);
      return std::nullopt;
    }
    set_ok(success);
    return std::move(*result);
  }

  using ui::AppHost::apply;

  // Ends the runs waiting for an owner decision and stops the phone companion.
  void end_waiting_runs() override;

  // ---- auto-lock and locking ----
  void poll_auto_lock(WindowContext& ctx);
  void start_auto_lock_read(const SharedContext& ctx);
  // Starts the questions worker on the approval queue, the vault slot and the owner gate.
  void start_questions_worker();
  // Starts the helper's session event stream, which feeds the owner window and the idle source.
  void start_owner_lifecycle(const std::filesystem::path& helper);
  void save_auto_lock(auto_lock::LockPolicy policy, const SharedContext& ctx);
  void lock_vault(WindowContext& ctx);

  // ---- command-line requests ----
  void take_owner_requests(WindowContext& ctx);
  // The answer to "status": the vault, the broker, the session and what waits for the owner.
  owner::wire::Response status_answer(const std::optional<SecretText>& session);

  // ---- command-line commands (cli_commands.cpp, cli_agent_commands.cpp) ----
  // Answers one command that needs more than a list: at once, or after the owner's check.
  void cli_command(owner::wire::Command& command, owner_cli::CliTicket ticket, WindowContext& ctx);
  // The same for the commands about agents, runs and the vault itself.
  void cli_agent_command(owner::wire::Command& command, owner_cli::CliTicket ticket, WindowContext& ctx);
  // Opens the window's owner check for a command-line command, described and confirmed as
  // `shown_as`; `finish` carries the command out with the proof and gives its answer.
  void ask_owner_for_cli(owner_check::OwnerRequest shown_as, owner_cli::CliPending::Finish finish,
                         owner_cli::CliTicket ticket);
  // Closes a command-line check whose command line stopped waiting.
  void drop_stale_cli_check();

  // ---- browser socket (browser_host.cpp) ----
  // Starts the browser socket's server, or records why it did not start.
  void start_browser(const SharedContext& ctx);
  void stop_browser_socket();
  // Once per frame: parked agent waits, the browser check's expiry and the queued requests.
  void take_browser_requests(WindowContext& ctx);

  // ---- notifications and AutoFill ----
  // Drops the notification state of another vault and takes a clicked notification in.
  void poll_notifications();
  // Starts or stops the credential bridge as the open vault requires and answers its requests.
  void poll_platform();

  // ---- AutoFill (autofill_host.cpp) ----
  // Answers one call of the credential bridge on the GUI thread.
  void handle_platform(const std::string& op, const json::Json& payload, passkey_socket::PlatformTicket ticket);

  // ---- vault list ----
  bool save_vault_list();
  std::optional<vault_list::VaultEntry> current_vault() const;
  void vault_opened(std::string_view id, WindowContext& ctx);
  void reset_vault_state(WindowContext& ctx);
  void leave_vault(WindowContext& ctx);
  void switch_vault(std::string_view id, WindowContext& ctx);

  // ---- window ----

  broker::approvals::ApprovalQueue* approval_queue() const;
  const DesktopDeps& deps() const { return deps_; }
  const SharedContext& context() const { return ctx_; }
  // Wakes the window from any thread; does nothing before the window exists.
  std::function<void()> wake() const {
    return [c = ctx_] {
      if (c) c->repaint();
    };
  }
  bool vault_open() const;

  // ---- what the screens need of the app (ui::AppHost) ----
  ui::UiState& ui_state() override { return ui_state_; }
  Place& place() override { return place_; }
  std::optional<std::string>& selected_item() override { return selected_item_; }
  bool& delete_requested() override { return delete_alert_open; }
  bool& show_archived() override { return show_archived_items; }
  ui::StartFields& start() override { return start_fields; }
  ui::files::FilePickerState& file_picker() override { return file_picker_state; }
  owner::owner_store::OwnerSession& session() override { return owner.session; }
  std::string& rename_text() override { return rename_input; }
  std::string& search_text() override { return search; }
  ui::StatusLine status() const override;
  void set_note(std::string_view text) override { set_status(text, Tone::Note); }
  void set_ok(std::string_view text) override { set_status(text, Tone::Ok); }
  void set_err(std::string_view text) override { set_status(text, Tone::Error); }
  void poll_owner_flows() override;
  void poll_sync() override;
  bool owner_check_running() const override { return !flows.cli_checks.empty() || owner_dialog_.has_value(); }
  bool learning_review_open() const override { return false; }
  bool fresh_token_shown() const override { return fresh_token_.has_value(); }
  bool broker_running() const override { return approval_queue() != nullptr; }
  std::vector<broker::approvals::PendingRun> waiting_runs() const override;
  bool has_notification_center() const override { return notifications != nullptr; }
  // The clicked notification that the frame logic took in and the updater left, as the
  // window routes it; a click whose item no longer waits routes nowhere.
  std::optional<ui::NotificationDestination> take_notification_activation() override;
  std::optional<std::string> take_sync_vault_path() override { return std::nullopt; }
  std::optional<std::string> open_vault_path() const override;
  // The window's app offers vaults of other computers and of Tovrel Connect.
  bool sync_available() const override { return sync.on; }
  std::vector<ui::VaultRow> vault_rows() const override;
  std::optional<std::string> current_vault_id() const override { return vaults.current; }
  std::optional<std::string> missing_vault_id() const override { return vaults.missing; }
  std::optional<std::string> vault_list_note() const override { return vaults.note; }
  void clear_vault_list_note() override { vaults.note.reset(); }
  std::pair<std::string, ui::kit::Tone> vault_sync_word() override;
  std::optional<std::string> current_vault_name() const override;
  std::filesystem::path data_dir() const override { return vaults.data_dir; }
  std::filesystem::path new_vault_path(std::string_view name) const override;
  std::string name_from_path(const std::filesystem::path& path) const override { return vault_list::name_from_path(path); }
  std::expected<std::pair<std::string, std::filesystem::path>, std::string> new_vault_target(
      std::string_view location, std::optional<std::string_view> default_name) override;
  void switch_vault(std::string_view id) override { switch_vault(id, *ctx_); }
  bool remove_vault(std::string_view id) override;
  bool rename_vault(std::string_view id) override;
  void open_vault_file(std::string_view path) override;
  void list_open_vault(std::string_view name) override;
  void lock_vault() override { lock_vault(*ctx_); }
  void leave_vault() override { leave_vault(*ctx_); }
  void reset_vault_state() override { reset_vault_state(*ctx_); }
  void stop_companion() override;
  std::optional<std::string> sync_after_unlock() override;
  owner::owner_store::ModelStatus restore_backup(std::string_view source, const std::filesystem::path& path,
                                                 std::string_view passphrase) override;
  void reveal_file(const std::filesystem::path& path) override;
  ui::TouchIdView touch_id() const override;
  void set_touch_id_auto_started() override { flows.touch_id_autostarted = true; }
  void start_touch_id_unlock() override;
  void drop_touch_id_unlock() override {
    flows.touch_id_unlock.reset();
    flows.touch_id_generation.reset();
  }
  void clear_add_form() override {
    new_item = {};
    ui_state_.item_forms.clear_add();
  }
  void clear_edit_form() override {
    edit_item = {};
    ui_state_.item_forms.clear_edit();
  }
  owner::model::ItemDraft& add_draft() override { return new_item; }
  owner::model::ItemDraft& edit_draft() override { return edit_item; }
  bool bouncer_brain_off() const override {
    return model_server && model_server->settings().start == broker::model_server::StartMode::Off;
  }
  void wipe_change_passphrase() override { ui_state_.settings.wipe_passphrases(); }
  void drop_hosting_draft() override { bouncer_host.draft.reset(); }
  std::optional<ui::brain_hosting_ui::HostingDraft>& hosting_draft() override { return bouncer_host.draft; }
  void forget_import() override { ui_state_.imports.forget(); }
  void reset_duplicates() override { ui_state_.duplicates = {}; }
  void erase_typed_secrets() override;
  void repaint() override {
    if (ctx_) ctx_->repaint();
  }
  std::function<void()> any_thread_waker() const override { return wake(); }
  void repaint_after(std::chrono::nanoseconds delay) override {
    if (ctx_) ctx_->repaint_after(delay);
  }
  void request_attention() override {
    if (ctx_) ctx_->request_attention();
  }
  bool window_focused() const override { return ctx_ && ctx_->input().focused; }
  bool window_minimized() const override { return ctx_ && ctx_->input().minimized; }
  double now_seconds() const override;
  std::uint64_t unix_now() const override { return deps_.clocks->unix_seconds(); }
  std::optional<SecretText> clipboard_text() override;

  // ---- folder and relay sync (sync_controller.cpp, relay_tasks.cpp) ----
  SyncHost sync;
  using SyncTarget = sync_worker::Target;
  using RoundResult = tovrel::sync::SyncResult<tovrel::sync::SyncOutcome>;
  // Starts the sync threads; once, at start-up.
  void start_sync(const SharedContext& ctx);
  // Ends the relay tasks' hold on the app and stops the sync threads; on exit.
  void stop_sync();
  std::optional<tovrel::sync::VaultSync> vault_sync_of(std::string_view id);
  std::optional<SyncTarget> sync_current();
  void sync_send_list();
  void sync_refresh() override;
  void sync_set_status(const std::string& id, sync_worker::UiStatus status);
  void sync_track_open_vault();
  // The message of a folder sync that turned on, or the problem text.
  std::expected<std::string, std::string> sync_enable(const std::string& id, const std::filesystem::path& folder) override;
  // `drop_seat`: a relay link's seat in the vault goes too (a take-over keeps the new one).
  std::optional<std::pair<std::filesystem::path, std::string>> sync_disable(const std::string& id, bool drop_seat = true);
  std::optional<RoundResult> sync_quietly();
  void sync_now() override;
  bool is_icloud(std::string_view id) const;
  void sync_note_merge(const std::string& id, const std::optional<vault::merge::MergeReport>& report);
  void sync_note_damaged(const std::string& id);
  void sync_failure_once(std::string_view text);
  void sync_forget_secrets() override;
  void sync_take_result(const std::string& id, const tovrel::sync::VaultSync& target, const RoundResult& result);
  void sync_take_hook_results();
  // The vault is the listed open vault and the session is unlocked.
  bool sync_vault_unlocked(std::string_view id) const override;
  // ---- the folder sync sheets, the open-a-synced-vault screen and the sync section (sync_screens.cpp) ----
  // The adopt of a synced file that runs on a task, and what the frame needs when it ends.
  struct FolderAdopt {
    std::optional<tovrel::sync::SyncError> error;  // none: adopted
    SecretText passphrase;
    std::string name;
    std::filesystem::path local;
    std::filesystem::path folder;
    std::string file;
    std::string state_id;
  };
  ui::sync::SyncUi sync_screens_state;
  std::optional<owner_check::TaskReceiver<FolderAdopt>> folder_adopt;
  ui::sync::ScreensHost& sync_screens() override { return *this; }
  bool sync_screens_on() const override { return sync.on; }
  ui::sync::SyncUi& sync_ui() override { return sync_screens_state; }
  SecretBytes& sync_passphrase() override { return sync.passphrase; }
  std::vector<ui::sync::SyncFolder> sync_folders() const override;
  std::optional<std::filesystem::path> icloud_folder() const override { return sync.icloud; }
  void sync_detect_folders() override;
  std::optional<ui::sync::NoticeView> sync_notice() const override;
  void clear_sync_notice() override { sync.notice.reset(); }
  std::optional<ui::sync::LinkView> sync_link_of(std::string_view id) const override;
  std::optional<sync_worker::UiStatus> sync_status_of(std::string_view id) const override;
  bool relay_keeps_passphrase(std::string_view id) override;
  void relay_read_receipts(const std::string& id) override;
  bool relay_checks_list_long(std::string_view id) const override;
  void relay_sync_retry(const std::string& id) override;
  // Notes since when each vault's relay sync waits for the account's device list.
  void sync_note_checks();
  void sync_stop(const std::string& id) override { (void)sync_disable(id); }
  void relay_switch_to_folder(const std::string& id, std::string folder) override;
  ui::sync::SheetOutcome sync_take_passphrase(const std::string& id, SecretText passphrase) override;
  ui::sync::SheetOutcome sync_replace(const std::string& id) override;
  bool sync_passphrase_busy(std::string_view id) const override {
    return relay_busy(id, ui::sync::relay::Job::TakePassphrase);
  }
  bool sync_replace_busy(std::string_view id) const override { return relay_busy(id, ui::sync::relay::Job::Replace); }
  void sync_refresh_open_files() override;
  void sync_select_open_file(const std::filesystem::path& path, bool needs_download) override;
  void sync_adopt_selected() override;
  bool sync_adopting() const override { return folder_adopt.has_value(); }
  void sync_adopt_step() override;
  void sync_adopted(FolderAdopt adopted);
  // ---- relay sync (relay_tasks.cpp) ----
  std::optional<tovrel::sync::RelaySync> relay_of(std::string_view id);
  // This computer's name as the owner gave it when the vault's relay sync was turned on or joined;
  // the computer's own name for a vault without one.
  std::string own_device_name(std::optional<std::string_view> id);
  bool relay_busy(std::string_view id, ui::sync::relay::Job job) const override;
  void relay_spawn_job(const std::string& id, ui::sync::relay::Job job, std::optional<tovrel::sync::RelaySync> relay,
                       std::function<ui::sync::relay::Reply()> work);
  void relay_apply(const std::string& id, ui::sync::relay::Reply reply);
  std::expected<tovrel::sync::RelaySync, tovrel::sync::SyncError> relay_ready(std::string_view id);
  std::expected<vault_list::VaultEntry, std::string> relay_target(std::string_view id) const;
  // Starts turning relay sync on with a new relay team; a message for the setup sheet, or none.
  std::optional<std::string> relay_enable_new(const std::string& id, std::string_view address, SecretText code,
                                              std::string_view device_name) override;
  std::expected<tovrel::sync::RelaySync, std::string> relay_take_staged(const std::string& id,
                                                                        const tovrel::sync::RelaySync& staged,
                                                                        const std::optional<ui::sync::relay::LinkMark>& link);
  void relay_linked(const std::string& id, const tovrel::sync::RelaySync& relay,
                    const ui::sync::relay::LinkFields& link, const ui::sync::relay::RelayEnableReport& report);
  void relay_turned_on(const std::string& id, ui::sync::relay::TurnedOn& on);
  // Its callers are the turn-off sheet and the devices page, built elsewhere.
  std::optional<std::string> relay_turn_off(const std::string& id, bool delete_copy,
                                            std::optional<std::string> folder) override;
  void relay_turned_off(const std::string& id, const ui::sync::relay::TurnOffOutcome& outcome,
                        std::optional<std::string> folder);
  void relay_check_turn_off(const std::string& id) override;
  void relay_sync_now(const std::string& id);
  // Whether the listed vault has a usable relay link (a valid state name and relay settings).
  bool is_relay(std::string_view id) const;
  std::optional<std::string> relay_enable_node(const std::string& id, SecretText code,
                                               std::string_view device_name) override;
  std::optional<std::string> relay_enable_codeless(const std::string& id, std::string_view address,
                                                   std::string_view device_name) override;
  // Turns relay sync of the listed vault `id` on as the joined device; ends the device itself
  // when it cannot start.
  std::optional<std::string> relay_enable_joined(const std::string& id,
                                                 std::shared_ptr<const tovrel::sync::relay::JoinedDevice> joined,
                                                 std::optional<SecretText> passphrase);
  void relay_join_passphrase(SecretText typed) override;
  // ---- relay sync through the hosted account's stores (account_sync.cpp) ----
  // Whether an account is open for sync, so that the picker offers Tovrel Connect.
  bool connect_available() const override;
  // Whether the vault's relay team is a store of Tovrel Connect, though its link may not say so yet.
  bool relay_shows_connect(std::string_view id, std::string_view team_id) const;
  // Starts turning sync on through the account's store for the listed vault `id`; a
  // message when it cannot start, else none.
  std::optional<std::string> relay_enable_connect(const std::string& id) override;
  // Hands the account's signer and signer policy to every relay sync that lacks them; every
  // frame, so a new relay sync, a new policy or a sign-out reaches all of them.
  void relay_hand_over();
  // Once per fetched account view: keeps the name of every device it lists, so that a device
  // which left the account is still named by the copy it left; tells the relay syncs that
  // the account's device list was fetched, and on a new list version syncs at once every
  // vault that waits on its device list.
  void relay_take_list();
  // Gives the sync worker the account's device registration and deleted-store check.
  void install_account_sync();
  // True when the failed turn-on's joined device waits for the passphrase to be typed again.
  bool relay_joined_turned_on(const std::string& id, ui::sync::relay::TurnedOn& on);
  void relay_take_join_names();
  void relay_synced_status(const std::string& id);
  void relay_fill_fields() override;
  // ---- the relay screens' part of the app (relay_join.cpp) ----
  ui::sync::relay::RelayHost& relay_host() override { return *this; }
  ui::sync::relay::Joining& joining() override { return sync.joining; }
  std::string& relay_address() override { return sync.relay_address; }
  std::string& relay_device_name() override { return sync.device_name; }
  SecretBytes& relay_team_code() override { return sync.team_code; }
  SecretBytes& relay_pairing_link() override { return sync.pairing_link; }
  SecretBytes& relay_copy_passphrase() override { return sync.passphrase; }
  ui::sync::relay::SetupMode& relay_setup_mode() override { return sync.setup_mode; }
  bool& relay_code_switch() override { return sync.code_switch; }
  const std::optional<std::string>& relay_notice() const override { return sync.setup_error; }
  bool relay_available() const override { return sync.on; }
  bool relay_turning_on(std::string_view id) const override { return relay_busy(id, ui::sync::relay::Job::Enable); }
  void relay_sheet_closed() override;
  // ---- joining a relay vault (relay_join.cpp) ----
  // Starts a join with the typed link, for the listed vault `vault_id` or a new vault; why
  // not goes to the setup sheet's error text.
  void relay_join_request(std::optional<std::string> vault_id) override;
  void relay_join_link(SecretText link, std::optional<std::string> vault_id) override;
  // Advances the join by at most one step; every frame while a join screen shows.
  void relay_join_step() override;
  // Ends the join as far as its phase allows (a vault file being written is not stopped).
  void relay_join_cancel() override;
  // Removes a joined device from its relay team in a task.
  void relay_end_joined(std::shared_ptr<const tovrel::sync::relay::JoinedDevice> joined);
  // Starts making the new vault from the downloaded relay copy with the typed passphrase.
  void relay_open_vault() override;
  // Applies the adopt task's result; the join to keep for a retry, or none.
  std::optional<ui::sync::relay::Join> relay_adopted(ui::sync::relay::Adopted adopted);
  void relay_join_end(std::string text) override;
  bool relay_join_advance(ui::sync::relay::Join& join);
  // The relay took the link request: the join shows its words and waits for the other computer.
  void relay_join_wait(ui::sync::relay::Join& join, tovrel::sync::relay::PendingJoin pending);
  // The join holds its joined device: a download for a new vault, else relay sync of the
  // listed vault turns on; false when the join ended.
  bool relay_join_joined(ui::sync::relay::Join& join);
  // Starts the join's download; after an approved question, of the head it showed.
  void relay_join_download(ui::sync::relay::Join& join,
                           std::optional<ui::sync::relay::Phase> approved = std::nullopt);
  // Turns a download that stopped at a copy the owner decides about into the question;
  // false for any other failure.
  bool relay_join_question(ui::sync::relay::Join& join, const tovrel::sync::SyncError& error);
  // The owner check for taking the copy of the join's question, and its approval.
  void relay_ask_join_departed(ui::sync::relay::Join& join);
  void relay_ask_without_history(ui::sync::relay::Join& join);
  void relay_join_copy_approved(const broker::approvals::owner_auth::OwnerAction& action,
                                broker::approvals::owner_auth::OwnerProof proof, ui::sync::relay::Phase phase);
  // Keeps the link and its target for the account screen, which hands it back once the
  // sign-in to the hosted account for a link of its relay settled.
  void connect_open_for_link(SecretText link, std::optional<std::string> vault_id);
  // ---- opening a vault of the hosted account's stores (relay_join.cpp) ----
  const std::optional<ui::sync::relay::ConnectStores>& relay_connect_stores() override;
  void relay_connect_drop_stores() override;
  void relay_connect_use(const tovrel::sync::relay::connect::StoreView& store) override;
  // ---- relay devices (relay_devices.cpp) ----
  ui::sync::relay::AddMac* relay_add() override { return sync.add ? &*sync.add : nullptr; }
  ui::sync::relay::Devices* relay_devices() override { return sync.devices ? &*sync.devices : nullptr; }
  void relay_add_mac_start(const std::string& id) override;
  void relay_add_mac_poll() override;
  void relay_ask_confirm(std::uint64_t link) override;
  void relay_confirm_link(const std::string& id, std::uint64_t link, broker::approvals::owner_auth::OwnerProof proof);
  void relay_refuse_link(std::uint64_t link) override;
  void relay_load_devices(const std::string& id) override;
  void relay_remove_device(const std::string& id, std::uint64_t device, const std::string& name) override;
  bool relay_removed(std::string_view id) override;
  std::pair<std::optional<std::string>, std::optional<bool>> relay_turn_off_check() const override {
    return {sync.turn_off.vault, sync.turn_off.last};
  }
  bool& relay_delete_switch() override { return sync.turn_off.delete_copy; }
  void relay_turn_off_cancelled() override;
  std::optional<std::string> relay_switch_target() const override { return sync.turn_off_folder; }
  // The add-a-device and relay-devices replies; true when `reply` was one of them.
  bool relay_devices_apply(const std::string& id, ui::sync::relay::Reply& reply);
  // Sends the add-device sheet's pending sealed hand-over to the phone or watch it is for.
  void relay_send_handoff();
  // ---- relay copies (relay_copies.cpp) ----
  void relay_replace(const std::string& id) override;
  void relay_use_copy(const std::string& id) override;
  bool relay_refuses_copy(std::string_view id) const override;
  bool relay_in_store(std::string_view id) override;
  // The quoted name of the device whose key signed a relay head, from the names of the
  // devices that joined or that the account listed; none when this computer never knew it.
  std::optional<std::string> relay_signed_name(const tovrel::sync::relay::SignerKey& key) const;
  std::optional<ui::sync::relay::ServedCopy> relay_served_copy(std::string_view id) override;
  std::optional<ui::sync::relay::Departed> relay_departed(std::string_view id) override;
  void relay_ask_use_copy(const std::string& id) override;
  void relay_ask_departed(const std::string& id, bool replace) override;
  // After the owner check: merges the departed device's copy when it is still `approved`.
  void relay_use_departed(const std::string& id, const ui::sync::relay::Departed& approved);
  // The owner checks of the two questions passed: the step runs when the relay still holds
  // the copy the owner saw.
  void relay_copy_approved(const owner_check::req::UseRelayCopy& request,
                           broker::approvals::owner_auth::OwnerProof proof);
  void relay_departed_approved(const owner_check::req::UseDepartedCopy& request,
                               broker::approvals::owner_auth::OwnerProof proof);
  // Starts taking the relay copy's new passphrase for the vault in a task.
  void relay_take_passphrase(const std::string& id, SecretText typed);
  void relay_departed_applied(const std::string& id, ui::sync::relay::Reply::UsedDeparted& used);
  void relay_passphrase_applied(const std::string& id, ui::sync::relay::Reply::NewPassphrase& taken);
  std::optional<tovrel::sync::relay::Receipt> relay_receipt_of(std::string_view id) const override;
  // Closes the open sheet when it is the use-copy or the replace sheet of this vault.
  void relay_close_sheet(const std::string& id);
  void relay_keep_receipts(const std::string& id, const std::vector<tovrel::sync::relay::Receipt>& receipts);
  // The replace and use-copy replies; true when `reply` was one of them.
  bool relay_copies_apply(const std::string& id, ui::sync::relay::Reply& reply);
  // ---- relay moves into the hosted account (relay_moves.cpp) ----
  bool relay_can_move(std::string_view id) override;
  std::optional<std::pair<int, std::string>> relay_move_state(std::string_view id) override;
  void relay_move_to_connect(const std::string& id) override;
  void relay_undo_move(const std::string& id) override;
  // The vault's relay object, else one for its list entry that still finds a move file.
  std::optional<tovrel::sync::RelaySync> relay_move_source(std::string_view id);
  // Starts the undo once its owner check passed; once per frame, from the sync poll.
  void relay_undo_step();
  // The move and undo replies; true when `reply` was one of them.
  bool relay_moves_apply(const std::string& id, ui::sync::relay::Reply& reply);

  // ---- settings (app/desktop_app/settings_host.cpp) ----
  std::shared_ptr<platform::Opener> opener = platform::system_opener();
  std::shared_ptr<platform::UserUnits> user_units = platform::system_user_units();
  std::optional<std::string> frequency_note;
  ui::settings::SecurityView security_view() const override;
  void save_auto_lock_policy(std::uint8_t policy) override;
  void start_touch_id_setup() override;
  void start_touch_id_off(std::string_view message) override;
  // The owner-check frequency change after its owner check passed; the proof is checked again.
  void complete_owner_frequency(const owner_check::req::ChangeOwnerFrequency& change,
                                const broker::approvals::owner_auth::OwnerProof& proof);
  // Takes the read or the save of the stored frequency in and puts it in force.
  void poll_owner_frequency();
  std::shared_ptr<broker::model_server::ModelServer> bouncer_server() const override { return model_server; }
  ui::settings::BrokerView broker_view() const override;
  std::optional<std::string> host_problem() const override { return bouncer_host.problem; }
  std::vector<platform::UserUnit> bouncer_units() override;
  std::expected<void, std::string> open_target(std::string_view target) override;
  std::expected<ui::cli_tools::Folders, std::string> cli_folders() const override;
  std::size_t prune_cli_sessions() override;
  void end_cli_sessions() override { cli.end_sessions(); }
  std::optional<std::string> owner_socket_error() const override;
  std::optional<ui::settings::UpdateView> update_view() const override;
  void update_request(ui::settings::UpdateAction action) override;
  void set_update_switches(bool auto_check, bool auto_install) override;
  std::string build_label() const override;
  notify::NotificationCenter* notification_center() override { return notifications.get(); }
  // ---- the phone companion (companion_host.cpp) ----
  ui::settings::CompanionView companion_view() const override;
  void set_companion_on(bool on) override;
  void remove_companion_device(std::string_view id, std::string_view name) override;
  void reset_companion() override;
  void sync_companion() override;
  // Opens the pairing window of the running listener; its link waits in companion_pairing.
  void open_companion_pairing();
  void cancel_companion_pairing();
  // The iPhone that waits in the pairing window for the owner's check, if any.
  std::optional<tovrel::companion::pairing::PairCandidate> companion_candidate();
  // After the owner's check of pairing that iPhone.
  void complete_pairing(const broker::approvals::owner_auth::OwnerProof& proof);
  // Asks for the owner's check once an iPhone waits in the open pairing window.
  void poll_companion_pairing();
  companion::Listener companion_listener;
  companion::PairingState companion_pairing;
  // ---- learning (settings_host.cpp) ----
  void keep_learning_stop(std::shared_ptr<std::atomic<bool>> stop) override { learning_stop = std::move(stop); }
  // ---- settings: bouncer-brain host and browser instances (settings_host.cpp) ----
  // Keeps the hosting draft with its sheet and the model server on the open vault's chosen
  // host; once per frame, at the end of its logic.
  void sync_bouncer_host();
  // Stores a host change whose owner check passed and reports it; the bearer is wiped after.
  void change_bouncer_host(bool training, vault::bouncer_host::BouncerHostChange change,
                           const broker::approvals::owner_auth::OwnerProof& proof);
  void complete_host_change(owner_check::req::ChangeBouncerHost& request,
                            const broker::approvals::owner_auth::OwnerProof& proof);
  // The trusted browser instances as last read; none: read again on the next frame.
  std::optional<std::expected<std::vector<browser::InstanceIdentity>, std::string>> trusted_instances_cache;
  std::optional<browser::InstanceIdentity> instance_waiting_for_trust() const override { return browser.waiting_trust; }
  const std::expected<std::vector<browser::InstanceIdentity>, std::string>& trusted_instances() override;
  void drop_trusted_instances() override { trusted_instances_cache.reset(); }
  std::expected<void, std::string> remove_trusted_instance(const browser::InstanceIdentity& identity) override;
  std::optional<std::uint64_t> seconds_since_browser_request() const override;
  std::optional<std::string> browser_socket_problem() const override;
  // Trusts the instance after its owner check passed; the proof is checked again.
  void complete_trust_browser(const owner_check::req::TrustBrowser& trust,
                              const broker::approvals::owner_auth::OwnerProof& proof);

  // ---- decisions ----
  broker::approvals::ApprovalQueue* approvals() const override;
  std::chrono::milliseconds question_timeout() const override;
  bool floating_window(const ui::FloatingSpec& spec, const std::function<void()>& body) override;
  std::optional<std::pair<float, float>> monitor_size() const override;
  void raise_window() override;
  FloatingPrompt& floating() const;
  // ---- owner checks (owner_checks.cpp) ----
  std::optional<owner_check::CheckDialog> owner_dialog_;
  std::optional<owner_check::FreshToken> fresh_token_;
  // The gate the window's owner checks go through; replaced in tests.
  std::function<std::shared_ptr<const owner_check::OwnerGate>()> owner_gate_for_checks;
  void prepare_owner(owner_check::OwnerRequest request, bool start) override;
  // Whether the dialog of `request` can still be answered: a vault is unlocked, or the
  // request is one the hosted account may answer and an account identity is open.
  bool owner_dialog_holds(const owner_check::OwnerRequest& request) const;
  broker::approvals::owner_auth::AccountSource owner_account_source() const;
  void development_clicked(owner_check::OwnerRequest request) override;
  void start_local_owner(broker::approvals::owner_auth::ReuseSource source, bool reuse_allowed) override;
  void start_owner_check(broker::approvals::owner_auth::OwnerCheck check) override;
  void start_passphrase_check() override;
  void choose_passkey(std::size_t index) override;
  void close_owner_check() override;
  owner_check::CheckDialog* owner_dialog() override { return owner_dialog_ ? &*owner_dialog_ : nullptr; }
  const owner_check::CheckDialog* owner_dialog() const override { return owner_dialog_ ? &*owner_dialog_ : nullptr; }
  std::optional<std::string> touch_id_note() const override { return flows.touch_id_note(); }
  bool has_touch_id_helper() const override { return flows.has_touch_id_helper(); }
  std::optional<owner_check::FreshToken>& fresh_token() override { return fresh_token_; }
  // ---- agents (agents_host.cpp) ----
  bool copy_concealed(SecretText value, std::uint64_t seconds) override;
  ui::agent_setup::SetupState agent_setup_;
  ui::agent_setup::SetupState& setup_state() override { return agent_setup_; }
  ui::agent_onboarding::Onboarding onboarding_;
  ui::agent_onboarding::Onboarding& onboarding() override { return onboarding_; }
  ui::agent_setup::SetupPlaces setup_places() const override;
  bool owner_socket_running() const override { return cli.server.has_value(); }
  // ---- remote access (agents_host.cpp) ----
  // The remote-access node as the agents list reaches it: the app's own node host when the
  // app was given a node (`node_host`), else none and neither remote-access block is drawn.
  std::shared_ptr<ui::agents_page::RemoteAccessNode> remote_node;
  std::shared_ptr<NodeHost> node_host;
  // The hosted account screen: its model over the process's account session, the open
  // account sheet and the proof of its last owner check.
  std::unique_ptr<ui::connect::Screen> account;
  ui::connect::Screen* account_screen() override { return account.get(); }
  std::unique_ptr<ui::connect::share::ShareUi> sharing;
  ui::connect::share::ShareUi* share_screen() override { return sharing.get(); }
  void start_sharing_screen();
  void reset_sharing_screen();
  // ---- the sharing screen's reach into the vaults and relay sync (sharing_host.cpp) ----
  ui::connect::share::ShareHost* share_host() override { return this; }
  std::vector<ui::connect::share::StoreVault> share_store_vaults() override;
  void share_sync_off(const std::string& vault_id) override;
  void share_sync_now(const std::string& vault_id) override { relay_sync_now(vault_id); }
  void share_lists_read(const std::string& vault_id, std::chrono::steady_clock::time_point at) override;
  // Hands the account's signers to relay sync and opens the open vault's store of the
  // account to the account's devices that it does not list yet.
  void relay_share_connect() override;
  // Registers the account's devices with the vault's relay when it signs in with the account key.
  void relay_register_account_devices(const std::string& id);
  // The account store that the listed vault's relay sync uses, from its sync state.
  std::optional<std::string> store_team(std::string_view id);
  // The store's team and account of the listed vault's sync state; the screens ask for it every
  // frame, so the file is read again only once it changed.
  struct VaultStore {
    std::string team_id;
    std::string account;
  };
  std::optional<VaultStore> vault_store(std::string_view id);
  struct VaultStoreRead {
    std::filesystem::path path;
    std::array<std::int64_t, 4> stamp{};  // the file's inode, size and change time when read
    std::optional<VaultStore> store;
  };
  std::map<std::string, VaultStoreRead, std::less<>> vault_stores_read;
  // Whether the vault's relay sync takes its signers from lists shared between accounts.
  bool share_reads_lists(std::string_view id);
  // The share of that store in the sharing screen's status, if it lists one.
  const tovrel::connect::share::StoreStatus* shared_store(std::string_view id);
  std::optional<std::string> share_sync_line(std::string_view id, const sync_worker::UiStatus& status) override;
  std::optional<std::string> share_unverified_line(std::string_view id, const sync_worker::UiStatus& status) override;
  void share_peer_devices(std::map<std::vector<std::uint8_t>, std::pair<std::string, std::string>> keys) override {
    peer_devices = std::move(keys);
  }
  // ---- a joined store's copy onto this computer (sharing_download.cpp) ----
  void relay_connect_use(const connect::client::VaultStoreView& store) override;
  // Each frame: the store's joined device, then the join's download; once downloaded, the
  // vault is left for the open screen, which takes the passphrase of the shared copy.
  void relay_connect_step() override;
  std::optional<std::pair<std::string, ui::sync::relay::JoinView>> store_question() const override;
  void relay_connect_cancel() override;
  // Other accounts' device keys: key bytes -> (device name, person), from the last share status.
  std::map<std::vector<std::uint8_t>, std::pair<std::string, std::string>> peer_devices;
  // The joined device of an account store being resolved, and whether the running join is
  // the download of a store's copy.
  std::optional<owner_check::TaskReceiver<std::expected<tovrel::sync::relay::JoinedDevice, std::string>>> store_resolve;
  bool store_download = false;
  // Makes the account session over this computer's key store and data folder, and its screen.
  void start_account_screen(const std::filesystem::path& data_dir);
  // The vault locked or the app stops: the session closes and the screen starts over.
  void reset_account_screen();
  void complete_remote_access_on(broker::approvals::owner_auth::OwnerProof proof);
  // Adds a remote agent on the running node after the owner's check for it; every outcome is
  // the window's status, and a refusal also gives its code and sentence for the command line.
  std::expected<node::CreatedRemoteAgent, std::pair<std::string, std::string>> complete_add_remote_agent(
      const std::string& name, std::uint32_t days, broker::approvals::owner_auth::OwnerProof proof);
  // ---- connect requests and remote agents (connects_host.cpp) ----
  // The Decisions page lists and answers the requests, the Agents page disconnects; the
  // phone's answers reach these through the questions worker.
  std::vector<node::backend::PendingConnect> remote_connects() const override;
  void deny_connect(std::string_view request_id) override;
  void ask_allow_connect(const node::backend::PendingConnect& request) override;
  void complete_allow_connect(const owner_check::req::ConnectRemoteAgent& request,
                              broker::approvals::owner_auth::OwnerProof proof);
  bool remote_node_running() const override { return node_host && node_host->node()->is_running(); }
  std::vector<node::backend::AuditRow> remote_run_audit(std::uint64_t relay_run_id) const override {
    if (!remote_node_running()) return {};
    return node_host->node()->run_audit(relay_run_id);
  }
  void disconnect_remote_agent(std::int64_t agent) override;
  // Installs the node's and the questions worker's connect callbacks once, offers waiting
  // requests to the phone and tells it how ended ones ended; every frame.
  void sync_connects();
  bool connects_hooked = false;
  // The connect requests posted to the questions worker, by id, with their expiry.
  std::map<std::string, std::uint64_t> posted_connects;
  std::shared_ptr<std::atomic<bool>> connects_changed = std::make_shared<std::atomic<bool>>(true);
  // Pushes the catalogue to the running node in the background; the next status read comes at once.
  void sync_remote_catalog();
  ui::agents_page::RemoteAccessState remote_state;  // the last report taken in
  std::optional<MonoTime> remote_report_at;  // when that report arrived
  bool remote_poll_now = false;
  bool remote_request_pending = false;
  const ui::agents_page::RemoteAccessState* remote_access() const override {
    return remote_node ? &remote_state : nullptr;
  }
  void poll_remote_access() override;
  void remote_access_off() override;
  void forget_remote_access_status() override;
  void set_connect_route(bool on) override;
  void retry_node() override;
  void use_funnel_port(std::uint16_t port) override;
  // ---- the other computers' feeds (remote_feeds_host.cpp) ----
  std::vector<remote_feeds::RemoteMac> remote_macs_;
  const std::vector<remote_feeds::RemoteMac>& remote_macs() const override { return remote_macs_; }
  // Takes the questions worker's list of other computers in when it changed; every frame.
  void remote_feeds_poll();
  // ---- the Devices page (devices_controller.cpp) ----
  // The node status the page reads, with the device action that runs.
  struct NodeCache {
    std::optional<node::NodeStatus> status;
    std::optional<owner_check::TaskReceiver<node::NodeStatus>> status_task;
    // A success text, or the failure's (device name, sentence); the name is empty for a route change.
    using ActionResult = std::variant<std::string, std::pair<std::string, std::string>>;
    std::optional<owner_check::TaskReceiver<ActionResult>> action_task;
    std::optional<MonoTime> status_at;
    std::optional<MonoTime> route_on_at;
    bool refresh = false;
    bool last_tailnet_on = false;
  };
  NodeCache node_cache;
  std::set<std::string> revoke_failed_;
  ui::devices::live::Memory devices_memory_;
  ui::devices::live::Memory& devices_memory() override { return devices_memory_; }
  void poll_devices() override;
  ui::DevicesNode devices_node() const override;
  const std::set<std::string>& revoke_failed() const override { return revoke_failed_; }
  void devices_check_again() override;
  void devices_use_port(std::uint16_t port) override;
  std::vector<std::pair<std::string, ui::devices::target::LinuxNode>> relay_nodes() const override;
  // After the owner check of a revoke or a route change; the proof is checked again first.
  void devices_revoke(const owner_check::req::RevokeDevices& request,
                      const broker::approvals::owner_auth::OwnerProof& proof);
  void devices_set_route(bool on, const broker::approvals::owner_auth::OwnerProof& proof);
  void start_device_pairing() override;
  void end_device_pairing() override;
  void close_device_pairing_window();
  void confirm_device_pairing() override;
  void refuse_device_pairing() override;
  ui::DevicePairing device_pairing() override;
  std::optional<SecretText> device_link() const override;
  // ---- approvals through a relay (questions_route.cpp) ----
  ui::devices::approvals::QuestionsUi questions;
  ui::devices::approvals::QuestionsUi& questions_state() override { return questions; }
  // Takes the route's task results in; once per frame, from the owner-flow poll.
  void questions_poll();
  void questions_turn_on() override;
  void questions_turn_off() override;
  // After the owner check of sending the questions through the relay; the proof is checked again.
  void questions_enable_with(const std::string& relay, const std::optional<std::string>& team,
                             broker::approvals::owner_auth::OwnerProof proof);
  void questions_add_iphone() override;
  void questions_remove_device_checked(const std::string& uuid) override;
  // The same after the owner check of removing an older paired device: the proof must be for
  // that device and the vault's questions team `checked.first`.
  void questions_remove_device_checked(
      const std::string& uuid, std::optional<std::pair<std::string, broker::approvals::owner_auth::OwnerProof>> checked);
  void questions_remove_older_device(const std::string& uuid, const std::string& team,
                                     broker::approvals::owner_auth::OwnerProof proof);
  void relay_add_iphone_start(const std::string& id) override;
  void phone_pairing_poll() override;
  void phone_ask_confirm(std::uint64_t link) override;
  // After the owner check of a phone's link; the proof is checked again.
  void phone_confirm(const std::string& id, std::uint64_t link, broker::approvals::owner_auth::OwnerProof proof);
  void phone_refuse(std::uint64_t link) override;
  void phone_pairing_closed() override;
  bool questions_can_move() override;
  void questions_move_to_node() override;
  void questions_move_to_connect() override;
  void questions_undo_connect_move() override;
  const questions::worker::QuestionsView* questions_worker_view() const override {
    return questions_worker ? &questions_view : nullptr;
  }
  void questions_set_feed(bool on) override {
    if (questions_worker) questions_worker->set_feed(on);
  }
  void questions_retire_poll();
  // Makes or finds the node's questions team, or starts a move onto it, in the background.
  void questions_node_start();
  void questions_node_poll();
  // A device that joined the new team of a move took its hand-over: the move finishes in the background.
  void questions_device_joined();
  // A move that no phone joined is dropped, here and on the node.
  void questions_drop_move();
  void questions_move_seen(bool remember) override;
  // Asks the relay again, now and then, to remove the old entry of the open vault that a move left there.
  void questions_old_entry_poll();
  void questions_wake();
  void questions_create_team(const std::string& relay);
  void questions_create_team_with_code(ui::devices::approvals::NewTeam form);
  void questions_start_join();
  // The vault locked: the pairing, the forms and the typed link go; running tasks check the vault themselves.
  void questions_locked();
  void questions_join_poll();
  void questions_joined(ui::devices::approvals::Joining& joining, const tovrel::sync::relay::JoinedDevice& joined);
  void questions_phone_poll();
  void phone_send_handoff();
  void phone_confirmed(std::uint64_t link, tovrel::sync::SyncResult<tovrel::sync::relay::DeviceView>& device);
  // ---- other computers' questions (remote_answers.cpp) ----
  void answer_remote_question(std::uint64_t number, questions::envelope::Choice choice,
                              std::optional<broker::approvals::owner_auth::OwnerProof> proof) override;
  // Takes the sends that ended; a failed one says why on the status line.
  void poll_remote_answers();
  // ---- browser and AutoFill owner checks (owner_checks.cpp, browser_host.cpp, autofill_host.cpp) ----
  // Opens the check dialog for a request of another program, with the ticket that answers it.
  void open_owner_check(owner_check::OwnerRequest request, owner_check::Behind behind,
                        owner_check::HeldTickets tickets);
  // The open check passed: its request is carried out and its tickets answered.
  void finish_open_check(owner_check::OwnerProof proof);
  void finish_owner_check(owner_check::OwnerRequest& request, owner_check::HeldTickets tickets,
                          owner_check::OwnerProof proof);
  void finish_browser_owner_check(const browser::BrowserOwnerRequest& request,
                                  std::optional<browser::BrowserTicket> ticket, const owner_check::OwnerProof& proof);
  void finish_platform_owner_check(const passkey_socket::PlatformOwnerRequest& request,
                                   passkey_socket::PlatformTicket ticket, const owner_check::OwnerProof& proof);
  // Closes the check whose AutoFill call went away.
  void expire_platform_owner_check();
  void expire_run_owner_check();
  // Takes the result of a running check in; carries the request out when it passed.
  void poll_owner_check();
  // Carries out a request whose check passed; reports the outcome in the status line.
  void complete_owner_request(owner_check::OwnerRequest& request, owner_check::OwnerProof proof);

 private:
  void open_last_vault(WindowContext& ctx);
  void answer_owner_request(owner::socket::OwnerEnvelope envelope, WindowContext& ctx);

  DesktopDeps deps_;
  SharedContext ctx_;
  mutable std::unique_ptr<FloatingPrompt> floating_;
};


}  // namespace tovrel::desktop
