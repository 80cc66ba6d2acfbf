// Moving a vault's team-relay copy into a vault store of the hosted account: whether the
// move is offered, what a stopped move says, the move task itself, and its undo after the
// owner check. The move file beside the vault's sync state says how far a move got, so a
// stopped move is shown (and resumed or undone) even after a restart.
#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/relay_parts.hpp"
#include "connect/client/client.hpp"
#include "connect/store_account.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "sync/relay_http/url.hpp"
#include "sync/state.hpp"

namespace tovrel::desktop {

namespace relay_ui = ui::sync::relay;
namespace store = tovrel::sync::relay::connect;
namespace auth = broker::approvals::owner_auth;
using relay_ui::Job;
using relay_ui::Reply;
using tovrel::sync::RelaySync;

namespace {

// The stages the window tells apart: the store holds the copy and the old one is still on
// the relay (0), the old copy is deleted but sync through the store is not on (1), nothing
// moved (2).
int stage_of(std::optional<store::MoveStep> step) {
  // No step at all means the move failed before it recorded anything. A recorded step other than
  // Pushed counts as stage 1, where an undo is no longer possible.
  if (!step) return 2;
  return *step == store::MoveStep::Pushed ? 0 : 1;
}

// The host of an https or http address, without its scheme.
std::string host_of(std::string_view address) {
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  if (auto slash = address.find('/'); slash != std::string_view::npos) address = address.substr(0, slash);
  return std::string(address);
}

// The account's devices that the store was opened to, as a clause after a sentence.
std::string registered_words(const std::vector<std::string>& names) {
  // An empty list gives empty text and a filled one starts with a space, so callers append the
  // result to a finished sentence without checking it.
  if (names.empty()) return {};
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("\u201c{}\u201d", names[i]);
  }
  return fmt::format(" {} of your account can turn it on without a link code.", list);
}

// Runs in the job that relay_move_to_connect spawns and touches no window state. Success, failure
// and a signed-out session all come back in the reply, which relay_moves_apply then turns into
// links and messages.
std::unique_ptr<Reply::Moved> run_move(RelaySync source, RelaySync staged,
                                       std::shared_ptr<connect::session::AccountSession> session,
                                       vault::SharedVaultSlot slot, std::string name,
                                       std::optional<relay_ui::LinkMark> link) {
  const tovrel::sync::VaultSync target(source);
  std::optional<store::MoveResult<store::ConnectEnableReport>> result;
  // The callback returns true whatever the move did; the move's own failure travels in `result`. A
  // false `held` therefore means the account could not be used, not that the move was refused.
  auto held = session->with_account<bool>([&](connect::account::ConnectAccount& account) -> connect::ConnectResult<bool> {
    connect::StoreAccount hosted(account);
    result = source.move_to_connect_shared(staged, slot, sync_worker::same_vault_check(target), hosted, name);
    return true;
  });
  if (!held) {
    // The move file is read again so that a resumed move keeps its stage. With Pushed on record,
    // being signed out is reported as stage 0 and not as "Nothing changed".
    const auto pending = source.pending_move();
    result = std::unexpected(store::MoveFailure{
        connect::store_error(connect::ConnectError(connect::ConnectErrorKind::SignedOut)),
        pending ? std::optional(pending->step) : std::nullopt});
  }
  return std::make_unique<Reply::Moved>(Reply::Moved{std::move(*result), std::move(staged), std::move(link)});
}

// Deletes the account's copy with the owner's proof, which is moved in and so serves this one
// attempt. A reply without an error text means the undo went through.
Reply run_undo(RelaySync relay, std::shared_ptr<connect::session::AccountSession> session, auth::OwnerProof proof,
               auth::Epoch epoch) {
  std::optional<std::string> error;
  auto held = session->with_account<bool>([&](connect::account::ConnectAccount& account) -> connect::ConnectResult<bool> {
    connect::StoreAccount hosted(account, std::move(proof), std::move(epoch));
    if (auto undone = relay.undo_move(hosted); !undone) error = undone.error().text();
    return true;
  });
  if (!held) error = connect::ConnectError(connect::ConnectErrorKind::SignedOut).text();
  return Reply{Reply::Undone{std::move(error)}};
}

}  // namespace

// Only the presence of the variable is tested here; its value is left to configured_origin.
// relay_can_move compares a vault's saved relay address with this result.
std::string hosted_relay_address() {
  // The hosted relay and the account service are one service: an account service named by
  // TOVREL_CONNECT_URL (a staging or test service) brings its relay along.
  if (std::getenv(std::string(connect::client::kOriginVariable).c_str()) != nullptr) {
    return connect::client::configured_origin();
  }
  return std::string(relay_ui::kDefaultRelayAddress);
}

// The live link wins; the fallback is built from the registry entry alone. A result therefore does
// not prove that the vault is linked or has a move pending, so relay_move_state and
// relay_undo_move ask pending_move next.
std::optional<RelaySync> DesktopApp::relay_move_source(std::string_view id) {
  if (auto relay = relay_of(id)) return relay;
  auto entry = vaults.registry->find(id);
  if (!entry) return std::nullopt;
  // A vault whose sync link went with a half-finished move still has its move file.
  return RelaySync(relay_config(vaults.data_dir, entry->path, hosted_relay_address(), {}, std::nullopt, id));
}

bool DesktopApp::relay_can_move(std::string_view id) {
  auto relay = relay_of(id);
  if (!relay) return false;
  auto state = tovrel::sync::state::read(relay->config().state_path);
  // Three cases end here: the state file could not be read, there is none, or it names no relay.
  if (!state || !*state || !(*state)->relay_url) return false;
  auto url = tovrel::sync::relay_http::RelayUrl::parse(*(*state)->relay_url);
  // The addresses are compared as text, so a vault on another relay is not offered the move, and
  // even an extra trailing slash counts as different.
  if (!url || *(*state)->relay_url != hosted_relay_address()) return false;
  return connect_available() && !relay->uses_account_key();
}

// The move file decides whether there is anything to show; the stage comes from its recorded step.
// Notes live only in memory, so after a restart the general wording below is used.
std::optional<std::pair<int, std::string>> DesktopApp::relay_move_state(std::string_view id) {
  auto relay = relay_move_source(id);
  if (!relay) return std::nullopt;
  auto pending = relay->pending_move();
  if (!pending) return std::nullopt;
  const int stage = stage_of(pending->step);
  // The note holds the reason the last attempt gave, which says more than the general text. It is
  // looked up only after the pending check, so the note of a move that left no move file is not
  // shown here.
  if (auto note = sync.move_notes.find(std::string(id)); note != sync.move_notes.end()) {
    return std::pair(stage, note->second);
  }
  if (stage == 1) {
    return std::pair(stage, std::string("The copy is on Tovrel Connect, and the old copy is deleted, but the sync with "
                                        "Tovrel Connect did not turn on yet. The vault is safe on this computer. Try again."));
  }
  return std::pair(stage, fmt::format("The copy is on Tovrel Connect, and the old copy is still on {}. Both copies are "
                                      "kept, and the vault syncs with the relay as before. Try again to finish the move, "
                                      "or undo it.",
                                      host_of(hosted_relay_address())));
}

// The checks run before the job starts, and each refusal returns before the staged state is
// removed. The vault's link stays as it is until relay_moves_apply gets the result.
void DesktopApp::relay_move_to_connect(const std::string& id) {
  auto entry = relay_target(id);
  if (!entry) return set_err(entry.error());
  if (!connect_available()) return set_err(connect::ConnectError(connect::ConnectErrorKind::SignedOut).text());
  const auto session = account->live.session;
  const auto saved = session->account_state();
  if (!saved) return set_err(connect::ConnectError(connect::ConnectErrorKind::NoAccount).text());
  auto url = tovrel::sync::relay_http::RelayUrl::parse(saved->origin);
  if (!url) return set_err(relay_ui::sentence(url.error().text()));
  // This has to come before the staged state file is removed below, since a running move may be
  // using that file. A repeated press is ignored without a message.
  if (relay_busy(id, Job::Enable) || relay_busy(id, Job::TurnOff) || relay_busy(id, Job::Move) ||
      relay_busy(id, Job::UndoMove)) {
    return;
  }
  auto source = relay_move_source(id);
  if (!source) return set_err("This vault has no relay copy to move.");
  // The reason of an earlier attempt would otherwise still be shown while this one runs.
  sync.move_notes.erase(id);
  // The suffix gives the new store a state file of its own, beside the one under the plain id.
  // Without it, the removal below would delete the state the vault still syncs with.
  RelaySync staged(relay_config(vaults.data_dir, entry->path, url->origin, {}, std::nullopt,
                                id + std::string(kStagedSuffix)));
  (void)tovrel::sync::state::remove(staged.config().state_path);  // no state of an earlier attempt survives
  // The job outlives this call, so it holds its own copies and a share of the session. The link
  // mark is taken now, before the move, and handed to relay_take_staged at the end.
  auto work = [source = *source, staged, session, slot = owner.session.slot(), name = entry->name,
               link = mark_of(vaults.registry->sync_link(id))]() mutable {
    return Reply{run_move(std::move(source), std::move(staged), session, slot, name, std::move(link))};
  };
  relay_spawn_job(id, Job::Move, staged, std::move(work));
}

void DesktopApp::relay_undo_move(const std::string& id) {
  auto relay = relay_move_source(id);
  if (!relay) return;
  auto pending = relay->pending_move();
  // Undo is allowed only while the old copy still exists. Once the step is past Pushed, deleting
  // the account's copy would leave the vault with no remote copy.
  if (!pending || pending->step != store::MoveStep::Pushed) return;
  if (relay_busy(id, Job::Move) || relay_busy(id, Job::UndoMove)) return;
  const auto entry = vaults.registry->find(id);
  // The waiting id links this request to relay_undo_step, which acts when the owner check is over.
  // An older proof is dropped first so that only the coming check can answer.
  sync.undo_wait = id;
  if (account) account->proof.reset();
  auth::OwnerAction action = auth::act::DeleteRelayCopy{pending->team_id};
  std::string text = fmt::format("Undo the move of \u201c{}\u201d: Tovrel Connect: {}.", entry ? entry->name : "",
                                 auth::reason(action));
  prepare_owner(owner_check::OwnerRequest(owner_check::req::AccountStep{std::move(text), std::move(action)}), true);
}

// Can be called repeatedly: it does nothing without a waiting undo, and keeps waiting while the
// owner dialog is open.
void DesktopApp::relay_undo_step() {
  if (!sync.undo_wait) return;
  // A copy, because the reset below destroys the stored string while the id is still needed.
  const std::string id = *sync.undo_wait;
  auto relay = relay_move_source(id);
  auto pending = relay ? relay->pending_move() : std::nullopt;
  // The proof must name the team in the move file as it is now. A proof for team A does not start
  // an undo if the file has since come to name team B.
  const bool proven = account && account->proof && pending &&
                      account->proof->action == auth::OwnerAction(auth::act::DeleteRelayCopy{pending->team_id});
  if (!proven) {
    // The check was closed without passing: the undo is given up.
    if (!owner_dialog_) sync.undo_wait.reset();
    return;
  }
  // The wait and the proof are cleared before anything else can fail, so one check starts at most
  // one undo. If the account turns out to be signed out, trying again needs a new check.
  sync.undo_wait.reset();
  auth::OwnerProof proof = std::move(*account->proof);
  account->proof.reset();
  const auto epoch = owner.session.epoch();
  if (!epoch || !connect_available()) {
    return set_err("Tovrel Connect is signed out on this computer. Sign in in Settings \u203a Connect, then try again.");
  }
  relay_spawn_job(id, Job::UndoMove, std::nullopt,
                  [relay = *relay, session = account->live.session, proof = std::move(proof), epoch = *epoch]() mutable {
                    return run_undo(std::move(relay), session, std::move(proof), std::move(epoch));
                  });
}

// True means the reply was one of the three kinds handled here, even when it carried a failure;
// false leaves it to the caller.
bool DesktopApp::relay_moves_apply(const std::string& id, Reply& reply) {
  if (auto* shared = std::get_if<Reply::SharedConnect>(&reply.value)) {
    const auto entry = vaults.registry->find(id);
    if (!shared->registered.empty() && entry) {
      set_ok(fmt::format("\u201c{}\u201d is on Tovrel Connect for your other devices too.{}", entry->name,
                         registered_words(shared->registered)));
    }
    return true;
  }
  if (auto* undone = std::get_if<Reply::Undone>(&reply.value)) {
    if (undone->error) return set_err(*undone->error), true;
    sync.move_notes.erase(id);
    if (questions_worker) questions_worker->wake();  // the questions may follow the vault's team again
    set_ok("The copy on Tovrel Connect is deleted. The vault syncs with the relay as before.");
    return true;
  }
  auto* boxed = std::get_if<std::unique_ptr<Reply::Moved>>(&reply.value);
  if (boxed == nullptr) return false;
  if (!*boxed) return true;
  Reply::Moved& moved = **boxed;
  const auto entry = vaults.registry->find(id);
  const std::string name = entry ? entry->name : std::string();
  if (!moved.result) {
    const auto& failure = moved.result.error();
    const int stage = stage_of(failure.step);
    // With the link dropped, relay_of finds nothing and relay_move_source falls back to the
    // registry entry, which still leads to the move file. That keeps the stopped move visible and
    // open to another try.
    if (stage == 1) {
      // The relay copy is gone: the vault keeps no link to it.
      (void)vaults.registry->set_sync_link(id, std::nullopt);
      {
        std::lock_guard lock(sync.relays->mutex);
        sync.relays->relays.erase(id);
      }
      (void)save_vault_list();
      sync_track_open_vault();
      sync_refresh();
    }
    // The staged state goes after every failure, but the move file is left alone, since it is what
    // a later try resumes from.
    moved.staged.forget();
    (void)tovrel::sync::state::remove(moved.staged.config().state_path);
    const std::string text = failure.error.text();
    std::string message;
    if (stage == 0) {
      message = fmt::format("The copy is on Tovrel Connect, and the old copy is still on the relay: {} Both copies are "
                            "kept, and the vault syncs with the relay as before. Try again, or undo the move.",
                            text);
    } else if (stage == 1) {
      message = fmt::format("The copy is on Tovrel Connect, and the old copy is deleted, but the sync with Tovrel "
                            "Connect did not turn on: {} The vault is safe on this computer. Try again.",
                            text);
    } else {
      message = fmt::format("The relay copy did not move: {} Nothing changed; the vault syncs with the relay as before.",
                            text);
    }
    // The note replaces the general text in relay_move_state for stages 0 and 1. At stage 2 with
    // no move file, only the status line shows it.
    sync.move_notes.insert_or_assign(id, message);
    set_err(message);
    return true;
  }
  sync.move_notes.erase(id);
  // The staged relay takes the vault's place before the link is written, because relay_linked
  // needs the relay this returns. If it fails, the old link is not replaced here.
  auto taken = relay_take_staged(id, moved.staged, moved.link);
  if (!taken) return set_err(taken.error()), true;
  const auto& report = *moved.result;
  relay_linked(id, *taken, relay_ui::LinkFields{report.relay_url, report.store_team_id, report.store_device_id, {}, {}},
               relay_ui::RelayEnableReport{});
  if (questions_worker) questions_worker->wake();  // the vault's relay memberships changed
  set_ok(fmt::format("\u201c{}\u201d syncs through Tovrel Connect now. The copy on {} is deleted.{}", name,
                     host_of(hosted_relay_address()), registered_words(report.added)));
  return true;
}

}  // namespace tovrel::desktop
