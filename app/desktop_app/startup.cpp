/*
 * Brings the app up in a fixed order, from the account screen through the broker, the helpers, the
 * vault list and sync to the command-line and browser sockets. Later steps read what earlier ones
 * stored in the app, so moving one can silently drop a connection between parts. Parts without a
 * factory in the deps are skipped. A broker, vault or command-line socket that fails to start
 * leaves its error in the app's state, and the start goes on.
 */
#include <sys/stat.h>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "app/desktop_app/app.hpp"
#include "app/registered_vaults.hpp"
#include "common/paths.hpp"
#include "connect/tunnel_access/account_auth.hpp"
#include "native/browser_trust.hpp"
#include "sync/work_files.hpp"

namespace tovrel::desktop {

std::unique_ptr<DesktopApp> DesktopApp::from_creation_context_with(const SharedContext& ctx, DesktopDeps deps) {
  auto app = std::make_unique<DesktopApp>(std::move(deps));
  DesktopApp& a = *app;
  a.ctx_ = ctx;
  const std::filesystem::path data_dir = paths::data_dir();
  // Comes before the node, which takes its Connect session from `account` if there is one.
  a.start_account_screen(data_dir);
  if (a.deps_.make_node) {
    if (auto node = a.deps_.make_node()) {
      // The route through Tovrel Connect uses this computer's account of the account screen.
      if (a.account) node->set_connect(connect::tunnel::for_session(a.account->live.session));
      a.node_host = std::make_shared<NodeHost>(std::move(node), a.owner.session.slot(), a.wake());
      a.remote_node = a.node_host;
    }
  }
  // Must be set before start_broker, which picks its way of starting by whether a model server
  // exists.
  if (a.deps_.start_model_server) a.model_server = a.deps_.start_model_server();

  vaults::install_registry_protected_paths(data_dir);  // before agents can ask for captures
  browser::trust::install_agent_fill_trust();          // before agents can ask for fills
  a.start_broker(a.deps_.broker_socket.value_or(agent::client::default_socket_path()));

  const std::optional<native::NativeHelper> helpers =
      a.deps_.locate_native_helpers ? a.deps_.locate_native_helpers() : std::nullopt;
  // The owner lifecycle needs both this helper and the located native programs; the auto-lock read
  // and the startup tasks need only this helper.
  if (auto helper = a.deps_.locate_helper ? a.deps_.locate_helper() : nullptr) {
    a.flows.helper = std::move(helper);
    if (helpers) a.start_owner_lifecycle(helpers->helper);
    a.start_auto_lock_read(ctx);
    a.flows.start_startup_tasks(waker(ctx));
  }
  // Notifications need the broker's approval queue and the helper programs.
  if (const auto* running = std::get_if<BrokerRunning>(&a.broker); running && running->handle->approvals()) {
    if (helpers) {
      a.notifications =
          notify::NotificationCenter::start(running->handle->approvals(), a.owner.session.slot(), *helpers, a.wake());
    }
    // Without the notification centre the queue still wakes the window, so a question shows
    // at once instead of at the next timed frame.
    if (!a.notifications) running->handle->approvals()->set_notifier(a.wake());
  }
  // Runs after the notification centre is made, because the worker hooks itself into the centre
  // only if it already exists.
  a.start_questions_worker();

  vault_list::Loaded loaded;
  if (a.deps_.load_registry) loaded = a.deps_.load_registry(data_dir);
  // Covers both a missing loader and a loader that returned no list, so open_last_vault can use
  // the registry without a null check.
  if (!loaded.registry) loaded.registry = vault_list::empty_registry();

  a.vaults = VaultListState{};
  a.vaults.data_dir = data_dir;
  a.vaults.registry = std::move(loaded.registry);
  a.vaults.note = loaded.note;
  a.vaults.loaded = true;
  if (loaded.note) a.set_note(*loaded.note);
  // The worker was started before the preferences were read, so its feed setting is applied only
  // now.
  a.ui_state_.load_prefs(data_dir);
  // This computer publishes its feed unless the owner turned it off.
  if (a.questions_worker) a.questions_worker->set_feed(!a.ui_state_.feed_off);

  // Needs the registry set above.
  a.open_last_vault(*ctx);
  a.start_sync(ctx);

  if (a.deps_.start_updater) {
    a.updater = a.deps_.start_updater(data_dir, ctx);
    if (a.updater) {
      if (auto notice = a.updater->take_startup_notice()) {
        if (notice->error) a.set_err(notice->message);
        else a.set_ok(notice->message);
      }
    }
  }

  // The deps can name another socket path; otherwise the default is used. On success the pair is
  // split into the server and its queue of requests. On failure both stay unset and only the error
  // text is kept.
  const auto owner_path = a.deps_.owner_socket.value_or(owner::socket::default_socket_path());
  auto started = owner::socket::start_line(std::make_shared<const owner::socket::OwnerWire>(), owner_path,
                                           waker(ctx), a.deps_.owner_socket_times);
  if (started) {
    a.cli.server.emplace(std::move(started->first));
    a.cli.requests.emplace(std::move(started->second));
    a.cli.start_error.clear();
  } else {
    a.cli.start_error =
        fmt::format("The command line socket did not start at {}: {}", owner_path.string(), started.error().message);
  }
  a.start_browser(ctx);
  // The bridge itself starts with the first frame that has an unlocked vault.
  a.platform.path = passkey_socket::locate_bridge(a.deps_.bridge);
  return app;
}

// The worker starts even when no broker runs; its queue is then null.
void DesktopApp::start_questions_worker() {
  std::shared_ptr<broker::approvals::ApprovalQueue> queue;
  if (const auto* running = std::get_if<BrokerRunning>(&broker); running && running->handle) {
    queue = running->handle->approvals();
  }
  questions_worker.emplace(questions::worker::QuestionsWorker::start(
      std::move(queue), owner.session.slot(), owner_check::owner_gate(owner.session),
      questions::worker::WorkerSettings::for_device(sync::device_name())));
  questions_worker->set_on_change(wake());
  if (notifications) notifications->set_question_hook(questions_worker->waker());
}

// Leaves `broker` in one of two states, running or failed with a text that names the socket path.
// Callers must look at which one it holds before they use the handle.
void DesktopApp::start_broker(const std::filesystem::path& socket_path) {
  broker = BrokerOff{};  // a running broker stops before the next one binds
  auto started = model_server ? broker::server::start_with_model_server(owner.session.slot(), socket_path, model_server)
                              : broker::server::start(owner.session.slot(), socket_path);
  if (started) {
    broker = BrokerRunning{std::move(*started)};
  } else {
    broker = BrokerFailed{
        fmt::format("The agent broker did not start at {}: {}", socket_path.string(), started.error().message)};
  }
}

// Picks the last used vault, else the one opened most recently, else the first in the list. A last
// used id that is no longer listed falls through to the second rule. `chosen` points into the
// local `entries`, which must stay alive until the end.
void DesktopApp::open_last_vault(WindowContext& ctx) {
  const auto entries = vaults.registry->entries();
  if (entries.empty()) return;
  const vault_list::VaultEntry* chosen = nullptr;
  if (auto last = vaults.registry->last_used()) {
    for (const auto& e : entries) {
      if (e.id == *last) chosen = &e;
    }
  }
  if (!chosen) {
    for (const auto& e : entries) {
      // Entries with time 0 are passed over, and a tie goes to the later one: with times 0, 50 and
      // 50 the third is chosen.
      if (e.last_opened_at > 0 && (!chosen || e.last_opened_at >= chosen->last_opened_at)) chosen = &e;
    }
  }
  if (!chosen) chosen = &entries.front();
  std::error_code ec;
  // The error_code form returns false for a path that cannot be read instead of throwing, so such
  // a vault counts as missing.
  if (!std::filesystem::is_regular_file(chosen->path, ec)) {
    vaults.missing = chosen->id;  // no message at start-up
    return;
  }
  auto opened = owner.session.open_file(chosen->path.string());
  if (!opened) {
    set_err(fmt::format("Tovrel cannot open \u201c{}\u201d. {}", chosen->name, opened.error().message));
    return;
  }
  vault_opened(chosen->id, ctx);
}

}  // namespace tovrel::desktop
