// The window's owner checks: the dialog's life from `prepare_owner` to its completion, the
// check itself as a background task through the owner gate, and the completions that carry
// each request out through the owner session once the check passed.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <imgui.h>

#include "app/desktop_app/app.hpp"
#include "broker/access_once/answers.hpp"
#include "broker/approval_queue/queue.hpp"
#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"
#include "desktop/ui/decisions/answers.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "browser/page_text.hpp"
#include "common/variant_groups.hpp"
#include "connect/session.hpp"
#include "desktop/ui/settings/learning.hpp"
#include "desktop/ui/start_screens/start.hpp"
#include "owner/store_session/declarations.hpp"

namespace tovrel::desktop {
namespace {

using broker::approvals::owner_auth::OwnerCheck;
using broker::approvals::owner_auth::OwnerProof;
using broker::approvals::owner_auth::ReuseSource;
using owner_check::CheckStep;
namespace req = owner_check::req;

// Refusal text for a check that has no unlocked vault to work with. prepare_owner and
// open_owner_check show it instead of opening a dialog, and AllowScopedOnce shows it when the
// vault has gone by the time the answer is written.
inline constexpr std::string_view kVaultLocked = "The vault is locked.";
// Shown when the dialog is not ready. start_owner_check returns before it asks the gate, so the
// second sentence stays true.
inline constexpr std::string_view kChooseAccount = "Choose an account first. Nothing was checked.";
// Shown when the request yields no action. Without an action the gate has nothing to bind a proof
// to, so neither reuse nor a new check is tried.
inline constexpr std::string_view kNoAction = "Tovrel could not read what to confirm. Nothing was checked.";
// The generic handler at the end of complete_owner_request shows this. It does nothing else with
// the proof, so no setting has been touched.
inline constexpr std::string_view kNotInBuild = "This version of Tovrel cannot do this yet. Nothing changed.";
// Shown when approval_queue() returns null. Both users return before the queue or the session is
// asked to do anything with the run.
inline constexpr std::string_view kNoBroker = "The agent broker is not running. Nothing was approved.";
inline constexpr std::string_view kRunEnded = "The question no longer waits. Nothing changed.";
// The queue does not wake the window when a run times out, so an open check of a run looks
// again this often.
inline constexpr std::chrono::milliseconds kRunLookEvery{500};

// Joins several lambdas into one callable by inheriting each call operator, so a visit picks the
// handler by ordinary overload resolution. A lambda that names a request type wins over the
// generic `const auto&` one, whatever their order in the list.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the base list from the lambdas, whose types cannot be written out, so that
// `Overload{...}` works without template arguments.
template <class... F>
Overload(F...) -> Overload<F...>;

// Requests carry unsigned ids while the session and vault calls take signed ones. Ids up to 2^63-1
// keep their value; a larger one would turn negative, so 2^64-1 becomes -1.
std::int64_t as_id(std::uint64_t id) { return static_cast<std::int64_t>(id); }

// The two questions of a join (a departed device's copy, a copy without its history) may be
// answered through the hosted account while no vault is unlocked on this computer.
bool through_account(const owner_check::OwnerRequest& request) {
  // This kind of request qualifies without looking at its fields; the departed copy below
  // qualifies only in one form.
  if (request.get<req::TakeWithoutHistory>()) return true;
  const auto* departed = request.get<req::UseDepartedCopy>();
  // For example, join=true with replace=false may go through the account, but join=true with
  // replace=true returns false and so needs an unlocked vault, as does join=false.
  return departed && departed->join && !departed->replace;
}

// The toolkit keeps the field's edit memory only while it has a context.
void forget_passphrase_field() {
  if (ImGui::GetCurrentContext()) ui::forget_secret_field(owner_check::kPassphraseField);
}

// The identity of the account that start mode opened; none while no account is open or a
// vault's unlock leads the account session.
std::optional<vault::Epoch> account_identity(const tovrel::connect::session::AccountSession& session) {
  if (!session.is_open()) return std::nullopt;
  return session.start_epoch();
}

// The waiting run that the request answers, or none for a request of another kind.
const broker::approvals::PendingRun* answered_run(const owner_check::OwnerRequest& request) {
  // These are the request kinds whose dialog is tied to a run in the queue. A new kind that
  // answers a run needs its own line here, otherwise expire_run_owner_check would leave its dialog
  // open after the run has ended.
  if (const auto* r = request.get<req::ApproveRun>()) return &r->run;
  if (const auto* r = request.get<req::ApproveWithEvaluation>()) return &r->run;
  if (const auto* r = request.get<req::ApproveInProject>()) return &r->run;
  if (const auto* r = request.get<req::AllowProduction>()) return &r->run;
  if (const auto* r = request.get<req::MarkAndApprove>()) return &r->run;
  return nullptr;
}

}  // namespace

// The account's identity, for the gate's checks through the account; none without one.
broker::approvals::owner_auth::AccountSource DesktopApp::owner_account_source() const {
  // An empty source leaves the gate with the owner session alone.
  if (!account) return {};
  // The identity is looked up at each call, not fixed when the source is built, so an account that
  // closes in the meantime yields none. The lambda captures the session handle and not `this`,
  // because the gate that holds the source is moved into a background task.
  return std::make_shared<const std::function<std::optional<vault::Epoch>()>>(
      [session = account->live.session] { return account_identity(*session); });
}

// Tells whether a dialog for this request may be open right now. An unlocked vault is enough for
// every kind; otherwise the request must be one that through_account accepts and the account must
// have an identity. poll_owner_check asks again on each pass, so a dialog does not outlive this
// condition.
bool DesktopApp::owner_dialog_holds(const owner_check::OwnerRequest& request) const {
  if (owner.session.epoch()) return true;
  return through_account(request) && account && account_identity(*account->live.session);
}

// Replaces the current dialog with one for the request. The old dialog is closed first, even if
// the new request is then refused. With start set, the check begins at once: first a local proof
// that can be reused, then Touch ID if there is a helper. Without it the dialog opens and waits.
void DesktopApp::prepare_owner(owner_check::OwnerRequest request, bool start) {
  close_owner_check();
  // This must come before the move into the dialog below, since it still reads the request.
  if (!owner_dialog_holds(request)) {
    set_err(kVaultLocked);
    return;
  }
  owner_dialog_.emplace(std::move(request));
  repaint();
  if (start) start_local_owner(ReuseSource::Local, true);
}

// Opens the dialog without starting, because starting there would try reuse from the Local source
// and could go on to Touch ID. The start below names the Development source instead. If
// prepare_owner refused, no dialog exists and that start returns at its first test.
void DesktopApp::development_clicked(owner_check::OwnerRequest request) {
  prepare_owner(std::move(request), false);
  start_local_owner(ReuseSource::Development, true);
}

// Tries to finish the open dialog without a passphrase: a reusable proof from the given source
// first, when reuse is allowed, and then a new Touch ID check.
void DesktopApp::start_local_owner(ReuseSource source, bool reuse_allowed) {
  // A dialog that is not ready is passed over silently here, whereas start_owner_check puts a
  // message in it. The busy test keeps a second check from replacing one that is still running.
  if (!owner_dialog_ || owner_dialog_->busy() || !owner_dialog_->ready()) return;
  if (reuse_allowed) {
    // The action is what a proof is bound to, so reuse is asked for exactly this action and not
    // for the dialog in general.
    const auto action = owner_dialog_->request.action(owner.session);
    if (!action) {
      owner_dialog_->error = std::string(kNoAction);
      return;
    }
    // owner_gate_for_checks, when set, supplies the gate in place of the usual one.
    // start_owner_check makes the same choice, so reuse and new checks go through the same kind of
    // gate.
    const auto gate = owner_gate_for_checks ? owner_gate_for_checks()
                                            : owner_check::owner_gate(owner.session, owner_account_source());
    // A reused proof completes the request straight away. finish_open_check destroys the dialog,
    // so this has to return: going on would start a Touch ID check for a request that is already
    // done.
    if (auto proof = gate->reuse_local(*action, source)) return finish_open_check(std::move(*proof));
  }
  // Linux has no Touch ID helper: the dialog stays open for the passphrase.
  if (flows.has_touch_id_helper()) start_owner_check(OwnerCheck::touch_id());
}

// Starts one background check for the open dialog; poll_owner_check picks up its result. It does
// not test busy() itself, so a caller must do that first, as start_local_owner and
// start_passphrase_check do.
void DesktopApp::start_owner_check(OwnerCheck check) {
  if (!owner_dialog_) return;
  auto& dialog = *owner_dialog_;
  if (!dialog.ready()) {
    dialog.error = std::string(kChooseAccount);
    return;
  }
  // Removes the message of an earlier failed attempt, so it is not shown next to the new check.
  dialog.error.reset();
  const auto action = dialog.request.action(owner.session);
  if (!action) {
    dialog.error = std::string(kNoAction);
    return;
  }
  // The kind of check has to be read here, before `check` is moved into `held` below.
  const bool typed = std::holds_alternative<OwnerCheck::Passphrase>(check.value);
  dialog.step = typed ? CheckStep::CheckingPassphrase : CheckStep::WaitingTouchId;
  // Each check gets its own cancel object, shared between the dialog and the task. Cancelling an
  // old check therefore cannot stop a later one.
  dialog.cancel = std::make_shared<platform::AuthCancel>();
  auto gate = owner_gate_for_checks ? owner_gate_for_checks()
                                    : owner_check::owner_gate(owner.session, owner_account_source());
  // The shared pointer lets the task's closure be copied without copying a typed passphrase. The
  // task moves the check out of it, so the closure is good for one run only.
  auto held = std::make_shared<OwnerCheck>(std::move(check));
  // The task owns all it uses: the gate, a copy of the action, the check and the cancel object. It
  // holds no reference to the dialog, which may be closed or replaced while the task runs.
  dialog.running = owner_check::spawn<owner_check::CheckResult>(
      [gate = std::move(gate), action = *action, held, cancel = dialog.cancel]() {
        return gate->authorize_with(action, std::move(*held), cancel);
      },
      wake());
}

// Moves the typed passphrase out of the dialog and into a check. The busy test comes first, so a
// second press during a check does not empty the field. Once taken, the text is gone from the
// field even if start_owner_check then refuses, and must be typed again.
void DesktopApp::start_passphrase_check() {
  if (!owner_dialog_ || owner_dialog_->busy()) return;
  // take_secret leaves the field's buffer at its full capacity, wiped.
  SecretText typed = ui::take_secret(owner_dialog_->passphrase);
  // Emptying the dialog's buffer is not enough, because the toolkit keeps edit memory of its own
  // for the field.
  forget_passphrase_field();
  start_owner_check(OwnerCheck{OwnerCheck::Passphrase{std::move(typed)}});
}

// Switches the account in a passkey dialog. The chosen account is part of what the owner confirms,
// so a real change drops the running check and returns the dialog to its starting state under a
// new id.
void DesktopApp::choose_passkey(std::size_t index) {
  if (!owner_dialog_) return;
  auto choose = [index](auto* passkey) {
    // Refuses a request of the other kind (null pointer), an index past the end and the account
    // already chosen. With two accounts, indexes 0 and 1 can be chosen and 2 is refused.
    if (!passkey || index >= passkey->accounts.size() || passkey->chosen == index) return false;
    passkey->chosen = index;
    return true;
  };
  // At most one of the two lookups can match, as the request holds a single kind. When neither
  // changes anything, the function leaves a running check alone, so clicking the selected account
  // again does not interrupt it.
  if (!choose(owner_dialog_->request.get<req::PasskeySignIn>()) &&
      !choose(owner_dialog_->request.get<req::BrowserPasskeyGet>())) {
    return;
  }
  owner_dialog_->id = owner_check::next_dialog_id();
  // Cancel while the dialog still holds the object, then drop the task handle. With `running`
  // empty, poll_owner_check cannot read a late result, so a proof for the former account is never
  // used for the new one.
  if (owner_dialog_->cancel) owner_dialog_->cancel->cancel();
  owner_dialog_->cancel.reset();
  owner_dialog_->running.reset();
  owner_dialog_->step = CheckStep::None;
  owner_dialog_->error.reset();
}

// Ends the dialog and whatever check it has running. It does nothing without a dialog, so callers
// need not test first. A caller that still needs the request or its tickets must move them out
// before the call, as finish_open_check does.
void DesktopApp::close_owner_check() {
  if (!owner_dialog_) return;
  owner_dialog_->abandon();
  owner_dialog_.reset();
  forget_passphrase_field();
}

// The check is polled before the expiry steps, so a proof that has already arrived is used rather
// than discarded. If that closes the dialog, expire_run_owner_check finds none and returns.
void DesktopApp::poll_owner_flows() {
  poll_owner_frequency();
  poll_owner_check();
  expire_platform_owner_check();
  expire_run_owner_check();
  questions_poll();
  remote_feeds_poll();
}

// A check for a run that timed out, was answered elsewhere or was taken over would hold the
// window (and keep the floating prompt and the command line away) for a question that is gone.
void DesktopApp::expire_run_owner_check() {
  if (!owner_dialog_) return;
  const auto* run = answered_run(owner_dialog_->request);
  auto* queue = approval_queue();
  // Requests that answer no run do not expire here, and without a queue there is no way to tell
  // whether the run still waits; in both cases the dialog stays.
  if (!run || !queue) return;
  const auto pending = queue->pending();
  if (std::ranges::any_of(pending, [&](const auto& p) { return p.id == run->id; })) {
    // Asks for another pass while the run still waits. With 500 ms between looks, a run that ends
    // just after one look is noticed about half a second later.
    repaint_after(kRunLookEvery);
    return;
  }
  close_owner_check();
  set_err(ui::decisions::late_answer(*queue, run->id, kRunEnded));
}

// Opens a dialog on behalf of a caller that may wait on tickets. Unlike prepare_owner it accepts
// only an unlocked vault, not an account identity, and it does not start a check.
void DesktopApp::open_owner_check(owner_check::OwnerRequest request, owner_check::Behind behind,
                                  owner_check::HeldTickets tickets) {
  close_owner_check();
  if (!owner.session.epoch()) {
    set_err(kVaultLocked);
    return;  // the tickets go unanswered and say "cancelled"
  }
  owner_dialog_.emplace(std::move(request), behind, std::move(tickets));
  repaint();
}

// Turns a passed check into its completion. A dialog must be open, because it is used without a
// test.
void DesktopApp::finish_open_check(OwnerProof proof) {
  auto request = std::move(owner_dialog_->request);
  // The request and the tickets leave the dialog before it closes; otherwise closing would end the
  // tickets unanswered although the check passed.
  auto tickets = owner_dialog_->take_tickets();
  close_owner_check();
  finish_owner_check(request, std::move(tickets), std::move(proof));
}

// Sends the proof to whoever raised the request: the browser, then the platform's AutoFill, and
// otherwise the window itself. The dialog is already closed here, so errors go to the window's
// status and not into the dialog.
void DesktopApp::finish_owner_check(owner_check::OwnerRequest& request, owner_check::HeldTickets tickets,
                                    OwnerProof proof) {
  if (auto browser_request = request.browser_request()) {
    return finish_browser_owner_check(*browser_request, std::move(tickets.browser), proof);
  }
  if (auto platform_request = request.platform_request()) {
    // A check for an AutoFill call always holds its ticket; without one nobody waits.
    if (!tickets.platform) return;
    return finish_platform_owner_check(*platform_request, std::move(*tickets.platform), proof);
  }
  complete_owner_request(request, std::move(proof));
}

void DesktopApp::poll_owner_check() {
  if (!owner_dialog_) return;
  // Tested before the result is read, so a proof that arrives after the vault has locked is
  // dropped along with the dialog.
  if (!owner_dialog_holds(owner_dialog_->request)) {
    // The vault locked or closed under the dialog: nothing can be confirmed any more.
    close_owner_check();
    return;
  }
  if (!owner_dialog_->running) return;
  // Polling does not block. While the outcome is Waiting the dialog is left as it is, and the next
  // pass looks again.
  auto outcome = owner_dialog_->running->poll();
  if (std::holds_alternative<owner_check::Waiting>(outcome)) return;
  auto& dialog = *owner_dialog_;
  // Clears the finished check before looking at how it ended, so a dialog that stays open after a
  // failure can start another.
  dialog.running.reset();
  dialog.cancel.reset();
  dialog.step = CheckStep::None;
  // This text stands if the task ended without delivering any check result. A result that holds an
  // error replaces it with its own message.
  std::string failed = std::string(owner_check::kCheckVanished);
  if (auto* result = std::get_if<owner_check::CheckResult>(&outcome)) {
    // `outcome` is a local variable, so the proof outlives the dialog that finish_open_check
    // destroys. The `dialog` reference is no longer valid after that call, hence the return.
    if (*result) return finish_open_check(std::move(**result));
    failed = result->error().message();
  }
  if (dialog.platform_ticket) {
    // AutoFill learns that the check failed; nothing waits in the dialog any more.
    auto held = dialog.take_tickets();
    // The ticket was taken out first, so that closing does not end it before the failure reason is
    // passed on.
    close_owner_check();
    passkey_socket::fail_platform_check(std::move(*held.platform), failed);
    set_err(failed);
    return;
  }
  // With no AutoFill call waiting, the dialog stays open and shows the reason, so the owner can
  // try again.
  dialog.error = std::move(failed);
}

// Carries out a request of the window itself. Each handler passes the proof on to the code that
// performs the action, and reports a refusal there as an error instead of success.
void DesktopApp::complete_owner_request(owner_check::OwnerRequest& request, OwnerProof proof) {
  auto& session = owner.session;
  auto report = [&](const owner::owner_store::ModelStatus& done, std::string_view success) {
    (void)apply(done, success);
  };
  auto approve = [&](const broker::approvals::PendingRun& run, std::string_view success) {
    auto* queue = approval_queue();
    if (!queue) return set_err(kNoBroker);
    // The record joins the proof with the session's slot and the digest the queue has for this
    // run, so the approval is tied to that one request.
    auto proof_record = broker::approvals::owner_auth::approval_proof(proof, session.slot(),
                                                                      queue->request_digest(run.id), 0);
    if (auto done = queue->approve(std::move(proof_record)); !done) {
      return set_err(broker::approvals::message(done.error()));
    }
    set_ok(success);
  };
  // Writes behind an owner check of the item's agent settings that the session reaches
  // only through the vault itself.
  auto item_setting = [&](std::uint64_t item, auto&& write, std::string_view success) {
    // The proof is exchanged for access to the vault, for this item's agent settings only. The
    // guard stays alive until the lambda returns, so the write happens under it, and a refused
    // proof means `write` is never called.
    auto guard = session.unlocked_for(std::move(proof), broker::approvals::owner_auth::act::ChangeItemAgentSettings{item});
    if (!guard) return set_err(guard.error().message);
    if (auto done = write(**guard); !done) return set_err(owner::owner_store::map_err(done.error()).message);
    set_ok(success);
  };

  // Visits the request by its actual kind. A kind without a lambda of its own still compiles: it
  // falls to the generic handler at the end, which only reports that this build cannot do it.
  variant_groups::visit(
      Overload{
          [&](const req::RevealItem& r) {
            auto shown = session.reveal(as_id(r.item), std::move(proof));
            if (!shown) return set_err(shown.error().message);
            // The 30 seconds are plain text here; this handler sets no time limit, so the wording
            // has to follow the limit used elsewhere.
            set_ok("The value is visible in this window for 30 seconds, or until you hide it or lock the vault.");
          },
          [&](const req::ShowCode& r) {
            report(session.reveal_one_code_seed(r.item, r.field, std::move(proof)),
                   "The code is visible for 30 seconds, or until you hide it or lock the vault.");
          },
          [&](const req::CopyCode& r) {
            // The epoch is read before the code is copied and handed to the clipboard with it,
            // which ties the copy to this unlock. With no epoch, the handler stops before the
            // proof is used.
            const auto epoch = session.epoch();
            if (!epoch) return set_err(owner_check::kCopyLocked);
            auto code = session.copy_code(r.item, r.field, std::move(proof));
            if (!code) return set_err(code.error().message);
            const auto seconds = owner_check::code_seconds(code->seconds_left);
            auto kept = flows.clipboard.copy_for(std::move(code->digits), seconds, *epoch, deps_.clocks->mono());
            if (!kept) return set_err(owner_check::kCopyFailed);
            // The message is built from the value the clipboard returned, not from the seconds
            // that were asked for.
            set_ok(owner_check::code_copied_text(*kept));
          },
          [&](const req::CopyField& r) {
            const auto epoch = session.epoch();
            if (!epoch) return set_err(owner_check::kCopyLocked);
            auto value = session.copy_field(as_id(r.item), r.field, as_id(r.revision), std::move(proof));
            if (!value) return set_err(value.error().message);
            // The 30 here and the 30 in the message below are separate literals and must change
            // together.
            auto kept = flows.clipboard.copy_for(std::move(*value), 30, *epoch, deps_.clocks->mono());
            if (!kept) return set_err(owner_check::kCopyFailed);
            set_ok("Copied. Clears in 30 seconds if the clipboard still holds Tovrel's copy.");
          },
          [&](const req::Unarchive& r) {
            report(session.unarchive(as_id(r.item), std::move(proof)),
                   fmt::format("\"{}\" is back from the archive.", owner_check::page_text(r.title)));
          },
          [&](const req::ConfirmReview& r) {
            report(session.confirm_review(as_id(r.item), std::move(proof)),
                   "The agent settings of this item are confirmed.");
          },
          [&](const req::AlwaysAskOff& r) {
            item_setting(
                r.item, [&](vault::Vault& v) { return v.set_always_ask(as_id(r.item), false); },
                fmt::format("\"Always ask me\" is off for \"{}\". The bouncer decides each use.",
                            owner_check::page_text(r.title)));
          },
          [&](const req::SetEnvironment& r) {
            item_setting(
                r.item, [&](vault::Vault& v) { return v.set_declaration_environment(as_id(r.item), r.environment); },
                fmt::format("\"{}\" is marked as {}.", owner_check::page_text(r.title),
                            vault::agents::as_str(r.environment)));
          },
          [&](const req::RemoveException& r) {
            // The action repeats the agent, item and kind of the request, so the vault opens only
            // for a proof given for this very rule.
            const broker::approvals::owner_auth::OwnerAction action = broker::approvals::owner_auth::act::RemoveException{r.agent, r.item, r.kind};
            auto guard = session.unlocked_for(std::move(proof), action);
            if (!guard) return set_err(guard.error().message);
            // Only kExceptionAlwaysAsk selects the AlwaysAsk rule; any other value is treated as a
            // Never rule.
            const auto kind = r.kind == req::kExceptionAlwaysAsk ? vault::exceptions::ExceptionKind::AlwaysAsk
                                                                 : vault::exceptions::ExceptionKind::Never;
            auto removed = (*guard)->remove_agent_exception(as_id(r.agent), as_id(r.item), kind);
            if (!removed) return set_err(owner::owner_store::map_err(removed.error()).message);
            set_ok(fmt::format("The rule is removed. The bouncer decides each use by {}.",
                               owner_check::page_text(r.agent_name)));
          },
          [&](const req::SaveDeclaration& r) {
            report(session.set_declaration(as_id(r.item), r.form, std::move(proof)), "The declaration is saved.");
          },
          [&](const req::RemovePasskey& r) {
            report(session.remove_passkey(as_id(r.item), as_id(r.revision), std::move(proof)),
                   r.delete_login ? "The login and its passkey are deleted." : "The passkey is removed.");
          },
          [&](const req::SetVariable& r) {
            report(session.set_env_binding(as_id(r.item), r.variable, r.field, r.hosts, std::move(proof)),
                   "The environment variable is set.");
          },
          [&](const req::SetConnector& r) {
            report(session.set_connector(as_id(r.item), owner::owner_store::kReportingProfile, r.address,
                                         std::move(proof)),
                   "The connector is saved.");
          },
          [&](const req::ApproveRun& r) { approve(r.run, "The run is allowed once."); },
          [&](const req::ApproveWithEvaluation& r) {
            // The approve helper receives just the run and the proof, as for a plain approval. The
            // wider choice can therefore reach the queue only through those two; the text does not
            // cause it.
            approve(r.run, "The run is allowed once, and the bouncer decides runs like it in this project.");
          },
          [&](const req::ApproveInProject& r) {
            approve(r.run, "The run is allowed, and runs like it in this project are allowed for every agent.");
          },
          [&](const req::AllowProduction& r) {
            approve(r.run, "The run is allowed, and runs like it with production credentials in this project.");
          },
          [&](const req::MarkAndApprove& r) {
            auto* queue = approval_queue();
            if (!queue) return set_err(kNoBroker);
            // Marking the credential and approving the run are one session call under one proof,
            // which is why this does not use the approve helper.
            report(session.correct_environment(*queue, r.run, as_id(r.item), r.environment, std::move(proof)),
                   fmt::format("The credential is marked as {} and the run is allowed.",
                               vault::agents::as_str(r.environment)));
          },
          [&](const req::AnswerSuggestion& r) {
            auto answered = session.answer_correction(r.correction, as_id(r.item), r.reject, r.named, std::move(proof));
            if (!answered) return set_err(answered.error().message);
            set_ok(r.reject ? std::string("The suggestion is ignored.")
                            : fmt::format("\"{}\" is updated.", owner_check::page_text(r.title)));
          },
          [&](const req::AllowScopedOnce& r) {
            // The result has two layers: an empty outer value means there was no vault to work on,
            // and a filled inner one is the error text from the answer itself.
            auto failed = session.with_vault([&](vault::Vault& v) {
              return broker::access_once::local_answer(v, r.record, true, proof);
            });
            if (!failed) return set_err(kVaultLocked);
            if (*failed) return set_err(**failed);
            set_ok("Allowed once. The bouncer still checks the command.");
          },
          [&](const req::GrantOnThisMac& r) {
            // An empty folder string means no folder was given and is passed on as none, not as a
            // path of zero length.
            const std::optional<std::string_view> folder =
                r.folder.empty() ? std::nullopt : std::optional<std::string_view>(r.folder);
            report(session.grant_access_request(as_id(r.record), folder, false, std::move(proof)),
                   fmt::format("{} can use \"{}\" on this computer. Tovrel asks you before each run.",
                               owner_check::page_text(r.agent_name), owner_check::page_text(r.item_name)));
          },
          [&](const req::ConnectAgent& r) {
            // Agent id 0 means the agent is not registered yet, so it is created together with its
            // token. Any other id takes the path below, which makes a token for an existing agent.
            if (r.agent == 0) {
              auto made = session.connect_new_agent(r.agent_name, r.see_all, std::move(proof));
              if (!made) return set_err(made.error().message);
              const auto& pages = ui_state().agents;
              // The connected page opens only when there is no local agent and no page is
              // selected. Otherwise the new agent just becomes the connect target, and the page
              // the owner is on stays.
              if (pages.local_id == 0 && !pages.page.selected) {
                ui::agent_onboarding::show_connected(*this, made->agent.id);
              } else {
                onboarding().connect_target = made->agent.id;
              }
              // The id comes from the new agent, as r.agent is 0 on this path. The false says that
              // no earlier token was replaced.
              fresh_token_ = owner_check::FreshToken{r.agent_name, std::move(made->token), false, made->agent.id};
              return set_ok(fmt::format("{} has a new token. Connect your host to save it.", r.agent_name));
            }
            auto token = session.connect_agent(as_id(r.agent), r.see_all, std::move(proof));
            if (!token) return set_err(token.error().message);
            // An agent registered for this connect had no token that anyone holds: no old
            // token stops working.
            fresh_token_ = owner_check::FreshToken{r.agent_name, std::move(*token), !r.first, r.agent};
            set_ok(r.first ? fmt::format("{} has a new token. Connect your host to save it.", r.agent_name)
                           : fmt::format("{} has a new token. Connect your host to save it. The old token does not work.",
                                         r.agent_name));
          },
          [&](const req::ChooseCredentials& r) {
            report(session.set_exec_grants(as_id(r.agent), r.items, std::nullopt, true, std::move(proof)),
                   fmt::format("{} can use the chosen credentials. The bouncer decides each use.", r.agent_name));
            sync_remote_catalog();  // a cloud agent's new items reach the node now
          },
          [&](const req::Backup& r) {
            // A folder typed for the backup that does not exist yet is made, private, as the
            // create page makes the folder of a new vault; nothing is locked when that fails.
            if (auto folder = ui::start::ensure_private_folder(r.path); !folder) return set_err(folder.error());
            // The result is held back and not tested here: an early return on failure would skip
            // the three clean-up steps below.
            auto written = session.backup_inner(r.path.string(), std::move(proof));
            // Whatever the result, a backup check ends everything that relied on the unlocked vault.
            end_waiting_runs();
            erase_typed_secrets();
            cli.end_sessions();
            report(written, "The backup is written. The vault is locked, and the command-line session ended.");
          },
          [&](const req::ChangeOwnerFrequency& r) { complete_owner_frequency(r, proof); },
          [&](const req::ApplyCalibration& r) { ui::learning_ui::apply_calibration(*this, r.percent, std::move(proof)); },
          [&](const req::PromoteModel& r) { ui::learning_ui::promote_model(*this, as_id(r.candidate), std::move(proof)); },
          [&](const req::RollBackModel& r) { ui::learning_ui::roll_back_model(*this, as_id(r.activation), std::move(proof)); },
          [&](const req::TrustBrowser& r) { complete_trust_browser(r, proof); },
          [&](const req::PairIphone&) { complete_pairing(proof); },
          [&](const req::RevokeDevices& r) { devices_revoke(r, proof); },
          [&](const req::SetDeviceRoute& r) { devices_set_route(r.on, proof); },
          [&](const req::AddSyncDevice& r) { relay_confirm_link(r.vault, r.link, std::move(proof)); },
          [&](const req::SendQuestions& r) { questions_enable_with(r.relay, r.team, std::move(proof)); },
          [&](const req::AddApprovalDevice& r) { phone_confirm(r.vault, r.link, std::move(proof)); },
          [&](const req::RemoveOlderDevice& r) { questions_remove_older_device(r.device.uuid, r.team, std::move(proof)); },
          [&](const req::AnswerRemoteQuestion& r) { answer_remote_question(r.number, r.choice, std::move(proof)); },
          [&](const req::UseRelayCopy& r) { relay_copy_approved(r, std::move(proof)); },
          [&](const req::UseDepartedCopy& r) {
            // Without join, the copy goes to the vault that is already open. With join, the action
            // is built again from the request's fields, because the join step takes the action and
            // not the request.
            if (!r.join) return relay_departed_approved(r, std::move(proof));
            relay_join_copy_approved(broker::approvals::owner_auth::act::DepartedDeviceCopy{r.relay, r.device,
                                                                                            r.version, r.replace},
                                     std::move(proof), ui::sync::relay::Phase::Departed);
          },
          [&](const req::TakeWithoutHistory& r) {
            relay_join_copy_approved(broker::approvals::owner_auth::act::TakeCopyWithoutHistory{r.relay, r.signer,
                                                                                                r.version},
                                     std::move(proof), ui::sync::relay::Phase::UnverifiedHistory);
          },
          [&](req::ChangeBouncerHost& r) { complete_host_change(r, proof); },
          // ---- command line ----
          [&](const req::CommandLine& r) {
            // A command-line request may have no reply object, in which case nobody waits for the
            // proof and it is dropped.
            if (r.reply) r.reply->finish(std::move(proof));
          },
          // The account screen's next frame step runs its parked step with the proof.
          [&](const req::AccountStep&) {
            // If the account was closed in the meantime, there is no parked step to run and the
            // proof is discarded.
            if (account) account->proof = std::move(proof);
          },
          // Passkey sign-ins, bound variables, remote access and the other settings requests
          // are completed by the subsystems that raise them, none of which is in this build yet.
          [&](const req::TurnOnRemoteAccess&) { complete_remote_access_on(std::move(proof)); },
          [&](const req::ConnectRemoteAgent& r) { complete_allow_connect(r, std::move(proof)); },
          [&](const auto&) { set_err(kNotInBuild); },
      },
      request.value);
}

}  // namespace tovrel::desktop
