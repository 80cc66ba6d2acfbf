// What the Settings place needs of the desktop app: the security state of the owner flows,
// the broker, the model server's units, the opener, the tool folders, the command-line
// sessions, the updater, and the owner requests that the panels raise.
#include <fmt/format.h>

#include "app/desktop/app.hpp"
#include "app/desktop/updater_slot.hpp"
#include "broker/approvals/owner_window.hpp"
#include "broker/model_server/settings.hpp"
#include "owner/store/credential_requests.hpp"
#include "desktop/ui/settings/panels.hpp"
#include "desktop/ui/settings/update_words.hpp"
#include "questions/approvals/owner_action.hpp"

namespace tovrel::desktop {
namespace {

namespace act = broker::approvals::owner_auth::act;
using ui::settings::UpdateView;

constexpr std::string_view kNoTouchIdHelper =
    "Touch ID is not available: this build has no Touch ID helper. Touch ID works only in Tovrel.app. Type the passphrase "
    "to confirm.";
constexpr std::string_view kNoKeychainHelper =
    "Touch ID unlock works only in Tovrel.app. This build has no keychain helper. Unlock with the passphrase.";
constexpr std::string_view kFrequencyNote =
    "The setting could not be verified or saved. Every time is active. Try again in Tovrel.app.";

// A slot that is empty or holds another kind of UpdaterSlot gives null, and callers read null as
// no updater. The pointer is borrowed from the slot and must not outlive it.
update::Updater* updater_of(const std::unique_ptr<update::UpdaterSlot>& slot) {
  auto* adapter = dynamic_cast<update::UpdaterAdapter*>(slot.get());
  return adapter ? &adapter->updater() : nullptr;
}

// Copies the pipeline's variant into the view's own type, so the panels need not know the
// pipeline's types.
UpdateView::Phase phase_of(const update::pipeline::Phase& phase) {
  namespace p = update::pipeline::phase;
  // The closing else takes every alternative not tested above it and reads its message. A new
  // phase without that member fails to compile here instead of being shown wrongly.
  return std::visit(
      [](const auto& ph) -> UpdateView::Phase {
        using T = std::decay_t<decltype(ph)>;
        if constexpr (std::is_same_v<T, p::Idle>) return UpdateView::Idle{};
        else if constexpr (std::is_same_v<T, p::Checking>) return UpdateView::Checking{};
        else if constexpr (std::is_same_v<T, p::Available>) return UpdateView::Available{ph.version, ph.note};
        else if constexpr (std::is_same_v<T, p::Downloading>) return UpdateView::Downloading{ph.version, ph.done, ph.total};
        else if constexpr (std::is_same_v<T, p::Verifying>) return UpdateView::Verifying{ph.version};
        else if constexpr (std::is_same_v<T, p::Ready>) {
          // The second field is one label of version, build and commit with spaces between them:
          // 1.4.0, 212 and abc give "1.4.0 212 abc".
          return UpdateView::Ready{ph.staged.version,
                                   fmt::format("{} {} {}", ph.staged.version, ph.staged.build, ph.staged.commit)};
        } else {
          return UpdateView::Failed{ph.message};
        }
      },
      phase);
}

}  // namespace

ui::settings::SecurityView DesktopApp::security_view() const {
  ui::settings::SecurityView v;
  v.helper = flows.helper != nullptr;
  v.touch_id_on = flows.unlock_setting;
  v.touch_id_available = false;  // Linux has no biometric unlock
  v.touch_id_note = std::string(kNoTouchIdHelper);
  v.frequency = static_cast<std::uint8_t>(owner.session.window().policy());
  // Busy lasts exactly as long as the optional for the result is filled, so whoever takes the
  // result must also empty it. The auto-lock flag below follows the same rule.
  v.frequency_busy = flows.frequency_result.has_value();
  v.frequency_note = frequency_note;
  v.lock_policy = static_cast<std::uint8_t>(auto_lock.policy);
  v.lock_busy = auto_lock.policy_result.has_value();
  v.lock_note = auto_lock.note;
  return v;
}

void DesktopApp::save_auto_lock_policy(std::uint8_t policy) {
  // The number is an index into kPolicies and is checked before use. With four entries 3 is the
  // last one accepted, and 4 returns with nothing saved and no message.
  if (policy >= std::size(auto_lock::kPolicies)) return;
  save_auto_lock(auto_lock::kPolicies[policy], ctx_);
}

void DesktopApp::start_touch_id_setup() { set_err(kNoKeychainHelper); }

void DesktopApp::start_touch_id_off(std::string_view message) {
  // No unlock key is ever stored on this platform, so there is nothing to delete.
  flows.unlock_setting = false;
  // The caller words the message. The flag is already false here, so the next security_view agrees
  // with it.
  set_ok(message);
}

void DesktopApp::complete_owner_frequency(const owner_check::req::ChangeOwnerFrequency& change,
                                          const broker::approvals::owner_auth::OwnerProof& proof) {
  // The action is rebuilt from the request's own from and to, so the proof is checked against this
  // very change and not against owner checks in general.
  const act::ChangeOwnerChecks action{change.from, change.to};
  {
    // The guard lives only inside this block and is gone before the window is configured below. A
    // refusal returns early and leaves both the frequency and its note as they were.
    auto guard = owner::owner_store::unlocked_for(owner.session.slot(), proof, action, deps_.clocks->boot());
    if (!guard) {
      set_err(guard.error().message);
      return;
    }
  }
  // The protected setting service that keeps the frequency is not in this build: the
  // safe frequency stays in force, as after any failed save.
  owner.session.window().configure(broker::approvals::owner_window::OwnerFrequency::EveryTime);
  // The note stays in the app and security_view hands it to the panel each time, while set_err
  // reports this one attempt.
  frequency_note = std::string(kFrequencyNote);
  set_err("The protected setting service stopped.");
}

ui::settings::BrokerView DesktopApp::broker_view() const {
  using Kind = ui::settings::BrokerView::Kind;
  if (const auto* running = std::get_if<BrokerRunning>(&broker)) {
    // A running broker without a handle, or with a handle that has no model URL, counts as running
    // without a brain.
    const bool brain = running->handle && running->handle->model_url().has_value();
    return {brain ? Kind::WithBrain : Kind::WithoutBrain, {}};
  }
  if (const auto* failed = std::get_if<BrokerFailed>(&broker)) return {Kind::Failed, failed->message};
  // Any state other than running or failed gives the view's default values.
  return {};
}

std::vector<platform::UserUnit> DesktopApp::bouncer_units() {
  return user_units->scan(broker::model_server::kScriptPath);
}

std::expected<void, std::string> DesktopApp::open_target(std::string_view target) { return opener->open(target); }

std::expected<ui::cli_tools::Folders, std::string> DesktopApp::cli_folders() const {
  // A program path from the dependencies wins. Otherwise the link of the running process is read,
  // and if that fails the path stays empty and folders_for is told so.
  std::optional<std::filesystem::path> program = deps_.program_path;
  if (!program) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) program = self;
  }
  std::optional<std::filesystem::path> home;
  // An unset HOME and an empty one both mean no home. Without the second test an empty value would
  // become an empty path.
  if (const char* h = std::getenv("HOME"); h && *h) home = std::filesystem::path(h);
  return ui::cli_tools::folders_for(program, home);
}

std::size_t DesktopApp::prune_cli_sessions() {
  // A check of no token drops the sessions of another unlock and the expired ones.
  (void)cli.session_valid(std::nullopt, owner.session.epoch(), deps_.clocks->boot());
  // The count is read after the check above has dropped the stale sessions. With three sessions,
  // one expired and one from another unlock, the result is 1.
  return cli.session_count();
}

std::optional<std::string> DesktopApp::owner_socket_error() const {
  // A server that runs hides an error left from an earlier start. No server and no error text
  // means there is nothing to report.
  if (cli.server || cli.start_error.empty()) return std::nullopt;
  return cli.start_error;
}

std::optional<UpdateView> DesktopApp::update_view() const {
  auto* u = updater_of(updater);
  if (!u) return std::nullopt;
  // Everything below except the retry message comes from this one snapshot, so the phase and the
  // switches belong to the same moment.
  const auto v = u->view();
  UpdateView out;
  out.supported = v.supported;
  out.running = v.running;
  out.auto_check = v.auto_check;
  out.auto_install = v.auto_install;
  out.phase = phase_of(v.phase);
  if (const auto* ready = std::get_if<update::pipeline::phase::Ready>(&v.phase)) {
    // Only a staged version has a kind, so in other phases manual and the retry message keep the
    // view's defaults. Any kind but App needs the owner's own hand.
    out.manual = ready->staged.kind != update::store::StagedKind::App;
    out.retry_message = u->automatic_retry_message(ready->staged);
  }
  out.last_check = v.last_check;
  out.last_result = v.last_result;
  if (v.last_install) out.last_install = UpdateView::Install{v.last_install->at, v.last_install->ok, v.last_install->message};
  return out;
}

void DesktopApp::update_request(ui::settings::UpdateAction action) {
  using A = ui::settings::UpdateAction;
  auto* u = updater_of(updater);
  if (!u) {
    // Without an updater only the disk image request answers with an error; the other actions end
    // silently.
    if (action == A::OpenDiskImage) set_err("Updates are not running.");
    return;
  }
  const auto v = u->view();
  switch (action) {
    case A::CheckNow:
      if (v.running) u->request_check();
      return;
    case A::DownloadNow:
      if (v.running) u->request_download();
      return;
    case A::RestartToUpdate:
      // The restart step of the frame takes it from here, as from a clicked notification.
      if (const auto* ready = std::get_if<update::pipeline::phase::Ready>(&v.phase)) {
        // The destination carries the staged version, so the later step knows which version the
        // owner agreed to.
        notification_action = notify::NotificationDestination{notify::NotificationDestination::Update{ready->staged.version}};
      }
      return;
    case A::OpenDiskImage: {
      const auto* ready = std::get_if<update::pipeline::phase::Ready>(&v.phase);
      if (!ready) {
        set_err("No new version is ready.");
        return;
      }
      // The path is put together again from the data directory and the staged version, so it finds
      // the image only if it was stored under the name that image_name gives.
      const std::filesystem::path file =
          vaults.data_dir / "update" / ui::updates::image_name(ready->staged.version);
      if (auto opened = opener->open(file.string()); !opened) {
        set_err(fmt::format("Tovrel cannot open {}: {}", file.string(), opened.error()));
      }
      return;
    }
    default:
      return;
  }
}

void DesktopApp::set_update_switches(bool auto_check, bool auto_install) {
  if (auto* u = updater_of(updater)) {
    // Both switches are written in one change, so the file is not left with only one of them
    // updated between two calls.
    u->change([&](update::store::UpdateFile& f) {
      f.auto_check = auto_check;
      f.auto_install = auto_install;
    });
  }
}

// This build has no companion server: a listener that should run is a failed start.
constexpr std::string_view kNoCompanionServer =
    "The iPhone listener did not start: this version of Tovrel has no companion server on Linux.";

void DesktopApp::sync_companion() {
  auto status = owner.session.companion_status();
  // A status that cannot be read is treated like one that is off: the listener is stopped.
  if (!status || !status->enabled) {
    stop_companion();
    return;
  }
  companion_failure = std::string(kNoCompanionServer);
}

void DesktopApp::set_companion_on(bool on) {
  // The setting is stored first. If that fails, the listener is neither stopped nor started, so it
  // still matches the stored setting.
  if (auto stored = owner.session.set_companion_enabled(on); !stored) {
    set_err(stored.error().message);
    return;
  }
  if (!on) {
    stop_companion();
    set_note("The iPhone listener is off. Nothing listens on the network.");
    return;
  }
  sync_companion();
  // sync_companion leaves its failure in this field; here it becomes a message, because the owner
  // has just asked for the listener.
  if (companion_failure) set_err(*companion_failure);
}

void DesktopApp::remove_companion_device(std::string_view id, std::string_view name) {
  auto removed = owner.session.remove_companion_device(id);
  if (!removed) return set_err(removed.error().message);
  // Three outcomes are kept apart: an error returned above, true for a device removed now, and
  // false for one that was already gone.
  if (*removed) set_ok(fmt::format("The iPhone \"{}\" is removed. It cannot reach this Mac any more.", name));
  else set_note(fmt::format("The iPhone \"{}\" was already removed.", name));
}

void DesktopApp::reset_companion() {
  // The listener stops before the pairing changes, so it does not run across the reset. If the
  // reset fails it stays stopped, because sync_companion is reached only on success.
  stop_companion();
  if (auto reset = owner.session.reset_companion_pairing(); !reset) return set_err(reset.error().message);
  set_ok("Pairing is reset. Every iPhone is removed, and this Mac has a new certificate. Pair each iPhone again.");
  sync_companion();
}

std::string DesktopApp::build_label() const {
  // The updater's own build identity comes first, so the label matches what it works with.
  if (auto* u = updater_of(updater)) return u->build().label();
  return update::manifest::BuildIdentity::current().label();
}

}  // namespace tovrel::desktop
