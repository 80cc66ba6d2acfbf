// What the Settings place needs of the desktop app: the security state of the owner flows,
// the broker, the model server's units, the opener, the tool folders, the command-line
// sessions, the updater, and the owner requests that the panels raise.
#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/updater_slot.hpp"
#include "broker/approval_queue/owner_window.hpp"
#include "broker/model_server/settings.hpp"
#include "native/browser_trust.hpp"
#include "broker/brain/brain_host.hpp"
#include "common/http.hpp"
#include "common/trace.hpp"
#include "owner/store_session/credential_requests.hpp"
#include "desktop/ui/settings/panels.hpp"
#include "desktop/ui/settings/update_words.hpp"
#include "questions/approval_records/owner_action.hpp"

namespace tovrel::desktop {
namespace {

namespace act = broker::approvals::owner_auth::act;
using ui::settings::UpdateView;

constexpr std::string_view kNoTouchIdHelper = "Type the passphrase to confirm.";
// Stays beside the setting when a read or a save brought back no frequency that could be
// recognised, or when no save could be started. In those cases the window has been set to ask
// every time, as the text says.
constexpr std::string_view kFrequencyNote =
    "The setting could not be verified or saved. Every time is active. Try again in Tovrel.app.";
constexpr std::string_view kFrequencySaved = "Saved for this computer.";
constexpr std::string_view kFrequencyStopped = "The protected setting service stopped.";

// Gives null both for an empty slot and for a slot that holds something other than the adapter,
// because a dynamic_cast of a null pointer is null. Callers must handle null as "no updater here".
update::Updater* updater_of(const std::unique_ptr<update::UpdaterSlot>& slot) {
  auto* adapter = dynamic_cast<update::UpdaterAdapter*>(slot.get());
  return adapter ? &adapter->updater() : nullptr;
}

// Maps the pipeline's phase to the panel's by type. The last branch takes whatever phase is not
// named before it and reads its `message`, so a new phase needs its own branch: without one it
// either fails to compile or shows up as Failed.
UpdateView::Phase phase_of(const update::pipeline::Phase& phase) {
  namespace p = update::pipeline::phase;
  return std::visit(
      [](const auto& ph) -> UpdateView::Phase {
        using T = std::decay_t<decltype(ph)>;
        if constexpr (std::is_same_v<T, p::Idle>) return UpdateView::Idle{};
        else if constexpr (std::is_same_v<T, p::Checking>) return UpdateView::Checking{};
        else if constexpr (std::is_same_v<T, p::Available>) return UpdateView::Available{ph.version, ph.note};
        else if constexpr (std::is_same_v<T, p::Downloading>) return UpdateView::Downloading{ph.version, ph.done, ph.total};
        else if constexpr (std::is_same_v<T, p::Verifying>) return UpdateView::Verifying{ph.version};
        else if constexpr (std::is_same_v<T, p::Ready>) {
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
  // Busy covers a read of the stored frequency as well as a save. poll_owner_frequency empties
  // both receivers once their tasks end, which turns this off again.
  v.frequency_busy = flows.frequency_result.has_value() || flows.frequency_save.has_value();
  v.frequency_note = frequency_note;
  v.lock_policy = static_cast<std::uint8_t>(auto_lock.policy);
  v.lock_busy = auto_lock.policy_result.has_value();
  v.lock_note = auto_lock.note;
  return v;
}

void DesktopApp::save_auto_lock_policy(std::uint8_t policy) {
  // The number is an index into kPolicies, so one equal to the table's size is already outside.
  // With three entries, 2 is saved and 3 is ignored without a message.
  if (policy >= std::size(auto_lock::kPolicies)) return;
  save_auto_lock(auto_lock::kPolicies[policy], ctx_);
}

void DesktopApp::start_touch_id_setup() { set_err(ui::settings::kNoTouchIdUnlock); }

void DesktopApp::start_touch_id_off(std::string_view message) {
  // No unlock key is ever stored on this platform, so there is nothing to delete.
  flows.unlock_setting = false;
  set_ok(message);
}

// Starts an owner-approved change of how often the owner is asked. The proof is checked first,
// then the helper writes the setting in a background task. The window keeps its present frequency
// until poll_owner_frequency has read the task's answer.
void DesktopApp::complete_owner_frequency(const owner_check::req::ChangeOwnerFrequency& change,
                                          const broker::approvals::owner_auth::OwnerProof& proof) {
  namespace ow = broker::approvals::owner_window;
  // The action names the old and the new frequency, and the proof is checked against this pair
  // rather than against a general permission to change settings.
  const act::ChangeOwnerChecks action{change.from, change.to};
  {
    // The guard lives just for this block, so it is gone before the helper's task is started
    // below.
    auto guard = owner::owner_store::unlocked_for(owner.session.slot(), proof, action, deps_.clocks->boot());
    if (!guard) {
      set_err(guard.error().message);
      return;
    }
  }
  auto helper = flows.helper;
  // The range is checked before the number is cast to the enum further down. UntilLock is taken as
  // the highest value, so an enumerator added after it would be refused here until this bound
  // moves.
  if (!helper || change.to > static_cast<std::uint8_t>(ow::OwnerFrequency::UntilLock)) {
    // Without the helper nothing can keep the frequency: the safe one stays in force.
    owner.session.window().configure(ow::OwnerFrequency::EveryTime);
    frequency_note = std::string(kFrequencyNote);
    set_err(kFrequencyStopped);
    return;
  }
  const std::string sent(ow::key(static_cast<ow::OwnerFrequency>(change.to)));
  // A read still pending is dropped: only the save's answer counts.
  flows.frequency_result.reset();
  // The lambda holds its own copies of the helper and the word, since it runs after this function
  // has returned. Assigning here also replaces the receiver of an earlier save, whose answer is
  // then no longer read.
  flows.frequency_save = owner_check::spawn<Result<std::string>>(
      [helper, sent]() -> Result<std::string> {
        auto back = helper->owner_frequency_write(sent);
        // A helper that answers with a different word than the one sent has not stored the choice.
        // That becomes an error, so the poll falls back to asking every time instead of trusting
        // the answer.
        if (back && *back != sent) return fail("invalid_data", "owner policy readback failed");
        return back;
      },
      wake());
}

// Collects the results of the background read and save without waiting for them, and puts the
// outcome in force. It does nothing while neither task has ended, so it can be called repeatedly.
void DesktopApp::poll_owner_frequency() {
  namespace ow = broker::approvals::owner_window;
  // Returns nothing when there is no task or it still runs. Otherwise it gives the result, or
  // Ended for a task that stopped without one, and empties the receiver so that the same outcome
  // is not handled twice.
  auto take = [](std::optional<owner_check::TaskReceiver<Result<std::string>>>& receiver)
      -> std::optional<std::variant<Result<std::string>, owner_check::Ended>> {
    if (!receiver) return std::nullopt;
    auto outcome = receiver->poll();
    if (std::holds_alternative<owner_check::Waiting>(outcome)) return std::nullopt;
    receiver.reset();
    if (auto* result = std::get_if<Result<std::string>>(&outcome)) return std::move(*result);
    return owner_check::Ended{};
  };
  // The frequency in force when the helper answered with one it knows; else the safe one.
  auto apply_answer = [&](const Result<std::string>* answer) {
    // No answer, an error and an unknown word all leave `frequency` empty. The window then asks
    // every time and the note appears; a recognised word clears the note.
    const auto frequency = answer && *answer ? ow::parse(**answer) : std::nullopt;
    owner.session.window().configure(frequency.value_or(ow::OwnerFrequency::EveryTime));
    if (frequency) frequency_note.reset();
    else frequency_note = std::string(kFrequencyNote);
    return frequency.has_value();
  };
  // A read changes the frequency and the note but leaves the status line alone, as the owner did
  // not just ask for anything. It is applied before the save, so if both end in one call the
  // save's result stays in force.
  if (auto read = take(flows.frequency_result)) (void)apply_answer(std::get_if<Result<std::string>>(&*read));
  if (auto saved = take(flows.frequency_save)) {
    const auto* answer = std::get_if<Result<std::string>>(&*saved);
    // The order of the branches tells the failures apart: first an error from the task, then an
    // answer whose word is unknown, and last a null `answer`, which means the task ended without a
    // result.
    if (apply_answer(answer)) set_ok(kFrequencySaved);
    else if (answer && !*answer) set_err(answer->error().message);
    else if (answer) set_err("The owner-check setting cannot be verified.");
    else set_err(kFrequencyStopped);
  }
}

ui::settings::BrokerView DesktopApp::broker_view() const {
  using Kind = ui::settings::BrokerView::Kind;
  if (const auto* running = std::get_if<BrokerRunning>(&broker)) {
    // A running broker with no handle counts as one without a brain, the same as a handle that has
    // no model URL.
    const bool brain = running->handle && running->handle->model_url().has_value();
    return {brain ? Kind::WithBrain : Kind::WithoutBrain, {}};
  }
  if (const auto* failed = std::get_if<BrokerFailed>(&broker)) return {Kind::Failed, failed->message};
  // A broker that is neither running nor failed gets the view's default values.
  return {};
}

std::vector<platform::UserUnit> DesktopApp::bouncer_units() {
  return user_units->scan(broker::model_server::kScriptPath);
}

std::expected<void, std::string> DesktopApp::open_target(std::string_view target) { return opener->open(target); }

std::expected<ui::cli_tools::Folders, std::string> DesktopApp::cli_folders() const {
  // A program path given in the dependencies wins; the running executable's own link is read only
  // without one.
  std::optional<std::filesystem::path> program = deps_.program_path;
  if (!program) {
    std::error_code ec;
    // The overload with an error code does not throw when the link cannot be read. `program` then
    // stays empty and folders_for has to deal with that.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) program = self;
  }
  std::optional<std::filesystem::path> home;
  // An unset HOME and an empty one are treated alike, so an empty string never becomes a path.
  if (const char* h = std::getenv("HOME"); h && *h) home = std::filesystem::path(h);
  return ui::cli_tools::folders_for(program, home);
}

std::size_t DesktopApp::prune_cli_sessions() {
  // A check of no token drops the sessions of another unlock and the expired ones.
  (void)cli.session_valid(std::nullopt, owner.session.epoch(), deps_.clocks->boot());
  return cli.session_count();
}

std::optional<std::string> DesktopApp::owner_socket_error() const {
  // A running server hides a start error that is still stored from an earlier attempt.
  if (cli.server || cli.start_error.empty()) return std::nullopt;
  return cli.start_error;
}

std::optional<UpdateView> DesktopApp::update_view() const {
  auto* u = updater_of(updater);
  if (!u) return std::nullopt;
  // The whole view is built from this one snapshot, so the phase and the staged version shown with
  // it belong together.
  const auto v = u->view();
  UpdateView out;
  out.supported = v.supported;
  out.configured = v.configured;
  out.running = v.running;
  out.auto_check = v.auto_check;
  out.auto_install = v.auto_install;
  out.phase = phase_of(v.phase);
  if (const auto* ready = std::get_if<update::pipeline::phase::Ready>(&v.phase)) {
    // Anything staged that is not of kind App is marked for installing by hand. In phases other
    // than Ready both this and the retry message keep their defaults.
    out.manual = ready->staged.kind != update::store::StagedKind::App;
    out.retry_message = u->automatic_retry_message(ready->staged);
  }
  out.last_check = v.last_check;
  out.last_result = v.last_result;
  if (v.last_install) out.last_install = UpdateView::Install{v.last_install->at, v.last_install->ok, v.last_install->message};
  return out;
}

// Carries out a button of the updates panel against the updater's present state, which may have
// moved on since the button was drawn. Requests that no longer fit are mostly dropped silently;
// opening the disk image reports why it could not be done.
void DesktopApp::update_request(ui::settings::UpdateAction action) {
  using A = ui::settings::UpdateAction;
  auto* u = updater_of(updater);
  if (!u) {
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
        // Only the version is handed on, not the staged update itself.
        notification_action = notify::NotificationDestination{notify::NotificationDestination::Update{ready->staged.version}};
      }
      return;
    case A::OpenDiskImage: {
      const auto* ready = std::get_if<update::pipeline::phase::Ready>(&v.phase);
      if (!ready) {
        set_err("No new version is ready.");
        return;
      }
      // The path is rebuilt from the version, so image_name has to give the same name under which
      // the image was stored in the update folder.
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
  // Without an updater the switches are not stored and no message is shown.
  if (auto* u = updater_of(updater)) {
    u->change([&](update::store::UpdateFile& f) {
      f.auto_check = auto_check;
      f.auto_install = auto_install;
    });
  }
}

// ---- where the bouncer brain runs ----

namespace {

std::string tls_detail(const io::IoError& e) { return e.detail.empty() ? std::string("no detail") : e.detail; }

}  // namespace

// Brings the model server in line with the brain host chosen in the vault. It compares the last
// applied state with the present one and returns early when nothing changed. For example, with
// epoch 5 applied, calls during epoch 5 do nothing; locking removes the remote client, and an
// unlock with epoch 6 builds a new one.
void DesktopApp::sync_bouncer_host() {
  // A stale draft is dropped here; the sheet itself closes, wiping its field, when it draws.
  bool open = ui_state_.sheet && std::holds_alternative<ui::sheets::BrainHosting>(*ui_state_.sheet);
  brain_host::keep_draft(bouncer_host, open, owner.session.epoch());
  // The draft is handled even without a model server, but nothing is recorded as applied, so a
  // server that exists at a later call still gets the host then.
  if (!model_server) return;
  auto& flows_state = bouncer_host;
  std::optional<std::string> problem;
  std::optional<broker::bouncer::BouncerClient> client;
  brain_host::Applied now;
  {
    const auto& slot = owner.session.slot();
    // The slot's mutex is held for as long as `v` is used. The model server is called after this
    // block, when the mutex is free again.
    std::lock_guard lock(slot->mutex);
    vault::Vault* v = slot->usable();
    if (!v) {
      // Locked now and locked when last applied: there is nothing to take away. Otherwise `now`
      // keeps its default, the locked state, and `client` stays empty, so the remote host is
      // removed below.
      if (!flows_state.applied.unlocked && !flows_state.reapply) return;
    } else {
      now = {true, v->epoch()};
      if (flows_state.applied.unlocked && flows_state.applied.epoch == now.epoch && !flows_state.reapply) return;
      auto tls = http::TlsClient::build();
      if (!tls) {
        problem = fmt::format("The TLS settings of this computer did not load ({}).", tls_detail(tls.error()));
      } else if (auto chosen = broker::brain_host::hosting_client(
                     *v, std::make_shared<const http::TlsClient>(std::move(*tls)));
                 !chosen) {
        problem = chosen.error();
      } else {
        client = std::move(*chosen);
      }
    }
  }
  // Recorded before the problem is looked at, so a failed attempt also counts as applied. It is
  // not repeated on later calls, but waits for a lock, another epoch or `reapply`.
  flows_state.applied = now;
  flows_state.reapply = false;
  if (problem) {
    trace::emit("tovrel::desktop::brain_host", trace::Level::Warn, "the chosen bouncer brain host is not in use",
                {{"problem", *problem}});
    model_server->set_remote(std::nullopt);
    flows_state.problem = std::move(problem);
    return;
  }
  flows_state.problem.reset();
  model_server->set_remote(std::move(client));
}

void DesktopApp::change_bouncer_host(bool training, vault::bouncer_host::BouncerHostChange change,
                                     const broker::approvals::owner_auth::OwnerProof& proof) {
  // Built before the vault is touched, so a failure here can truthfully say that nothing changed.
  auto tls = http::TlsClient::build();
  if (!tls) {
    set_err(fmt::format("Nothing changed. The TLS settings of this computer did not load ({}).", tls_detail(tls.error())));
    return;
  }
  const auto purpose = training ? broker::brain_host::Purpose::Training : broker::brain_host::Purpose::Hosting;
  auto switched = broker::brain_host::switch_host(owner.session.slot(), purpose, change, proof,
                                                  std::make_shared<const http::TlsClient>(std::move(*tls)),
                                                  {}, deps_.clocks->unix_seconds());  // it places the head sets itself
  if (!switched) {
    set_err(switched.error());
    return;
  }
  if (!training) {
    drop_hosting_draft();
    // The unlock is still the same, so its epoch matches the applied one and sync_bouncer_host
    // would return early without this flag.
    bouncer_host.reapply = true;
    sync_bouncer_host();
    // The new choice is already stored at this point. A problem in using it is reported, but does
    // not undo the choice.
    if (bouncer_host.problem) {
      set_err(fmt::format("The choice is saved, but the bouncer brain runs on this computer: {}", *bouncer_host.problem));
      return;
    }
  }
  set_ok(brain_host::changed_text(training, change));
}

void DesktopApp::complete_host_change(owner_check::req::ChangeBouncerHost& request,
                                      const broker::approvals::owner_auth::OwnerProof& proof) {
  vault::bouncer_host::BouncerHostChange change;
  change.url = request.address.value_or(std::string());
  change.bearer = std::move(request.bearer);
  // The bearer now belongs to the change; the reset leaves the request without one, not even an
  // emptied value.
  request.bearer.reset();
  change.consent_version = request.consent_version;
  change.kind = static_cast<vault::bouncer_host::HostKind>(request.host_kind);
  // Any role other than "training" is handled as the hosting choice.
  change_bouncer_host(request.role == "training", std::move(change), proof);
}

// ---- trusted browser instances ----

namespace {

// The helper programs that keep the trusted list: the app's own locator, else the
// programs beside the running one.
std::expected<native::NativeHelper, std::string> trust_helpers(const DesktopDeps& deps) {
  // When the app supplies its own locator, its answer is final: if it finds nothing, the programs
  // beside the running one are not tried.
  if (deps.locate_native_helpers) {
    if (auto helpers = deps.locate_native_helpers()) return std::move(*helpers);
    return std::unexpected(std::string("The helper programs of Tovrel were not found."));
  }
  auto helpers = native::NativeHelper::locate();
  if (!helpers) return std::unexpected(helpers.error().display());
  return std::move(*helpers);
}

}  // namespace

// Reads the trusted list once and then answers from the cache. A failure is cached too, so it
// keeps being returned until the cache is emptied. The reference points into the cache and must
// not be kept beyond that.
const std::expected<std::vector<browser::InstanceIdentity>, std::string>& DesktopApp::trusted_instances() {
  if (!trusted_instances_cache) {
    // Not a conditional expression: g++ 12 destroys the error of such a temporary twice.
    if (auto helpers = trust_helpers(deps_)) {
      trusted_instances_cache.emplace(tovrel::browser::trust::profiles(*helpers));
    } else {
      trusted_instances_cache.emplace(std::unexpected(std::move(helpers.error())));
    }
  }
  return *trusted_instances_cache;
}

// The cached list is not touched here, so trusted_instances() still shows the removed instance
// until the cache is dropped.
std::expected<void, std::string> DesktopApp::remove_trusted_instance(const browser::InstanceIdentity& identity) {
  auto helpers = trust_helpers(deps_);
  if (!helpers) return std::unexpected(helpers.error());
  return tovrel::browser::trust::remove(*helpers, identity);
}

std::optional<std::uint64_t> DesktopApp::seconds_since_browser_request() const {
  if (!browser.last_request_boot) return std::nullopt;
  const auto elapsed = deps_.clocks->boot() - *browser.last_request_boot;
  // Whole seconds, cut off: 59.9 s gives 59. The clamp to 0 comes before the unsigned cast, where
  // a negative difference would turn into a huge number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
}

std::optional<std::string> DesktopApp::browser_socket_problem() const {
  if (browser.start_error.empty()) return std::nullopt;
  return browser.start_error;
}

void DesktopApp::complete_trust_browser(const owner_check::req::TrustBrowser& trust,
                                        const broker::approvals::owner_auth::OwnerProof& proof) {
  // The epoch is read once and passed to `add`, which ties the change to this unlock. An empty
  // epoch means the vault is locked.
  const auto epoch = owner.session.epoch();
  if (!epoch) return set_err("The vault is locked. Nothing changed.");
  auto helpers = trust_helpers(deps_);
  if (!helpers) return set_err(helpers.error());
  // `add` checks again that the proof is for exactly this instance, in this unlock, and fresh.
  auto added = tovrel::browser::trust::add(*helpers, trust.identity, proof, *epoch);
  // Dropped before the result is checked, so the list is read afresh after a failed `add` as well.
  drop_trusted_instances();
  if (!added) return set_err(added.error());
  // A request waiting for a different instance stays, since this proof did not answer it.
  if (browser.waiting_trust == trust.identity) browser.waiting_trust.reset();
  set_ok("The browser instance is trusted. Agents may fill in all its profiles.");
}

std::string DesktopApp::build_label() const {
  if (auto* u = updater_of(updater)) return u->build().label();
  return update::manifest::BuildIdentity::current().label();
}

}  // namespace tovrel::desktop
