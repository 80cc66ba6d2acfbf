// The loop of "tovrel-feed-actions": it long-polls the relay for the actions that the
// owner's iPhone sent on this computer's feed, tests each one against this vault (the sending
// device, its signature, the owner gate, the exception as it stands), applies it, publishes
// a fresh feed and answers the phone with a sealed settle body. The relay's word counts for
// nothing: a refused action is logged as "An action from {} did not count: {}.".
#include <fmt/format.h>

#include <algorithm>

#include "broker/approval_queue/remote_checks.hpp"
#include "common/json.hpp"
#include "common/json_bounded.hpp"
#include "questions/feed_action.hpp"
#include "desktop/questions_worker/action_check.hpp"
#include "desktop/questions_worker/backoff.hpp"
#include "desktop/questions_worker/feed_publishing.hpp"
#include "desktop/questions_worker/loops.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {
namespace {

using broker::approvals::owner_auth::OwnerAuthError;
using broker::approvals::owner_auth::OwnerCheck;
using broker::approvals::owner_auth::OwnerProof;
using client::FeedActionRecord;
using vault::questions::QuestionKey;
using namespace std::chrono_literals;

// Actions taken in one step, whatever their result.
constexpr std::size_t kActionsPerStep = 20;
// An action id is remembered this long, so a repeat within it is passed without a settle.
constexpr auto kHandledMemory = 600s;
// The unreadable-actions entry is written at most once in this time.
constexpr auto kUnreadableQuiet = 600s;
// The length limit handed to the cleaning of a settle reason.
constexpr std::size_t kMaxSettleReason = 200;
constexpr std::string_view kUnreadableText = "Actions through the relay could not be read. They did not count.";
// Stands in for the sender's name in the log when the body does not open or names no known device.
constexpr std::string_view kSomeDevice = "a device of this vault";

// Handled: a verdict was reached, and the backoff is reset. Passed: the cursor moves on, but the
// action does not count as progress. Retry: this computer could not judge yet, so the cursor stays
// and the same action is taken again.
enum class Result { Handled, Passed, Retry };

// Seals the verdict for the phone and sends it. Nothing is reported back, so a settle that fails
// does not hold up the cursor.
void settle_action(const Active& binding, const FeedActionRecord& record, const QuestionKey* key,
                   std::string_view outcome, std::string_view reason, std::optional<std::uint64_t> feed_seq) {
  // Without the vault's question key nothing can be sealed, so the phone gets no settle.
  if (key == nullptr) return;
  feed::SettleBody body;
  body.action_id = record.action_id;
  body.outcome = std::string(outcome);
  body.reason = vault::usage::clean(reason, kMaxSettleReason);
  body.feed_seq = feed_seq;
  body.at = unix_now();
  const auto plain = body.to_plaintext();
  if (!plain) return;
  const std::string key_id = key->key_id();
  // The label binds the settle to its team, action, key and outcome. The outcome sent beside the
  // sealed body must be the same word, or the body will not open under the label built from it.
  const std::string label =
      envelope::join_label({"tovrel-feed-v1", "settle", binding.team_id, record.action_id, key_id, outcome});
  const auto sealed = envelope::Sealed::make(key->bytes(), label, plain->bytes());
  if (!sealed) return;
  const auto relay = binding.client();
  // One more try after a transient failure; the phone sees the action unanswered otherwise.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto sent = relay.settle_feed_action(record.action_id, outcome, *sealed);
    // Ends on success or on an error that a repeat would not cure.
    if (sent || !transient(sent.error())) return;
  }
}

// What the steps of one action share. It holds references, so it must not outlive the
// handle_action call that makes it.
struct Handling {
  Shared& shared;
  const Active& binding;
  const FeedActionRecord& record;
  std::optional<QuestionKey> key;

  // Points into this object's own key, so the pointer is good only while the Handling lives and
  // its key is left alone.
  const QuestionKey* key_ptr() const { return key ? &*key : nullptr; }

  // Logs the refusal, settles it and gives Handled, which moves the cursor past the action. The
  // agent is absent as long as the target has not been found.
  Result refuse(std::string_view sender, const std::optional<ActivityAgent>& agent, std::string_view outcome,
                std::string_view reason) {
    feed_activity(shared, binding, agent, fmt::format("An action from {} did not count: {}.", sender, reason));
    settle_action(binding, record, key_ptr(), outcome, reason, std::nullopt);
    return Result::Handled;
  }

  // The sender's name as the vault knows it, from the "by" of a body that opens.
  std::string sender_of(std::uint64_t own_id, std::span<const vault::TrustedDevice> devices) const {
    if (!key) return std::string(kSomeDevice);
    // The ids in the label must match those the phone sealed with; a record whose ids were changed
    // does not open, and the sender stays unnamed. The name found here goes into the log text and
    // decides nothing.
    const auto plain = record.sealed().open(
        key->bytes(), feed::action_aad(binding.team_id, record.action_id, record.key_id, record.from_device_id, own_id));
    if (!plain) return std::string(kSomeDevice);
    const auto doc = json::parse_or_discarded(plain->view());
    if (!doc.is_object() || !doc.contains("by") || !doc["by"].is_string()) return std::string(kSomeDevice);
    const auto by = doc["by"].get<std::string>();
    const auto it = std::ranges::find_if(devices, [&](const auto& d) { return d.uuid == by; });
    return it == devices.end() ? std::string(kSomeDevice) : it->name;
  }
};

// True the first time an id is seen. Old entries are erased before the insert, so an id stored at
// 0 s is a repeat at 599 s and new again at 600 s. A repeat does not renew the stored time.
bool remember(Shared& shared, const std::string& action_id) {
  std::lock_guard lock(shared.feed_mutex);
  const auto now = BootClock::now();
  std::erase_if(shared.feed.handled_actions, [&](const auto& entry) { return now - entry.second >= kHandledMemory; });
  return shared.feed.handled_actions.try_emplace(action_id, now).second;
}

// Turns a failed signature check into the words for the phone and the log; kinds not named here
// read as a bad signature.
std::string_view signature_reason(const OwnerAuthError& error) {
  using Kind = OwnerAuthError::Kind;
  if (error.kind == Kind::Locked || error.kind == Kind::SessionChanged) return feed::kLockedDuringCheck;
  if (error.kind == Kind::DeviceStale) return feed::kTooOld;
  return feed::kBadSignature;
}

// Takes one action from relay record to verdict. The vault's mutex is released between the steps,
// so after each new lock the vault is looked up again, and a vault that is gone gives Retry.
Result handle_action(Shared& shared, const Active& binding, const FeedActionRecord& record) {
  // The id is stored before any test runs. A Retry must therefore be followed by its removal,
  // which actions_step does.
  if (!remember(shared, record.action_id)) return Result::Passed;
  const auto own_id = binding.member->device_id();
  if (!own_id) return Result::Retry;

  Handling h{shared, binding, record, std::nullopt};
  std::vector<vault::TrustedDevice> devices;
  {
    std::lock_guard lock(shared.vault->mutex);
    vault::Vault* open = Shared::vault_of(*shared.vault, binding);
    if (open == nullptr) return Result::Retry;
    // A missing key is no reason to stop: open_action is given a null key and decides, and
    // settle_action then stays silent.
    if (auto key = open->question_key(); key && *key) h.key = std::move(**key);
    auto read = open->trusted_devices();
    if (!read) return Result::Retry;
    devices = std::move(*read);
  }

  const feed::FeedIdentity identity{binding.team_id, binding.device, *own_id};
  auto opened = feed::open_action(record, identity, h.key_ptr(), devices, unix_now());
  if (const auto* refusal = std::get_if<feed::ActionRefusal>(&opened)) {
    // Unreadable actions could fill the log, so their entry is limited in time. Passed instead of
    // Handled keeps them from resetting the backoff.
    if (refusal->reason == feed::kUnreadable) {
      bool log = false;
      {
        std::lock_guard lock(shared.feed_mutex);
        const auto now = BootClock::now();
        // The time is set under the same lock that tests it. After an entry at 0 s, one at 599 s
        // is silent and one at 600 s is written.
        if (!shared.feed.unreadable_at || now - *shared.feed.unreadable_at >= kUnreadableQuiet) {
          shared.feed.unreadable_at = now;
          log = true;
        }
      }
      if (log) feed_activity(shared, binding, std::nullopt, kUnreadableText);
      settle_action(binding, record, h.key_ptr(), feed::kRefused, feed::kUnreadable, std::nullopt);
      return Result::Passed;
    }
    return h.refuse(h.sender_of(*own_id, devices), std::nullopt, feed::kRefused, refusal->reason);
  }
  const auto& accepted = std::get<feed::AcceptedAction>(opened);
  const auto& action = accepted.action;
  const std::string& sender = accepted.device.name;

  std::optional<feed::Target> target;
  {
    std::lock_guard lock(shared.vault->mutex);
    vault::Vault* open = Shared::vault_of(*shared.vault, binding);
    if (open == nullptr) return Result::Retry;
    if (auto found = feed::find_target(*open, action); found && *found) target = std::move(**found);
  }
  // A lookup that failed and a target that is not there end alike, as stale.
  if (!target) return h.refuse(sender, std::nullopt, feed::kStale, feed::kNotOnThisMac);
  const ActivityAgent agent{target->agent_id, target->agent_name};

  // The signature is tested before the names are compared, so a bad signature is refused as such
  // whatever the names say.
  if (auto verified = broker::approvals::owner_auth::verify_remote_action(accepted.device, action, accepted.signature,
                                                                          unix_now());
      !verified) {
    return h.refuse(sender, agent, feed::kRefused, signature_reason(verified.error()));
  }
  // Names may be left out just for the Only kind; for the others the sender is told to update the
  // phone.
  if (!action.names && action.kind != feed::ExceptionKind::Only) {
    return h.refuse(sender, agent, feed::kRefused, feed::update_phone_reason(sender));
  }
  bool names_ok = false;
  {
    std::lock_guard lock(shared.vault->mutex);
    vault::Vault* open = Shared::vault_of(*shared.vault, binding);
    if (open == nullptr) return Result::Retry;
    // Compares the names in the action with the vault as it stands now, since it may have changed
    // after the target was found.
    names_ok = feed::names_hold(*open, action, target->agent_id, static_cast<std::uint64_t>(target->item_id),
                                binding.device.uuid);
  }
  if (!names_ok) return h.refuse(sender, agent, feed::kStale, feed::kNamesDiffer);

  const broker::approvals::owner_auth::OwnerAction owner_action = broker::approvals::owner_auth::act::RemoveException{
      target->agent_id, static_cast<std::uint64_t>(target->item_id), static_cast<std::uint8_t>(action.kind)};
  std::optional<OwnerProof> proof;
  // An Only action needs no owner proof. Its proof stays empty, and the proof test before the
  // removal is skipped.
  if (action.kind != feed::ExceptionKind::Only) {
    auto checked =
        shared.gate->authorize_with(owner_action, OwnerCheck{OwnerCheck::FeedRemoval{accepted.signature, action}}, nullptr);
    if (!checked) {
      using Kind = OwnerAuthError::Kind;
      const auto kind = checked.error().kind;
      // A vault that locked or changed session says nothing about the action itself, so it is
      // tried again instead of refused.
      if (kind == Kind::Locked || kind == Kind::SessionChanged) return Result::Retry;
      return h.refuse(sender, agent, feed::kRefused, kind == Kind::DeviceStale ? feed::kTooOld : feed::kBadSignature);
    }
    proof = std::move(*checked);
  }

  std::uint64_t landed_seq = 0;
  {
    std::lock_guard lock(shared.feed_mutex);
    // Read before the vault's mutex is taken, so the two mutexes are not held together here. 0
    // stands for no landed feed.
    landed_seq = shared.feed.landed_seq.value_or(0);
  }
  std::optional<feed::Refusal> refused;
  {
    // Held from the proof's test through the delete and its records: the row tested is the row removed.
    std::lock_guard lock(shared.vault->mutex);
    vault::Vault* open = Shared::vault_of(*shared.vault, binding);
    if (open == nullptr) return Result::Retry;
    // The vault was unlocked since the proof was made. If the proof no longer fits the current
    // epoch, the action starts over and gets a new one.
    if (proof && !proof->check(owner_action, open->epoch())) return Result::Retry;
    refused = feed::remove_checked(*open, action, *target, landed_seq, binding.device.uuid, sender);
  }
  if (refused) return h.refuse(sender, agent, refused->outcome, refused->reason);
  // Published after the vault's mutex is released and before the settle, because the settle
  // carries the sequence number this gives.
  const auto seq = publish_after_spacing(shared, binding);
  settle_action(binding, record, h.key_ptr(), feed::kApplied, "", seq);
  shared.changed();
  return Result::Handled;
}

// One round: wait until the feed is up, poll once, take the new actions in order. The feed's mutex
// is held for short reads and writes, not across the poll or the handling.
void actions_step(Shared& shared) {
  const auto binding = feed_session(shared);
  if (!binding) {
    (void)shared.sleep(1s);
    return;
  }
  bool ready = false;
  std::uint64_t cursor = 0;
  {
    std::lock_guard lock(shared.feed_mutex);
    // Actions are taken only while a feed has landed and is not being withdrawn.
    ready = shared.feed.landed && !shared.feed.withdraw;
    cursor = shared.feed.actions_cursor;
  }
  if (!ready) {
    (void)shared.sleep(500ms);
    return;
  }
  auto cancel = Cancel::make();
  {
    std::lock_guard lock(shared.feed_poll_cancel_mutex);
    // Shared before the poll starts, so that another thread can close it while this one is
    // blocked.
    shared.feed_poll_cancel = cancel;
  }
  const auto start = BootClock::now();
  // Closing the handle (a stop, the feed turned off, the end of the binding) cuts this poll only.
  auto list = client::QuestionsClient(binding->member->cut_by(cancel)).feed_actions_with(cursor, client::kMaxWait,
                                                                                         nullptr);
  {
    std::lock_guard lock(shared.feed_poll_cancel_mutex);
    // Clears the handle only if it is still this round's; one that was put there since must stay
    // reachable.
    if (shared.feed_poll_cancel == cancel) shared.feed_poll_cancel.reset();
  }
  if (!list) {
    const auto& error = list.error();
    const auto* relay = error.relay();
    // A 404 with the code "relay_error" does not count as a relay without this feature and falls
    // through to the tests below.
    if (relay && relay->status == 404 && relay->code != "relay_error") return feed_unsupported(shared, *binding);
    if (error.path_ended()) return feed_error(shared, *binding, error);
    // A poll that was cut on purpose returns without a pause, so the loop sees a stop at once.
    if (std::holds_alternative<client::QuestionsError::Closed>(error.value) || cancel->closed()) return;
    if (!shared.stopping.load()) (void)shared.sleep(2s);
    return;
  }
  if (list->seq < cursor) {  // the relay's numbering began again
    std::lock_guard lock(shared.feed_mutex);
    // With a cursor of 40 and a relay now at 3, new actions would be skipped until 41. Nothing
    // from this answer is taken; the next poll asks again from 0, and ids still remembered are
    // passed.
    shared.feed.actions_cursor = 0;
    return;
  }
  auto actions = std::move(list->actions);
  // The cursor moves with each record, so the order matters: if 7 were taken before 5 and 5 ended
  // in Retry, the cursor would stand at 7 and 5 would be lost.
  std::ranges::stable_sort(actions, {}, &FeedActionRecord::seq);
  if (actions.empty()) {
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(BootClock::now() - start);
    // An empty answer after nearly the full wait, up to 2 s short, is a normal quiet poll. One
    // that comes sooner must pause, or the loop would spin on the relay.
    if (took.count() + 2 >= client::kMaxWait.count()) {
      std::lock_guard lock(shared.feed_mutex);
      shared.feed.backoff.reset();
    } else {
      shared.wait_early();
    }
    return;
  }
  std::size_t taken = 0;
  bool handled_any = false;
  for (const auto& record : actions) {
    if (record.seq <= cursor) continue;
    // Stops at the 21st new record. The cursor then stands at the 20th, so the next poll brings
    // the rest.
    if (taken++ == kActionsPerStep) break;
    const auto result = handle_action(shared, *binding, record);
    if (result == Result::Retry) {
      {
        std::lock_guard lock(shared.feed_mutex);
        // Without this the next try would find the id remembered and pass it, and the action would
        // be lost without a verdict.
        shared.feed.handled_actions.erase(record.action_id);
      }
      (void)shared.sleep(500ms);
      return;
    }
    handled_any = handled_any || result == Result::Handled;
    // Released at the end of each turn of the loop, before handle_action locks the same mutex for
    // the next record.
    std::lock_guard lock(shared.feed_mutex);
    shared.feed.actions_cursor = std::max(shared.feed.actions_cursor, record.seq);
  }
  if (handled_any) {
    std::lock_guard lock(shared.feed_mutex);
    shared.feed.backoff.reset();
  } else {
    // A batch of nothing but passed records slows the loop, so repeats and unreadable actions
    // cannot keep it busy.
    shared.wait_early();
  }
}

}  // namespace

// Holds its own share of the state, so the state lives as long as this loop. A stop is noticed
// between rounds, and closing the poll's handle ends a waiting round early.
void feed_actions(std::shared_ptr<Shared> shared) {
  while (!shared->stopping.load()) actions_step(*shared);
}

}  // namespace tovrel::questions::worker
