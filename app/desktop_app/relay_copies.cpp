// The owner's decisions about a relay copy this computer refused: take the relay's copy as it is
// now and merge it, or upload this computer's vault over it; take the copy that a device left
// before it left the account; take the relay copy's new passphrase; the relay receipts
// worth showing; and the question whether the vault's status asks for one of those
// decisions. Each decision runs as a relay task whose reply `relay_apply` hands to
// `relay_copies_apply`; those that take a copy of the hosted account's relay, or a departed
// device's, wait for the owner check and then for the relay to still hold the copy shown.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "app/desktop_app/app.hpp"
#include "desktop/sync_worker/copies.hpp"
#include "desktop/ui/kit/time_words.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/sync_screens/relay_words.hpp"
#include "sync/state.hpp"

namespace tovrel::desktop {

namespace relay_ui = ui::sync::relay;
using relay_ui::Job;
using relay_ui::Reply;
using sync_worker::UiStatus;
using tovrel::sync::SyncError;
using tovrel::sync::SyncErrorKind;

namespace {

namespace auth = broker::approvals::owner_auth;
namespace req = owner_check::req;

// Both sentences promise that nothing changed, so they fit returns that come before a relay job is
// spawned, as all their uses below do.
constexpr std::string_view kUnlockFirstNoChange = "Unlock the vault first. Nothing changed.";
constexpr std::string_view kCopyChanged = "The copy on the relay changed. Nothing changed.";

// What relay sync recorded in the vault's sync state when it was turned on: the relay and
// the team. An owner's approval holds it, so that it cannot stand for another copy.
std::optional<std::string> recorded_identity(const tovrel::sync::RelaySync& relay) {
  // The read can fail, succeed without a state, or give a state that lacks the relay or the team;
  // all of these end as nullopt, which the callers report as a vault to unlock first. The result
  // is the two values joined by one space, the same form the join questions build from the relay's
  // origin and team id.
  auto state = tovrel::sync::state::read(relay.config().state_path);
  if (!state || !*state || !(*state)->relay_url || !(*state)->team_id) return std::nullopt;
  return fmt::format("{} {}", *(*state)->relay_url, *(*state)->team_id);
}

// Each sentence says that Tovrel did nothing, so a caller must return it before it starts a job.
// OtherAction leaves the switch and shares the last return, which also gives the function a value
// after the switch.
std::string proof_refusal(auth::ProofRefusal refusal) {
  switch (refusal) {
    case auth::ProofRefusal::OtherAction: break;
    case auth::ProofRefusal::OtherSession: return "The vault was locked after the owner check. Confirm again. Tovrel did nothing.";
    case auth::ProofRefusal::Stale: return "The owner check is too old. Confirm again. Tovrel did nothing.";
  }
  return "The owner check was for another action. Tovrel did nothing.";
}

// The refusals whose words tell the owner to select "Use the relay copy…".
bool copy_question(const UiStatus& status) {
  // The status carries the problem as words, not as a kind, so the match is against the exact text
  // each kind produces. A problem text with anything added to it would not count as a copy
  // question.
  const auto* problem = std::get_if<UiStatus::Problem>(&status.value);
  if (!problem) return false;
  return std::ranges::any_of(std::array{SyncErrorKind::StaleCopy, SyncErrorKind::ForkedCopy, SyncErrorKind::UnknownSigner},
                             [&](SyncErrorKind kind) { return problem->text == SyncError(kind).text(); });
}

}  // namespace

// Starts the upload of this computer's vault over the relay's copy; the result comes back to
// `relay_copies_apply` as Reply::Replaced. A second request while a replace job runs for the vault
// returns without a message. `relay_of` is asked only once the vault is known to be unlocked, so a
// locked vault and an absent relay give the same error.
void DesktopApp::relay_replace(const std::string& id) {
  if (relay_busy(id, Job::Replace)) return;
  auto relay = sync_vault_unlocked(id) ? relay_of(id) : std::nullopt;
  if (!relay) return set_err(kUnlockFirstNoChange);
  // The task captures its own relay object and the session slot, not `this`, so it does not read
  // the app's state while it runs.
  relay_spawn_job(id, Job::Replace, *relay, [relay = *relay, slot = owner.session.slot()] {
    return relay_ui::replace_copy(relay, slot);
  });
}

// The direct way, for a relay that does not use the account key. With an account key this refuses,
// and the way leads through `relay_ask_use_copy`, the owner check and `relay_copy_approved`.
void DesktopApp::relay_use_copy(const std::string& id) {
  if (relay_busy(id, Job::UseCopy)) return;
  auto relay = sync_vault_unlocked(id) ? relay_of(id) : std::nullopt;
  if (!relay) return set_err(kUnlockFirstNoChange);
  // A hosted store's copy is taken only after the owner confirmed the very head shown.
  if (relay->uses_account_key()) return set_err("Confirm which copy to use first. Nothing changed.");
  relay_spawn_job(id, Job::UseCopy, *relay, [relay = *relay, slot = owner.session.slot()] {
    return relay_ui::use_copy(relay, slot);
  });
}

// A vault without a recorded status counts as not refused.
bool DesktopApp::relay_refuses_copy(std::string_view id) const {
  auto found = sync.statuses.find(std::string(id));
  return found != sync.statuses.end() && copy_question(found->second);
}

// Called when a reply arrives, by which time the owner may have opened something else. A sheet of
// another kind, or one of these kinds for another vault, stays open.
void DesktopApp::relay_close_sheet(const std::string& id) {
  const auto& sheet = ui_state().sheet;
  if (!sheet) return;
  // The empty type_identity argument just carries the sheet type into the lambda, so one body can
  // test the open sheet against each type.
  const auto of = [&]<class T>(std::type_identity<T>) {
    const auto* open = std::get_if<T>(&*sheet);
    return open && open->vault == id;
  };
  if (of(std::type_identity<ui::sheets::RelayUseCopy>{}) || of(std::type_identity<ui::sheets::SyncReplace>{}) ||
      of(std::type_identity<ui::sheets::RelayUseDeparted>{}) ||
      of(std::type_identity<ui::sheets::RelayReplaceDeparted>{}) ||
      of(std::type_identity<ui::sheets::SyncNewPassphrase>{})) {
    ui::close_sheet(*this);
  }
}

// Keeps at most one receipt for the vault: the one with the latest `at` among those that pass the
// filter below.
void DesktopApp::relay_keep_receipts(const std::string& id, const std::vector<tovrel::sync::relay::Receipt>& receipts) {
  std::optional<std::uint64_t> own;
  // Without a valid linked state or a relay entry, `own` stays empty, and receipts from this
  // computer's own device cannot be filtered out.
  if (auto link = vaults.registry->sync_link(id); link && vaults::is_valid_id(link->state) && link->relay) {
    own = link->relay->device_id;
  }
  // Zero stands for no synced version. It stays zero when the relay is absent, its state cannot be
  // read or there is no state, and then every receipt is skipped.
  std::uint64_t synced = 0;
  if (auto relay = relay_of(id)) {
    if (auto state = tovrel::sync::state::read(relay->config().state_path); state && *state) {
      synced = (*state)->last_remote_version;
    }
  }
  // A receipt tells the owner that another device took this computer's version; an older one,
  // or one that cannot be judged without a synced version, would say something false.
  std::optional<tovrel::sync::relay::Receipt> newest;
  for (const auto& receipt : receipts) {
    // With synced version 7 and own device 3, a receipt for version 6 is dropped, and so is
    // version 7 from device 3; version 7 or 8 from device 5 stays. When two have the same `at`,
    // the first in the list wins.
    if (synced == 0 || receipt.version < synced || (own && receipt.device_id == *own)) continue;
    if (!newest || receipt.at > newest->at) newest = receipt;
  }
  // With no receipt left, the stored one is erased too, so that an earlier answer does not stay on
  // show.
  if (newest) sync.receipts.insert_or_assign(id, std::move(*newest));
  else sync.receipts.erase(id);
}

bool DesktopApp::relay_in_store(std::string_view id) {
  auto relay = relay_of(id);
  return relay && relay->uses_account_key();
}

std::optional<tovrel::sync::relay::Receipt> DesktopApp::relay_receipt_of(std::string_view id) const {
  auto found = sync.receipts.find(std::string(id));
  if (found == sync.receipts.end()) return std::nullopt;
  return found->second;
}

// Gives the device name in curly quotes, ready for a sentence. An unknown key gives nullopt, so
// that the caller picks its own words for it.
std::optional<std::string> DesktopApp::relay_signed_name(const tovrel::sync::relay::SignerKey& key) const {
  auto found = sync.device_names.find(key);
  if (found == sync.device_names.end()) return std::nullopt;
  return fmt::format("\u201c{}\u201d", found->second);
}

// Pairs the head the relay serves with words for its signer. It is computed anew on each call,
// which lets `relay_copy_approved` compare the present copy with the one the owner was asked
// about.
std::optional<relay_ui::ServedCopy> DesktopApp::relay_served_copy(std::string_view id) {
  auto relay = relay_of(id);
  auto head = relay ? relay->served_head() : std::nullopt;
  if (!head) return std::nullopt;
  auto name = relay_signed_name(head->public_key);
  return relay_ui::ServedCopy{*head, name.value_or(std::string(relay_ui::kUnknownSigner))};
}

// Gives a value only while the vault's status is the problem of waiting for an account device, and
// reads the waiting head, not the served one. The question, the approval and the start of the
// merge each call it again, so a status that changes in between stops the decision.
std::optional<relay_ui::Departed> DesktopApp::relay_departed(std::string_view id) {
  auto status = sync.statuses.find(std::string(id));
  if (status == sync.statuses.end()) return std::nullopt;
  const auto* problem = std::get_if<UiStatus::Problem>(&status->second.value);
  if (!problem || relay_ui::problem(problem->text) != SyncError(SyncErrorKind::WaitsForAccountDevice)) return std::nullopt;
  auto relay = relay_of(id);
  auto head = relay ? relay->waiting_head() : std::nullopt;
  if (!head) return std::nullopt;
  return relay_ui::Departed::of(*head, sync.device_names, peer_devices);
}

// First half of taking a hosted copy: it puts signer, relay, team, version and date into the
// question. `relay_copy_approved` is the second half.
void DesktopApp::relay_ask_use_copy(const std::string& id) {
  auto served = relay_served_copy(id);
  if (!served) return set_err("Tovrel cannot tell which copy the relay holds now. Sync again first. Nothing changed.");
  auto relay = relay_of(id);
  auto identity = relay ? recorded_identity(*relay) : std::nullopt;
  if (!identity) return set_err(kUnlockFirstNoChange);
  const auto entry = vaults.registry->find(id);
  req::UseRelayCopy request{id, entry ? entry->name : std::string(), served->signer, *identity, served->head.version,
                            ui::kit::day_month_year(served->head.signed_at)};
  // The request has already read what it needs from `served`, so it can be moved here. emplace
  // replaces an earlier question, so the last copy asked about is the one an approval is compared
  // with.
  sync.asked_copy.emplace(id, std::move(*served));
  prepare_owner(owner_check::OwnerRequest(std::move(request)), true);
}

// Asks one question for two outcomes: `replace` travels in the request, and after approval it
// decides between uploading this vault and merging the departed device's copy.
void DesktopApp::relay_ask_departed(const std::string& id, bool replace) {
  auto departed = relay_departed(id);
  if (!departed) return set_err(kCopyChanged);
  auto relay = relay_of(id);
  auto identity = relay ? recorded_identity(*relay) : std::nullopt;
  if (!identity) return set_err(kUnlockFirstNoChange);
  const auto entry = vaults.registry->find(id);
  req::UseDepartedCopy request{id, entry ? entry->name : std::string(), departed->who_in(), *identity,
                               departed->head.version, replace};
  sync.asked_departed.emplace(id, std::move(*departed));
  prepare_owner(owner_check::OwnerRequest(std::move(request)), true);
}

void DesktopApp::relay_copy_approved(const req::UseRelayCopy& request, auth::OwnerProof proof) {
  // The question is taken out before any check, so it serves one approval at most. After any
  // refusal below, the owner has to be asked again.
  auto asked = std::exchange(sync.asked_copy, std::nullopt);
  const auto epoch = owner.session.epoch();
  if (!epoch) return set_err(kUnlockFirstNoChange);
  // The action is rebuilt from the request, so the proof must match the same relay and team,
  // signer and version, and the epoch of the session open now. A lock and unlock during the check
  // is refused here.
  if (auto checked = proof.check(auth::act::TakeRelayCopy{request.relay, request.signer, request.version}, *epoch);
      !checked) {
    return set_err(proof_refusal(checked.error()));
  }
  // The relay may serve another copy by now: only the one the owner saw is taken.
  auto served = relay_served_copy(request.vault);
  if (!asked || asked->first != request.vault || !served || *served != asked->second) return set_err(kCopyChanged);
  if (relay_busy(request.vault, Job::UseCopy)) return;
  auto relay = sync_vault_unlocked(request.vault) ? relay_of(request.vault) : std::nullopt;
  if (!relay) return set_err(kUnlockFirstNoChange);
  // The task receives the head that was just compared, so it works on the copy the owner confirmed
  // and not on whatever is served when it runs.
  relay_spawn_job(request.vault, Job::UseCopy, *relay,
                  [relay = *relay, slot = owner.session.slot(), head = served->head] {
                    return relay_ui::use_copy_approved(relay, slot, head);
                  });
}

void DesktopApp::relay_departed_approved(const req::UseDepartedCopy& request, auth::OwnerProof proof) {
  auto asked = std::exchange(sync.asked_departed, std::nullopt);
  const auto epoch = owner.session.epoch();
  if (!epoch) return set_err(kUnlockFirstNoChange);
  // `replace` is part of the action, so an approval to merge cannot stand for an approval to
  // upload over the copy, or the reverse.
  const auth::act::DepartedDeviceCopy action{request.relay, request.device, request.version, request.replace};
  if (auto checked = proof.check(action, *epoch); !checked) return set_err(proof_refusal(checked.error()));
  auto departed = relay_departed(request.vault);
  if (!asked || asked->first != request.vault || !departed || *departed != asked->second) return set_err(kCopyChanged);
  // Either way the called method makes its own busy and unlock checks before it spawns its job.
  if (request.replace) return relay_replace(request.vault);
  relay_use_departed(request.vault, *departed);
}

// The question for a computer that is still joining. Relay and team come from the joined
// connection, not from a state file, and the vault id may still be empty. Without a head or a
// connection it returns without a message.
void DesktopApp::relay_ask_join_departed(relay_ui::Join& join) {
  if (!join.head || !join.joined) return;
  req::UseDepartedCopy request{join.vault.value_or(std::string()),
                               join.name,
                               join.signer,
                               fmt::format("{} {}", join.joined->url().origin, join.joined->team_id()),
                               join.head->version,
                               false,
                               true};
  // The shown head is remembered in the join itself, not in `sync.asked_departed`, and
  // `relay_join_copy_approved` compares it there.
  join.asked = join.head;
  prepare_owner(owner_check::OwnerRequest(std::move(request)), true);
}

void DesktopApp::relay_ask_without_history(relay_ui::Join& join) {
  if (!join.head || !join.joined) return;
  req::TakeWithoutHistory request{join.vault.value_or(std::string()),
                                  join.name,
                                  join.signer,
                                  fmt::format("{} {}", join.joined->url().origin, join.joined->team_id()),
                                  join.head->version,
                                  ui::kit::day_month_year(join.head->signed_at)};
  join.asked = join.head;
  prepare_owner(owner_check::OwnerRequest(std::move(request)), true);
}

// Serves both join questions; `phase` says which step the approval belongs to. A join that moved
// to another phase in the meantime is refused as a changed copy.
void DesktopApp::relay_join_copy_approved(const auth::OwnerAction& action, auth::OwnerProof proof,
                                          relay_ui::Phase phase) {
  auto& join = sync.joining.join;
  auto asked = join ? std::exchange(join->asked, std::nullopt) : std::nullopt;
  // A join can run with no vault session open, so the epoch then comes from the account's live
  // session. With neither there is nothing to check the proof against, and the step ends.
  std::optional<vault::Epoch> epoch = owner.session.epoch();
  if (!epoch && account) epoch = account->live.session->start_epoch();
  if (!epoch) return set_err("The step ended. Nothing changed.");
  if (auto checked = proof.check(action, *epoch); !checked) return set_err(proof_refusal(checked.error()));
  // Only the head that the question showed, and the owner approved, is taken.
  const auto* departed = action.get<auth::act::DepartedDeviceCopy>();
  const auto* history = action.get<auth::act::TakeCopyWithoutHistory>();
  // Both actions carry the approved version as `snapshot`. An approval for version 12 passes the
  // test below only if the join's head is still version 12.
  const std::uint64_t version = departed ? departed->snapshot : history ? history->snapshot : 0;
  // `join->head` is tested before the comparison with `asked`, because two empty optionals would
  // compare equal. An approval to replace is refused, since this path only downloads.
  if (!join || join->phase != phase || !join->head || asked != join->head || join->head->version != version ||
      (departed && departed->replace)) {
    return set_err(kCopyChanged);
  }
  relay_join_download(*join, phase);
}

void DesktopApp::relay_use_departed(const std::string& id, const relay_ui::Departed& approved) {
  if (relay_busy(id, Job::UseDeparted)) return;
  // The copy is read again and compared with the approved one before the job starts; the job then
  // gets this fresh value.
  auto departed = relay_departed(id);
  if (!departed || *departed != approved) return set_err(kCopyChanged);
  auto relay = sync_vault_unlocked(id) ? relay_of(id) : std::nullopt;
  if (!relay) return set_err(kUnlockFirstNoChange);
  // The lambda is mutable because it moves `departed` out of itself. The task is therefore good
  // for one run: a second would pass on a moved-from value.
  relay_spawn_job(id, Job::UseDeparted, *relay,
                  [relay = *relay, slot = owner.session.slot(), departed = std::move(*departed)]() mutable {
                    return relay_ui::use_departed(relay, slot, std::move(departed));
                  });
}

// Takes ownership of the typed passphrase. Both early returns clear it, so that a refused request
// does not leave it in memory until the object goes away.
void DesktopApp::relay_take_passphrase(const std::string& id, SecretText typed) {
  if (relay_busy(id, Job::TakePassphrase)) return typed.clear();
  auto relay = sync_vault_unlocked(id) ? relay_of(id) : std::nullopt;
  if (!relay) {
    typed.clear();
    return set_err(kUnlockFirstNoChange);
  }
  // The task's function is copyable; the passphrase itself is not.
  auto held = std::make_shared<SecretText>(std::move(typed));
  // Copies of the task share the one passphrase through `held`, and the first run moves it out.
  relay_spawn_job(id, Job::TakePassphrase, *relay, [relay = *relay, slot = owner.session.slot(), held] {
    return relay_ui::take_passphrase(relay, slot, std::move(*held));
  });
}

// Returns true when the reply was one of the four copy decisions and is fully dealt with here, and
// false for any other reply, which is left to the caller.
bool DesktopApp::relay_copies_apply(const std::string& id, Reply& reply) {
  if (auto* replaced = std::get_if<Reply::Replaced>(&reply.value)) {
    if (!replaced->result) {
      set_err(fmt::format("Tovrel did not replace the copy on the relay: {}.", replaced->result.error().text()));
      return true;
    }
    if (sync.notice && sync.notice->vault == id) sync.notice.reset();
    relay_synced_status(id);
    relay_close_sheet(id);
    set_ok("The relay has the vault of this computer now. Your other computers merge it at their next sync.");
    return true;
  }
  if (auto* departed = std::get_if<Reply::UsedDeparted>(&reply.value)) {
    relay_departed_applied(id, *departed);
    return true;
  }
  if (auto* taken = std::get_if<Reply::NewPassphrase>(&reply.value)) {
    relay_passphrase_applied(id, *taken);
    return true;
  }
  auto* used = std::get_if<Reply::UsedCopy>(&reply.value);
  if (!used) return false;
  if (!used->result) {
    const SyncError error = used->result.error();
    const bool passphrase = error.kind() == SyncErrorKind::NeedsPassphrase;
    // After these two errors the sheet closes, as the same choice cannot succeed with this copy as
    // it is. After other errors it stays open.
    if (passphrase || error.kind() == SyncErrorKind::Damaged) relay_close_sheet(id);
    if (auto relay = relay_of(id)) sync_take_result(id, tovrel::sync::VaultSync(*relay), used->result);
    // A passphrase that differs is told as a note, since the owner has a next step. A vault that
    // was locked in the meantime gets no message from here.
    if (passphrase) {
      set_note("The relay copy uses another passphrase than this vault. Type the passphrase of that copy to merge it.");
    } else if (error != SyncError::vault(vault::VaultErrorKind::Locked)) {
      set_err(fmt::format("Tovrel did not use the relay copy: {}.", error.text()));
    }
    return true;
  }
  if (sync.notice && sync.notice->vault == id) sync.notice.reset();
  sync_note_merge(id, used->result->merge);
  relay_synced_status(id);
  relay_close_sheet(id);
  set_ok("Tovrel merged the relay copy with this vault and uploaded the result. Relay sync goes on.");
  return true;
}

// Unlike the reply for a used copy, this closes the sheet before it looks at the result, so
// success and failure both end the question.
void DesktopApp::relay_departed_applied(const std::string& id, Reply::UsedDeparted& used) {
  relay_close_sheet(id);
  if (!used.result) {
    const SyncError error = used.result.error();
    if (auto relay = relay_of(id)) sync_take_result(id, tovrel::sync::VaultSync(*relay), used.result);
    if (error != SyncError::vault(vault::VaultErrorKind::Locked)) set_err(fmt::format("Nothing changed: {}.", error.text()));
    return;
  }
  if (sync.notice && sync.notice->vault == id) sync.notice.reset();
  sync_note_merge(id, used.result->merge);
  relay_synced_status(id);
  const std::string who = used.name ? fmt::format("\u201c{}\u201d", *used.name) : "the device that left the account";
  set_ok(fmt::format("Tovrel merged the copy that {} left with this vault and uploaded the result. Relay sync goes on.",
                     who));
}

// The reply has two levels: `result` tells whether the passphrase was taken, and `rounds` inside
// it whether the sync after that finished. When the first fails, the sheet stays open and the
// owner can type again.
void DesktopApp::relay_passphrase_applied(const std::string& id, Reply::NewPassphrase& taken) {
  if (!taken.result) {
    const SyncError error = taken.result.error();
    if (error.kind() == SyncErrorKind::OtherVault) return set_err("The relay copy holds another vault. Nothing changed.");
    if (error == SyncError::vault(vault::VaultErrorKind::WrongKeyOrCorrupt)) {
      return set_err("This passphrase does not open the copy on the relay. Nothing changed.");
    }
    return set_err(fmt::format("Nothing changed: {}.", error.text()));
  }
  // A re-keyed vault unlocks with the new passphrase from now on.
  if (!taken.result->kept) flows.refresh_unlock_setting(owner.session.path(), wake());
  relay_close_sheet(id);
  const auto entry = vaults.registry->find(id);
  const std::string name = entry ? entry->name : std::string();
  const std::string head =
      taken.result->kept ? fmt::format("Tovrel merged the relay copy into \u201c{}\u201d, which keeps the passphrase of this computer.", name)
                  : fmt::format("\u201c{}\u201d uses the new passphrase.", name);
  // The passphrase step has succeeded by now, so a failed sync does not take it back: the note
  // still opens with what was done, and the vault's status shows the sync error.
  auto& rounds = taken.result->rounds;
  if (!rounds) {
    sync.worker.reset();
    sync_set_status(id, UiStatus::from_error(rounds.error()));
    set_note(fmt::format("{} The sync after it did not finish: {}. Tovrel tries again.", head, rounds.error().text()));
    return;
  }
  sync_note_merge(id, rounds->merge);
  relay_synced_status(id);
  set_ok(fmt::format("{} It is in sync.", head));
}

}  // namespace tovrel::desktop
