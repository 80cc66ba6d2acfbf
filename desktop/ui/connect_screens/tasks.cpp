/*
 * Builds the work behind the account screen as closures: each factory captures its inputs, and
 * nothing is done until the returned function is called. Work that needs no open account, or that
 * creates, installs or gives one up, is a plain function returning an `Outcome`; work on the open
 * account is an `AccountBody`, which `on_account` runs inside the session. Failures travel inside
 * the `Outcome` as error values. A join request lives in a `JoinSlot`, filled by `join_start` or
 * `resume_join`, then polled or cancelled; `make_link` must fill the `LinkSlot` before
 * `confirm_join` can succeed.
 */
#include "desktop/ui/connect_screens/tasks.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "connect/account_client/creation.hpp"
#include "connect/account_client/join.hpp"
#include "connect/account_client/recovery.hpp"
#include "connect/trust/list.hpp"
#include "connect/words.hpp"
#include "sync/work_files.hpp"

namespace tovrel::desktop::ui::connect::tasks {
namespace {

using cx::ConnectErrorKind;
using live::Outcome;

// The error for a step that has no more precise one: a body that left no outcome, or a revoked
// computer without the store or path needed to clear its files.
ConnectError no_outcome() { return ConnectError(ConnectErrorKind::LocalFailure); }

// The proof's own check happens inside each account operation; this one guards the steps
// that only touch this computer.
ConnectResult<void> gate(const OwnerProof& proof, const broker::approvals::owner_auth::OwnerAction& action,
                         const VaultEpoch& epoch) {
  // `forget_this_mac` needs this because `forget_this_device` takes no proof of its own.
  return cx::owner_gate(proof, action, epoch);
}

}  // namespace

// Sends the body's result two ways: the full `Outcome` leaves through `slot`, while the session
// gets just success or the error. The typed outcome wins when both exist, so a failed refresh
// still arrives as `Loaded` with its error, not as a bare `Failed`.
Outcome on_account(cx::session::AccountSession& session, const AccountBody& body) {
  std::optional<Outcome> slot;
  auto ran = session.with_account<std::monostate>(
      [&](cx::account::ConnectAccount& account) -> ConnectResult<std::monostate> {
        // Stored before the error is looked at, so that returning early with the error does not
        // lose the outcome.
        slot = body(account);
        // The session learns of a removed device or a gone key from the body's error.
        if (auto error = slot->error()) return std::unexpected(*error);
        return std::monostate{};
      });
  if (slot) return std::move(*slot);
  // Reached when `slot` is still empty, so the body did not run: the session's own error is
  // reported, or `LocalFailure` if it gave none.
  return Outcome{Outcome::Failed{ran ? no_outcome() : ran.error()}};
}

// At most one note is returned, and an earlier join outranks a new key: with both present, the
// text about the other account is the one shown.
std::optional<std::string> note_text(const std::optional<cx::account::EarlierJoin>& earlier, bool new_key) {
  if (!earlier && new_key)
    return "This computer made a new device key: its earlier key was used by a join that did not finish here. If the "
           "account lists that earlier device, remove it on another device of the account.";
  if (!earlier) return std::nullopt;
  // The indexes matter because the device name appears twice. With device "Desk" and confirmer
  // "Phone", the text names “Desk”, then says to open Settings on “Phone” and remove “Desk”.
  return fmt::format(
      "Another Tovrel Connect account still lists this computer as \u201c{0}\u201d: a device confirmed an earlier join after "
      "this computer had left it. On \u201c{1}\u201d, open Settings \u203a Connect and remove \u201c{0}\u201d.",
      earlier->device_name, earlier->confirmer_name);
}

std::function<Outcome()> create(std::string name, std::string device, Store store, Path path, Session session,
                                VaultEpoch epoch) {
  return [=]() -> Outcome {
    using Created = Outcome::Created;
    // The client is obtained when the task runs, not when it is built, so a failure to get one
    // becomes this task's outcome.
    auto client = live::Live::client();
    if (!client) return {Created{std::unexpected(client.error())}};
    if (!store || !path) return {Created{std::unexpected(ConnectError(ConnectErrorKind::KeychainUnavailable))}};
    auto made = cx::account::ConnectAccount::create(std::move(*client), *store, *path, name, device);
    if (!made) return {Created{std::unexpected(made.error())}};
    // These names refer into `made`, which therefore has to stay alive until the account has been
    // moved into the session.
    auto& [account, code] = *made;
    // The id, note and words are collected before `install`, because the account is moved from
    // there.
    live::Created out{account.state().account_id, note_text(account.earlier_join()), code.words()};
    // `install` is given the epoch the task was built with and may turn the account down, which
    // the screen sees as `SignedOut`.
    if (!session->install(std::move(account), epoch))
      return {Created{std::unexpected(ConnectError(ConnectErrorKind::SignedOut))}};
    return {Created{std::move(out)}};
  };
}

std::function<Outcome()> delete_account(Session session, Store store, OwnerProof proof, VaultEpoch epoch) {
  return [session, store, proof = std::move(proof), epoch]() -> Outcome {
    using Deleted = Outcome::Deleted;
    // The account leaves the session before anything else is checked, and no path here puts it
    // back. The deletion consumes it.
    auto account = session->take();
    if (!store || !account) return {Deleted{std::unexpected(ConnectError(ConnectErrorKind::SignedOut))}};
    auto done = std::move(*account).delete_account(*store, proof, epoch);
    if (!done) return {Deleted{std::unexpected(done.error())}};
    return {Deleted{{}}};
  };
}

std::function<Outcome()> forget_here(Session session, Store store, Path path, OwnerProof proof, VaultEpoch epoch) {
  return [session, store, path, proof = std::move(proof), epoch]() -> Outcome {
    using Forgotten = Outcome::Forgotten;
    (void)session->take_any();
    if (!store || !path) return {Forgotten{std::unexpected(ConnectError(ConnectErrorKind::KeychainUnavailable))}};
    // The proof and epoch go along because the owner check happens inside this call, after the
    // session has already been emptied above.
    auto done = cx::account::forget_old_account_file(*store, *path, proof, epoch);
    if (!done) return {Forgotten{std::unexpected(done.error())}};
    return {Forgotten{{}}};
  };
}

std::function<Outcome()> forget_this_mac(Session session, Store store, Path path, OwnerProof proof,
                                         VaultEpoch epoch) {
  return [session, store, path, proof = std::move(proof), epoch]() -> Outcome {
    using Forgotten = Outcome::Forgotten;
    // Deleting this computer's key and account file is as final as the other forget: it waits
    // for the same owner check, checked before anything is touched.
    if (auto passed = gate(proof, broker::approvals::owner_auth::act::ForgetAccount{}, epoch); !passed)
      return {Forgotten{std::unexpected(passed.error())}};
    // Checked before the session is emptied, so a missing store or path leaves the open account in
    // place, unlike in `forget_here`.
    if (!store || !path) return {Forgotten{std::unexpected(ConnectError(ConnectErrorKind::KeychainUnavailable))}};
    (void)session->take_any();
    auto done = cx::account::forget_this_device(*store, *path);
    if (!done) return {Forgotten{std::unexpected(done.error())}};
    return {Forgotten{{}}};
  };
}

std::function<Outcome()> join_start(ConnectResult<cx::client::ConnectClient> client, Store store, Path path,
                                    SecretText code, std::string device, live::JoinSlot slot) {
  // `std::function` needs a copyable closure. Sharing the text means that all copies of the task
  // point at one secret, so a single wipe clears it for all of them. A second run would find it
  // empty.
  auto shared_code = std::make_shared<SecretText>(std::move(code));
  return [client = std::move(client), store, path, shared_code, device = std::move(device), slot]() -> Outcome {
    using JoinStarted = Outcome::JoinStarted;
    // The pasted code is wiped however the task ends.
    struct Wipe {
      SecretText& code;
      // The guard is created before the first check, so the early returns for a missing client,
      // store or path wipe the code too.
      ~Wipe() { code.clear(); }
    } wipe{*shared_code};
    if (!client) return {JoinStarted{std::unexpected(client.error())}};
    if (!store || !path) return {JoinStarted{std::unexpected(ConnectError(ConnectErrorKind::KeychainUnavailable))}};
    // Pasted text often carries stray white space: " abc" with a trailing newline is sent as
    // "abc". The trimmed view points into the shared secret, which stays intact until the guard
    // runs at return.
    auto request = cx::account::JoinRequest::start_on(*client, *store, *path,
                                                      text::trim_white_space(shared_code->view()), device, "linux");
    if (!request) return {JoinStarted{std::unexpected(request.error())}};
    // Copied out before the request is moved into the slot.
    live::JoinShown shown{request->confirmer_name, request->words, note_text(request->earlier, request->new_key)};
    // Locked just for the hand-over, so starting the join does not hold up others using the slot.
    // A request already there is replaced.
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(*request);
    return {JoinStarted{std::move(shown)}};
  };
}

std::function<Outcome()> join_cancel(live::JoinSlot slot) {
  return [slot]() -> Outcome {
    // Taken out under the lock but cancelled after it is released, so the slot is not blocked
    // meanwhile. A poll in progress holds the same lock, so the cancel waits for it to end.
    std::optional<cx::account::JoinRequest> request;
    {
      std::lock_guard lock(slot->mutex);
      request = std::move(slot->value);
      // Needed because a moved-from optional still counts as holding a value; without the reset,
      // `join_poll` would poll an emptied request.
      slot->value.reset();
    }
    // The result is dropped on purpose: the slot is already empty, so the answer is `JoinCleared`
    // whether or not the cancel succeeded or there was a request at all.
    if (request) (void)std::move(*request).cancel();
    return {Outcome::JoinCleared{}};
  };
}

std::function<Outcome()> resume_join(Store store, Path path, live::JoinSlot slot) {
  return [store, path, slot]() -> Outcome {
    using JoinResumed = Outcome::JoinResumed;
    // An empty `JoinResumed` means there is no join to show, and is not an error.
    if (!store || !path) return {JoinResumed{}};
    auto request = cx::account::JoinRequest::resume(*store, *path);
    // A join that cannot be read back is not shown: the screen acts as if none waited.
    if (!request || !*request) return {JoinResumed{}};
    live::JoinShown shown{(*request)->confirmer_name, (*request)->words, std::nullopt};
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(**request);
    return {JoinResumed{std::move(shown)}};
  };
}

std::function<Outcome()> join_poll(live::JoinSlot slot, Session session, std::optional<VaultEpoch> epoch) {
  return [slot, session, epoch]() -> Outcome {
    using JoinPolled = Outcome::JoinPolled;
    // Held across the call: the GUI thread only ever tries this lock.
    std::lock_guard lock(slot->mutex);
    if (!slot->value) return {Outcome::JoinCleared{}};
    auto polled = slot->value->poll();
    // The request stays in the slot after an error, so a later poll can try again.
    if (!polled) return {JoinPolled{std::unexpected(polled.error())}};
    using Kind = cx::account::JoinPoll::Kind;
    // Success without a state means "still waiting"; the request stays for the next poll.
    if (polled->kind == Kind::Waiting) return {JoinPolled{std::optional<cx::account::AccountState>()}};
    // Past this point the join is decided either way, so the slot is emptied and the next poll
    // answers `JoinCleared`. The account belongs to `polled`, not to the slot, and survives this.
    slot->value.reset();
    if (polled->kind == Kind::Ended || !polled->account)
      return {JoinPolled{std::unexpected(ConnectError(ConnectErrorKind::JoinRefused))}};
    // A copy, since the account itself moves into the session on the next step.
    cx::account::AccountState state = polled->account->state();
    if (!session->install(std::move(*polled->account), epoch))
      return {JoinPolled{std::unexpected(ConnectError(ConnectErrorKind::SignedOut))}};
    return {JoinPolled{std::optional(std::move(state))}};
  };
}

std::function<Outcome()> recover(ConnectResult<cx::client::ConnectClient> client, Store store, Path path,
                                 std::string account_id, SecretText words, std::string device, Session session,
                                 OwnerProof proof, VaultEpoch epoch) {
  // Shared for the same reason as the code in `join_start`: one secret behind a copyable closure,
  // wiped once.
  auto shared_words = std::make_shared<SecretText>(std::move(words));
  return [client = std::move(client), store, path, account_id = std::move(account_id), shared_words,
          device = std::move(device), session, proof = std::move(proof), epoch]() -> Outcome {
    using Recovered = Outcome::Recovered;
    struct Wipe {
      SecretText& words;
      ~Wipe() { words.clear(); }
    } wipe{*shared_words};
    if (!client) return {Recovered{std::unexpected(client.error())}};
    if (!store || !path) return {Recovered{std::unexpected(ConnectError(ConnectErrorKind::KeychainUnavailable))}};
    // Words that are no recovery code never reach the service.
    if (!std::holds_alternative<cx::words::RecoveryText>(cx::words::read_recovery(shared_words->view())))
      return {Recovered{std::unexpected(ConnectError(ConnectErrorKind::InvalidValue))}};
    auto done = cx::account::recover(*client, *store, *path, account_id, shared_words->view(), device, proof, epoch);
    if (!done) return {Recovered{std::unexpected(done.error())}};
    // A recovery without a new code to show is reported as its own error and the account is not
    // installed here. `resume_recovery` differs: it installs the account and leaves the words
    // empty.
    if (!done->code) return {Recovered{std::unexpected(ConnectError(ConnectErrorKind::RecoveryCodeNotShown))}};
    live::Recovered out{done->account.state().account_id, done->code->words(), note_text(done->account.earlier_join()),
                        done->deleted_stores};
    if (!session->install(std::move(done->account), epoch))
      return {Recovered{std::unexpected(ConnectError(ConnectErrorKind::SignedOut))}};
    return {Recovered{std::move(out)}};
  };
}

std::function<Outcome()> resume_recovery(Store store, Path path, Session session, VaultEpoch epoch) {
  return [store, path, session, epoch]() -> Outcome {
    using RecoveryResumed = Outcome::RecoveryResumed;
    if (!store || !path) return {RecoveryResumed{std::optional<live::Resumed>()}};
    // The result has two layers: an error if the lookup failed, and an empty optional if no
    // recovery was waiting. An empty answer is passed on as success with nothing resumed.
    auto done = cx::account::resume_recovery(*store, *path);
    if (!done) return {RecoveryResumed{std::unexpected(done.error())}};
    if (!*done) return {RecoveryResumed{std::optional<live::Resumed>()}};
    auto& recovered = **done;
    live::Resumed out{recovered.account.state().account_id, std::nullopt, recovered.deleted_stores};
    // The code may be absent, in which case `words` stays empty and the account is still
    // installed.
    if (recovered.code) out.words = recovered.code->words();
    if (!session->install(std::move(recovered.account), epoch))
      return {RecoveryResumed{std::unexpected(ConnectError(ConnectErrorKind::SignedOut))}};
    return {RecoveryResumed{std::optional(std::move(out))}};
  };
}

// `started` is fixed by the caller when the body is built and travels with the snapshot, so the
// data is dated by that moment and not by when the answers arrived.
AccountBody refresh(Instant started) {
  return [started](cx::account::ConnectAccount& account) -> Outcome {
    using Loaded = Outcome::Loaded;
    auto view = account.view();
    if (!view) return {Loaded{std::unexpected(view.error())}};
    std::optional<cx::client::GroupDetail> detail;
    if (view->group) {
      auto group = account.group();
      // A failed group request drops the view already fetched: a snapshot is delivered whole or
      // not at all.
      if (!group) return {Loaded{std::unexpected(group.error())}};
      detail = std::move(*group);
    }
    auto policy = cx::account::signer_policy(account.state());
    return {Loaded{live::Snapshot{started, std::move(*view), std::move(detail), std::move(policy)}}};
  };
}

AccountBody make_link(live::LinkSlot slot) {
  return [slot](cx::account::ConnectAccount& account) -> Outcome {
    using LinkStarted = Outcome::LinkStarted;
    auto link = account.start_link();
    if (!link) return {LinkStarted{std::unexpected(link.error())}};
    // The code is cloned because the slot keeps the original link, which `pending_joins` and
    // `confirm_join` use later.
    live::Link out{link->code.clone(), link->expires_at};
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(*link);  // the replaced link's code is wiped as it is dropped
    return {LinkStarted{std::move(out)}};
  };
}

AccountBody pending_joins(live::LinkSlot slot) {
  return [slot](cx::account::ConnectAccount& account) -> Outcome {
    using PendingJoins = Outcome::PendingJoins;
    // Held across the call because the code is passed as a view into the slot's link; replacing
    // the link meanwhile would wipe the text being read.
    std::lock_guard lock(slot->mutex);
    // Without a link there is nothing to ask about, so the answer is an empty list. `confirm_join`
    // treats the same case as a refusal.
    if (!slot->value) return {PendingJoins{std::vector<cx::account::PendingJoin>{}}};
    auto joins = account.pending_joins(slot->value->code.view());
    if (!joins) return {PendingJoins{std::unexpected(joins.error())}};
    return {PendingJoins{std::move(*joins)}};
  };
}

AccountBody confirm_join(cx::account::PendingJoin join, OwnerProof proof, VaultEpoch epoch, live::LinkSlot slot) {
  return [join = std::move(join), proof = std::move(proof), epoch, slot](cx::account::ConnectAccount& account) -> Outcome {
    using JoinConfirmed = Outcome::JoinConfirmed;
    // Held across the call, so the link cannot be replaced while the service confirms it.
    std::lock_guard lock(slot->mutex);
    if (!slot->value) return {JoinConfirmed{std::unexpected(ConnectError(ConnectErrorKind::JoinRefused))}};
    auto device = account.confirm_join(*slot->value, join, proof, epoch);
    if (!device) return {JoinConfirmed{std::unexpected(device.error())}};
    return {JoinConfirmed{device->name}};
  };
}

// Works by the join's id alone, so it needs neither the link slot nor an owner proof, and the
// call's result becomes the outcome unchanged.
AccountBody refuse_join(std::uint64_t join_id) {
  return [join_id](cx::account::ConnectAccount& account) -> Outcome {
    return {Outcome::JoinRefused{account.refuse_join(join_id)}};
  };
}

AccountBody remove_device(cx::client::DeviceView device, OwnerProof proof, VaultEpoch epoch, Store store,
                          Path path) {
  return [device = std::move(device), proof = std::move(proof), epoch, store,
          path](cx::account::ConnectAccount& account) -> Outcome {
    using Revoked = Outcome::Revoked;
    auto answer = account.revoke(device, proof, epoch);
    if (!answer) return {Revoked{std::unexpected(answer.error())}};
    // `second` tells whether the removed device is this computer. For another device the work ends
    // here and local files are untouched.
    if (!answer->second) return {Revoked{false}};
    // Checked only now, because removing another device needs neither. At this point the
    // revocation has already succeeded, so the error concerns the local clean-up alone.
    if (!store || !path) return {Revoked{std::unexpected(no_outcome())}};
    auto forgotten = cx::account::forget_this_device(*store, *path);
    if (!forgotten) return {Revoked{std::unexpected(forgotten.error())}};
    return {Revoked{true}};
  };
}

AccountBody new_recovery_code(OwnerProof proof, VaultEpoch epoch) {
  return [proof = std::move(proof), epoch](cx::account::ConnectAccount& account) -> Outcome {
    using Made = Outcome::RecoveryCodeMade;
    std::string id = account.state().account_id;
    auto made = account.new_recovery_code(proof, epoch);
    if (!made) return {Made{std::unexpected(made.error())}};
    // The code's bytes are wiped when `made` is dropped; only the words travel on.
    return {Made{live::NewCode{std::move(id), made->second.words(), made->first}}};
  };
}

AccountBody mark_code_saved() {
  return [](cx::account::ConnectAccount& account) -> Outcome {
    using Published = Outcome::Published;
    auto& state = account.state();
    // Nothing is written when there is nothing to clear, so repeating the call does no harm. A
    // pending recovery also keeps its mark: with both flags true, this reports success and
    // `recovery_unseen` stays true.
    if (state.recovery_pending || !state.recovery_unseen) return {Published{{}}};
    state.recovery_unseen = false;
    // Through the handle, which writes under the session's files lock and then publishes.
    if (auto saved = account.save_state(); !saved) return {Published{std::unexpected(saved.error())}};
    return {Published{{}}};
  };
}

AccountBody recovery_change_seen(std::string change) {
  return [change = std::move(change)](cx::account::ConnectAccount& account) -> Outcome {
    return {Outcome::RecoveryChangeSeen{account.recovery_change_seen(change)}};
  };
}

AccountBody invite(std::string role) {
  return [role = std::move(role)](cx::account::ConnectAccount& account) -> Outcome {
    using Invited = Outcome::Invited;
    auto answer = account.invite(role);
    if (!answer) return {Invited{std::unexpected(answer.error())}};
    // The address is copied into a string of its own, because the view points into `answer`, which
    // ends with this call.
    return {Invited{std::pair(std::string(answer->url.view()), answer->expires_at)}};
  };
}

AccountBody join_group(std::string link) {
  return [link = std::move(link)](cx::account::ConnectAccount& account) -> Outcome {
    using GroupJoined = Outcome::GroupJoined;
    auto answer = account.join_group(link);
    if (!answer) return {GroupJoined{std::unexpected(answer.error())}};
    return {GroupJoined{std::move(answer->owner_name)}};
  };
}

AccountBody group_change(broker::approvals::owner_auth::ConnectGroupChange change, std::string group_id,
                         OwnerProof proof, VaultEpoch epoch) {
  using Change = broker::approvals::owner_auth::ConnectGroupChange;
  return [change = std::move(change), group_id = std::move(group_id), proof = std::move(proof),
          epoch](cx::account::ConnectAccount& account) -> Outcome {
    using MemberChanged = Outcome::MemberChanged;
    // `Add` confirms a member and anything else is taken as `Remove`; `std::get` below throws if
    // the variant holds neither.
    if (const auto* add = std::get_if<Change::Add>(&change.change)) {
      auto member = account.confirm_member(group_id, add->member, add->shown_name, proof, epoch);
      if (!member) return {MemberChanged{std::unexpected(member.error())}};
      return {MemberChanged{fmt::format("{} is in the group now.", member->name)}};
    }
    const auto& remove = std::get<Change::Remove>(change.change);
    auto removed = account.remove_member(group_id, remove.member, remove.shown_name, proof, epoch);
    if (!removed) return {MemberChanged{std::unexpected(removed.error())}};
    // Removing oneself is leaving, and only the wording differs. For account "a1", removing "a1"
    // gives "You left the group."; removing "b2", shown as "Ann", gives "Ann is removed."
    if (remove.member == account.state().account_id) return {MemberChanged{std::string("You left the group.")}};
    return {MemberChanged{fmt::format("{} is removed.", remove.shown_name)}};
  };
}

}  // namespace tovrel::desktop::ui::connect::tasks
