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

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/desktop/auto_lock.hpp"
#include "app/desktop/brain_host.hpp"
#include "app/desktop/browser_gate.hpp"
#include "app/desktop/clocks.hpp"
#include "app/desktop/native_menu.hpp"
#include "app/desktop/place.hpp"
#include "app/desktop/slots.hpp"
#include "app/desktop/window_context.hpp"
#include "broker/model_server/server.hpp"
#include "broker/server.hpp"
#include "native/credential_bridge.hpp"
#include "native/native_helper.hpp"
#include "native/notify_center.hpp"
#include "owner/flows/cli_host.hpp"
#include "owner/flows/owner_flows.hpp"
#include "owner/model/item_draft.hpp"
#include "owner/store/owner_session.hpp"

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
  owner::owner_store::OwnerSession session;
  std::string path_text;  // what the open-a-vault form offers
};

namespace ui {
// The screens' state as far as the app core resets and reads it.
struct UiState {
  std::optional<native_menu::SheetKind> sheet;
  std::uint32_t start_view = 0;
  std::uint64_t notifications_generation = 0;  // moves when the notification views must be rebuilt
  std::vector<native_menu::FolderMove> folder_moves;
  bool file_panel_open = false;
  bool item_close_requested = false;
  bool hosting_sheet_open = false;
};
}  // namespace ui

// The window's side of the browser socket as far as the app core gates it; the socket
// server and the request handlers join it with the browser host.
struct BrowserHost {
  browser_gate::BrowserGate gate;
  std::string start_error;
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
  std::optional<std::filesystem::path> broker_socket, owner_socket;
  owner::socket::LineTimes owner_socket_times{};
  // The local model server as its start mode says; none: no model server.
  std::function<std::shared_ptr<broker::model_server::ModelServer>()> start_model_server;
  // The helper programs that post notifications; none: not found, no notification centre.
  std::function<std::optional<native::NativeHelper>()> locate_native_helpers;
  // Where the credential bridge is looked for and how it is checked before each start;
  // with no running executable there is no bridge.
  passkey_socket::BridgeSetting bridge{{}, platform::system_program_identity()};
};

class DesktopApp {
 public:
  // Builds the record with its defaults: no thread, no socket, no vault.
  explicit DesktopApp(DesktopDeps deps = {});
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;
  ~DesktopApp();

  // ---- members, by the names the screens use ----
  ui::UiState ui_state;
  Place place = CredentialList{};
  std::optional<native_menu::NativeMenu> native_menu;
  bool theme_applied = false;
  bool delete_alert_open = false;
  std::shared_ptr<std::atomic<bool>> learning_stop;  // a running learning job's stop flag

  OwnerUiState owner;
  VaultListState vaults;
  std::string search;
  std::optional<std::string> selected_item;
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

  // ---- services started at start-up and stopped on exit ----
  std::shared_ptr<broker::model_server::ModelServer> model_server;  // also the broker's model gate
  // Runs while the broker runs and the helper programs were found.
  std::unique_ptr<notify::NotificationCenter> notifications;
  // A clicked notification the window has not acted on yet (monostate: none).
  notify::Activation notification_action;
  std::optional<vault::Epoch> notifications_epoch;  // the session epoch the notification state is for
  passkey_socket::PlatformHost platform;  // the AutoFill credential bridge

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

  // ---- status line ----
  void set_ok(std::string_view text) { set_status(text, Tone::Ok); }
  void set_err(std::string_view text) { set_status(text, Tone::Error); }
  void set_note(std::string_view text) { set_status(text, Tone::Note); }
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
  bool apply(std::expected<void, owner::model::ModelError> result, std::string_view success);

  // Ends the runs waiting for an owner decision and stops the phone companion.
  void end_waiting_runs();

  // ---- auto-lock and locking ----
  void poll_auto_lock(WindowContext& ctx);
  void start_auto_lock_read(const SharedContext& ctx);
  void save_auto_lock(auto_lock::LockPolicy policy, const SharedContext& ctx);
  void lock_vault(WindowContext& ctx);
  void erase_typed_secrets();

  // ---- command-line requests ----
  void take_owner_requests(WindowContext& ctx);

  // ---- notifications and AutoFill ----
  // Drops the notification state of another vault and takes a clicked notification in.
  void poll_notifications();
  // Starts or stops the credential bridge as the open vault requires and answers its requests.
  void poll_platform();

  // ---- vault list ----
  bool save_vault_list();
  std::optional<vault_list::VaultEntry> current_vault() const;
  void vault_opened(std::string_view id, WindowContext& ctx);
  void reset_vault_state(WindowContext& ctx);
  void leave_vault(WindowContext& ctx);
  void switch_vault(std::string_view id, WindowContext& ctx);

  // ---- window ----
  // What the drawing knows about focus, for the menu's context.
  struct MenuFocus {
    std::optional<std::uint64_t> focused;
    bool text_editing = false;
    bool list_focused = false;
    bool popup_open = false;
    bool secret_field_focused = false;
  };
  native_menu::Context menu_context(const MenuFocus& focus) const;
  void menu_command(native_menu::Command command, bool text_editing, WindowContext& ctx);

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

 private:
  void open_last_vault(WindowContext& ctx);
  void answer_owner_request(owner::socket::OwnerEnvelope envelope, WindowContext& ctx);

  DesktopDeps deps_;
  SharedContext ctx_;
};


}  // namespace tovrel::desktop
