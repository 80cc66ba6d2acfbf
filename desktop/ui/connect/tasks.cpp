/*
 * Builds the closures that do the Connect account work and turn each result into a
 * `live::Outcome`. Some closures stand alone, because they create an account or take one out of
 * the session; the others are an `AccountBody`, which `on_account` runs against the session's open
 * account. A closure holds its own copies of what it needs, so it does not depend on the sheet or
 * screen that started it. Errors are returned inside the outcome of the same operation. The link
 * slot is shared between several bodies and is used under its mutex.
 */
#include "desktop/ui/connect/tasks.hpp"

#include <fmt/format.h>

#include "connect/account/creation.hpp"
#include "connect/trust/list.hpp"

namespace tovrel::desktop::ui::connect::tasks {
namespace {

using cx::ConnectErrorKind;
using live::Outcome;

// Stands in when there is no more exact error to report, such as a run that claims success
// although its body left no outcome.
ConnectError no_outcome() { return ConnectError(ConnectErrorKind::LocalFailure); }

// The proof's own check happens inside each account operation; this one guards the steps
// that only touch this Mac.
ConnectResult<void> gate(const OwnerProof& proof, const broker::approvals::owner_auth::OwnerAction& action,
                         const VaultEpoch& epoch) {
  return cx::owner_gate(proof, action, epoch);
}

}  // namespace

// `with_account` can hand back only success or an error, so the full outcome leaves through
// `slot`. If the body ran, its outcome is returned even when it holds an error, because it also
// tells which operation failed. `Failed` is left for the case where the body was not run.
Outcome on_account(cx::session::AccountSession& session, const AccountBody& body) {
  std::optional<Outcome> slot;
  auto ran = session.with_account<std::monostate>(
      [&](cx::account::ConnectAccount& account) -> ConnectResult<std::monostate> {
        slot = body(account);
        // The session learns of a removed device or a gone key from the body's error.
        if (auto error = slot->error()) return std::unexpected(*error);
        return std::monostate{};
      });
  if (slot) return std::move(*slot);
  return Outcome{Outcome::Failed{ran ? no_outcome() : ran.error()}};
}

// The numbered placeholders let the device name appear twice. With a device "Studio" and a
// confirmer "Laptop", the text asks the user to open Settings on "Laptop" and remove "Studio"
// there.
std::optional<std::string> note_text(const std::optional<cx::account::EarlierJoin>& earlier) {
  if (!earlier) return std::nullopt;
  return fmt::format(
      "Another Tovrel Connect account still lists this Mac as \u201c{0}\u201d: a device confirmed an earlier join after "
      "this Mac had left it. On \u201c{1}\u201d, open Settings \u203a Connect and remove \u201c{0}\u201d.",
      earlier->device_name, earlier->confirmer_name);
}

std::function<Outcome()> create(std::string name, std::string device, Store store, Path path, Session session,
                                VaultEpoch epoch) {
  return [=]() -> Outcome {
    using Created = Outcome::Created;
    auto client = live::Live::client();
    if (!client) return {Created{std::unexpected(client.error())}};
    // Tested before the account is created, since both are dereferenced in the next call.
    if (!store || !path) return {Created{std::unexpected(ConnectError(ConnectErrorKind::KeychainUnavailable))}};
    auto made = cx::account::ConnectAccount::create(std::move(*client), *store, *path, name, device);
    if (!made) return {Created{std::unexpected(made.error())}};
    auto& [account, code] = *made;
    // Everything the outcome needs from the account is read here, because the next step moves the
    // account into the session.
    live::Created out{account.state().account_id, note_text(account.earlier_join()), code.words()};
    if (!session->install(std::move(account), epoch))
      return {Created{std::unexpected(ConnectError(ConnectErrorKind::SignedOut))}};
    return {Created{std::move(out)}};
  };
}

std::function<Outcome()> delete_account(Session session, Store store, OwnerProof proof, VaultEpoch epoch) {
  return [session, store, proof = std::move(proof), epoch]() -> Outcome {
    using Deleted = Outcome::Deleted;
    // Takes the account out of the session, because the delete call below consumes it.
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
    // Takes the proof and the epoch itself, so this closure has no `gate` step, unlike
    // `forget_this_mac`.
    auto done = cx::account::forget_old_account_file(*store, *path, proof, epoch);
    if (!done) return {Forgotten{std::unexpected(done.error())}};
    return {Forgotten{{}}};
  };
}

std::function<Outcome()> forget_this_mac(Session session, Store store, Path path, OwnerProof proof,
                                         VaultEpoch epoch) {
  return [session, store, path, proof = std::move(proof), epoch]() -> Outcome {
    using Forgotten = Outcome::Forgotten;
    // Deleting this Mac's key and account file is as final as the other forget: it waits
    // for the same owner check, checked before anything is touched.
    if (auto passed = gate(proof, broker::approvals::owner_auth::act::ForgetAccount{}, epoch); !passed)
      return {Forgotten{std::unexpected(passed.error())}};
    // Comes before the session is emptied, so a missing store or path leaves the open account as
    // it was.
    if (!store || !path) return {Forgotten{std::unexpected(ConnectError(ConnectErrorKind::KeychainUnavailable))}};
    (void)session->take_any();
    // This call is given no proof, which is why the gate above must stay ahead of it.
    auto done = cx::account::forget_this_device(*store, *path);
    if (!done) return {Forgotten{std::unexpected(done.error())}};
    return {Forgotten{{}}};
  };
}

// `started` is fixed by the caller before the body runs and travels on in the snapshot. A failed
// view or group request fails the whole refresh, so no snapshot goes out with half of its data. An
// account without a group gives an empty `detail`, which is not an error.
AccountBody refresh(Instant started) {
  return [started](cx::account::ConnectAccount& account) -> Outcome {
    using Loaded = Outcome::Loaded;
    auto view = account.view();
    if (!view) return {Loaded{std::unexpected(view.error())}};
    std::optional<cx::client::GroupDetail> detail;
    if (view->group) {
      auto group = account.group();
      if (!group) return {Loaded{std::unexpected(group.error())}};
      detail = std::move(*group);
    }
    auto policy = cx::account::signer_policy(account.state());
    return {Loaded{live::Snapshot{started, std::move(*view), std::move(detail), std::move(policy)}}};
  };
}

// The link is requested before the lock is taken, so the mutex is held only for the swap. If the
// request fails, the slot keeps the link it had.
AccountBody make_link(live::LinkSlot slot) {
  return [slot](cx::account::ConnectAccount& account) -> Outcome {
    using LinkStarted = Outcome::LinkStarted;
    auto link = account.start_link();
    if (!link) return {LinkStarted{std::unexpected(link.error())}};
    // The code is cloned for the screen first, because the link itself is moved into the slot
    // below.
    live::Link out{link->code.clone(), link->expires_at};
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(*link);  // the replaced link's code is wiped as it is dropped
    return {LinkStarted{std::move(out)}};
  };
}

AccountBody pending_joins(live::LinkSlot slot) {
  return [slot](cx::account::ConnectAccount& account) -> Outcome {
    using PendingJoins = Outcome::PendingJoins;
    // Held across the request, because `code.view()` refers to the code inside the slot and a new
    // link would replace it.
    std::lock_guard lock(slot->mutex);
    // Without a link nobody can be waiting to join, so the answer is an empty list and not an
    // error.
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
    // A join can be confirmed only against the link in the slot; with no link it is reported as
    // refused.
    if (!slot->value) return {JoinConfirmed{std::unexpected(ConnectError(ConnectErrorKind::JoinRefused))}};
    auto device = account.confirm_join(*slot->value, join, proof, epoch);
    if (!device) return {JoinConfirmed{std::unexpected(device.error())}};
    return {JoinConfirmed{device->name}};
  };
}

AccountBody refuse_join(std::uint64_t join_id) {
  return [join_id](cx::account::ConnectAccount& account) -> Outcome {
    // The result is passed on whole, whether success or error. Refusing takes no owner proof,
    // unlike `confirm_join`.
    return {Outcome::JoinRefused{account.refuse_join(join_id)}};
  };
}

AccountBody remove_device(cx::client::DeviceView device, OwnerProof proof, VaultEpoch epoch, Store store,
                          Path path) {
  return [device = std::move(device), proof = std::move(proof), epoch, store,
          path](cx::account::ConnectAccount& account) -> Outcome {
    using Revoked = Outcome::Revoked;
    // The second part of the answer decides what follows. When it is false the work ends here;
    // when it is true this computer's own key and account file are removed as well.
    auto answer = account.revoke(device, proof, epoch);
    if (!answer) return {Revoked{std::unexpected(answer.error())}};
    if (!answer->second) return {Revoked{false}};
    // Needed only for the local clean-up, so it is tested this late. The revocation has already
    // gone through, so an error from here on does not mean that the device kept its access.
    if (!store || !path) return {Revoked{std::unexpected(no_outcome())}};
    auto forgotten = cx::account::forget_this_device(*store, *path);
    if (!forgotten) return {Revoked{std::unexpected(forgotten.error())}};
    return {Revoked{true}};
  };
}

AccountBody new_recovery_code(OwnerProof proof, VaultEpoch epoch) {
  return [proof = std::move(proof), epoch](cx::account::ConnectAccount& account) -> Outcome {
    using Made = Outcome::RecoveryCodeMade;
    // Copied before the call, so the id does not depend on the account's state afterwards.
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
    // A pending recovery change, or a code already marked as seen, leaves nothing to record: the
    // body reports success without writing the file.
    if (state.recovery_pending || !state.recovery_unseen) return {Published{{}}};
    state.recovery_unseen = false;
    // Saved before `publish`, so a failed write is reported and nothing is published.
    if (auto saved = state.save(account.account_path()); !saved) return {Published{std::unexpected(saved.error())}};
    account.publish();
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
    return {Invited{std::pair(answer->url, answer->expires_at)}};
  };
}

AccountBody group_change(broker::approvals::owner_auth::ConnectGroupChange change, std::string group_id,
                         OwnerProof proof, VaultEpoch epoch) {
  using Change = broker::approvals::owner_auth::ConnectGroupChange;
  return [change = std::move(change), group_id = std::move(group_id), proof = std::move(proof),
          epoch](cx::account::ConnectAccount& account) -> Outcome {
    using MemberChanged = Outcome::MemberChanged;
    // The change holds either an addition or a removal. If it is not `Add`, the `std::get` further
    // down expects `Remove` and throws for anything else.
    if (const auto* add = std::get_if<Change::Add>(&change.change)) {
      auto member = account.confirm_member(group_id, add->member, add->shown_name, proof, epoch);
      if (!member) return {MemberChanged{std::unexpected(member.error())}};
      // The text comes from the member the call returned, while the removal below repeats the name
      // that was shown to the owner.
      return {MemberChanged{fmt::format("{} is in the group now.", member->name)}};
    }
    const auto& remove = std::get<Change::Remove>(change.change);
    auto removed = account.remove_member(group_id, remove.member, remove.shown_name, proof, epoch);
    if (!removed) return {MemberChanged{std::unexpected(removed.error())}};
    // Leaving is a removal of one's own account id, so the ids are compared to choose the wording.
    if (remove.member == account.state().account_id) return {MemberChanged{std::string("You left the group.")}};
    return {MemberChanged{fmt::format("{} is removed.", remove.shown_name)}};
  };
}

}  // namespace tovrel::desktop::ui::connect::tasks
