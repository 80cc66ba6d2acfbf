// The loop of "tovrel-access-requests": it publishes the open scoped access requests of the
// bound vault as sealed, signed cards to the owner's other devices, lets the vault verify
// and commit the answers that come back, and settles each question with a sealed receipt.
// At most one card holds the access slot, and waiting agent runs go first.
#include <map>

#include "broker/access_once/answers.hpp"
#include "desktop/questions_worker/access_steps.hpp"
#include "desktop/questions_worker/backoff.hpp"
#include "desktop/questions_worker/loops.hpp"
#include "vault/access/access_once.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::access_worker {
namespace {

using vault::access_once::AccessRecord;
using worker::Active;
using worker::Shared;
using namespace std::chrono_literals;

constexpr auto kPassPause = 250ms;
constexpr std::string_view kAnswerOperation = "answer access request";
// Clears the stored card of a request that is no longer open, so the slot is free again.
constexpr std::string_view kReleaseEnvelope =
    "UPDATE access_request_v1 SET envelope = NULL WHERE id = ?1 "
    "AND NOT EXISTS (SELECT 1 FROM access_request WHERE id = ?1 AND state = 'open')";

using Attempts = std::map<std::string, Attempt>;

// Signs with the member's device key, as the relay knows this computer.
class MemberSigner final : public answer::AnswerSigner {
 public:
  // Keeps a reference to the binding, so a signer must not outlive it; the callers below create
  // one only for the length of a single sealing call.
  explicit MemberSigner(const Active& binding) : binding_(binding) {}
  tovrel::Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const override {
    auto signature = binding_.member->device_key().sign(message);
    if (!signature) return fail("signing_failed", "The device key could not sign the card.");
    return std::move(*signature);
  }

 private:
  const Active& binding_;
};

// Sets the text shown for a request, or removes it when none is given. Observers are notified only
// if something really changed, which matters because the loop may set the same text on every pass,
// and only after view_mutex is released.
void set_text(Shared& shared, std::uint64_t id, std::optional<std::string_view> text) {
  bool changed = false;
  {
    std::lock_guard lock(shared.view_mutex);
    auto& runs = shared.view.access_runs;
    const auto it = runs.find(id);
    if (!text) {
      changed = it != runs.end();
      if (changed) runs.erase(it);
    } else if (it == runs.end() || it->second != *text) {
      runs[id] = std::string(*text);
      changed = true;
    }
  }
  if (changed) shared.changed();
}

void clear_texts(Shared& shared) {
  bool changed = false;
  {
    std::lock_guard lock(shared.view_mutex);
    changed = !shared.view.access_runs.empty();
    shared.view.access_runs.clear();
  }
  if (changed) shared.changed();
}

std::optional<std::uint64_t> decimal(std::string_view text) { return envelope::parse_decimal(text); }

// Makes the attempt for a record without one; none leaves the record for this pass.
std::optional<Attempt> first_attempt(Shared& shared, const Active& binding, const AccessRecord& record,
                                     const Attempts& attempts, const QuestionKey& key, std::uint64_t unix_now) {
  // Too little time left counts as not publishable: at 1000, a card that expires at 1010 is left
  // alone and one that expires at 1011 still goes.
  if (record.state != "open" || record.card.expires_at < unix_now + kLeastLife) return std::nullopt;
  if (!shared.queue->pending().empty()) return std::nullopt;  // execution questions go first
  for (const auto& [qid, attempt] : attempts) {
    // The slot stays taken by an attempt that is posted, still retrying or waiting to be settled.
    // It is freed when settle clears the stored card or when run drops the attempt at expiry.
    if (attempt.holds_slot) {
      set_text(shared, record.id, kSlotTaken);
      return std::nullopt;
    }
  }
  std::optional<Sealed> card;
  // A stored envelope is used as it is. Sealing again could give different bytes for a question
  // the relay may already hold.
  if (record.envelope) {
    card = read_envelope(*record.envelope);
  } else {
    card = seal_card(record.card, MemberSigner(binding), key);
  }
  if (!card) {
    set_text(shared, record.id, kNotSent);
    return std::nullopt;
  }
  // The envelope is stored before the first post, so a restart between the two finds the same
  // card. If the vault is gone or does not keep it, nothing is sent.
  bool kept = false;
  {
    std::lock_guard lock(shared.vault->mutex);
    if (vault::Vault* open = Shared::vault_of(*shared.vault, binding)) {
      kept = open->keep_access_envelope(record.id, envelope_bytes(*card)).has_value();
    }
  }
  if (!kept) {
    set_text(shared, record.id, kSlotKept);
    return std::nullopt;
  }
  Attempt attempt;
  attempt.card = std::move(*card);
  // Due at once, so handle_record goes on to post it in the same pass.
  attempt.next_try = BootClock::now();
  attempt.expires_at = record.card.expires_at;
  attempt.holds_slot = true;
  return attempt;
}

// False when the record is done for this pass.
bool publish(Shared& shared, const Active& binding, const AccessRecord& record, Attempt& attempt,
             std::uint64_t unix_now) {
  // True here means that the later steps may run, not that the card was posted; read_answers and
  // settle test posted themselves. An attempt that is already posted takes this way on every pass.
  if (attempt.posted || record.state != "open" || attempt.expires_at < unix_now + kLeastLife) return true;
  const auto posted = binding.client().post_question(record.card.qid, kMember, attempt.expires_at, attempt.card);
  // Counted before the pause is worked out, since publication_pause expects the failed try to be
  // included.
  ++attempt.posts;
  const auto* relay = posted ? nullptr : posted.error().relay();
  if (posted || (relay && relay->status == 409 && relay->code != "relay_error")) {
    attempt.posted = true;  // a 409 after a restart: the relay holds this question already
    set_text(shared, record.id, std::nullopt);
    return true;
  }
  set_text(shared, record.id, publication_failed(posted.error()));
  attempt.next_try = BootClock::now() + publication_pause(posted.error(), attempt.posts);
  return false;
}

void read_answers(Shared& shared, const Active& binding, const AccessRecord& record, Attempt& attempt,
                  const QuestionKey& key, std::uint64_t unix_now) {
  // Answers are read until the expiry itself, without the margin that publishing needs.
  if (!attempt.posted || record.state != "open" || attempt.expires_at <= unix_now) return;
  // Asks only for answers after the last one seen and does not wait for new ones. The vault mutex
  // is not held during this call, so other users of the vault are not kept waiting by the network.
  const auto list = binding.client().answers_with(record.card.qid, attempt.answers_after, 0s, nullptr);
  if (!list) return;
  for (const auto& answer : list->answers) {
    // Moved forward before the answer is opened, so one that cannot be opened or is refused is not
    // fetched and logged again on the next pass.
    attempt.answers_after = std::max(attempt.answers_after, answer.id);
    const auto opened = open_answer(record.card, key, answer);
    if (!opened) continue;
    std::lock_guard lock(shared.vault->mutex);
    vault::Vault* open = Shared::vault_of(*shared.vault, binding);
    if (open == nullptr) return;
    // Verify and commit under one hold, so the verified request is the committed one.
    auto verified = broker::access_once::RemoteAccessAnswer::verify(*open, record.id, *opened, answer.device_id);
    // The first committed answer ends the reading. The record in hand is a snapshot that still
    // says open, so further answers in the list are not tried against it.
    if (verified && verified->commit(*open)) {
      shared.changed();
      return;
    }
    // An answer that opened but was not verified or committed leaves a Deny entry in the activity
    // log. Ids that are not decimal are simply left out of it, while the agent's name is kept.
    vault::agents::NewActivity entry;
    if (const auto agent = decimal(record.card.agent.id)) entry.agent_id = static_cast<std::int64_t>(*agent);
    if (const auto item = decimal(record.card.item.local_id)) entry.item_id = static_cast<std::int64_t>(*item);
    entry.agent_name = record.card.agent.name;
    entry.operation = std::string(kAnswerOperation);
    entry.decision = vault::agents::ActivityDecision::Deny;
    entry.reason = std::string(kAnswerRefused);
    (void)open->record_activity_for_items(entry, {});
  }
}

void settle(Shared& shared, const Active& binding, const AccessRecord& record, Attempt& attempt,
            const QuestionKey& key, std::uint64_t unix_now) {
  if (!attempt.posted || attempt.settled || attempt.expires_at <= unix_now) return;
  std::optional<access_request::Receipt> receipt;
  {
    std::lock_guard lock(shared.vault->mutex);
    vault::Vault* open = Shared::vault_of(*shared.vault, binding);
    if (open == nullptr) return;
    // Read afresh rather than taken from the record, because read_answers may have committed an
    // answer a moment ago; its receipt can then go out in the same pass.
    if (auto fresh = open->query_scoped_access(record.id); fresh && !fresh->empty()) receipt = fresh->front().receipt;
  }
  if (!receipt) return;
  // Sealed once and kept in the attempt, so a retry after a transient failure sends the same body.
  if (!attempt.settle) attempt.settle = seal_receipt(record.card, *receipt, MemberSigner(binding), key);
  if (!attempt.settle) return;
  const auto sent = binding.client().settle(record.card.qid, *attempt.settle);
  if (!sent) {
    // A lasting refusal stops the retries but does not clear the stored card, so holds_slot stays
    // set until the attempt expires. A transient failure leaves settled false and is tried again
    // when the attempt is next due.
    if (!worker::transient(sent.error())) attempt.settled = true;  // refused for good
    return;
  }
  attempt.settled = true;
  std::lock_guard lock(shared.vault->mutex);
  vault::Vault* open = Shared::vault_of(*shared.vault, binding);
  if (open == nullptr) return;
  auto conn = open->connection();
  if (!conn) return;
  auto update = (*conn)->prepare(kReleaseEnvelope);
  if (!update) return;
  update->bind(1, static_cast<std::int64_t>(record.id));
  // The slot is given up in memory only after the statement ran. Otherwise another card could be
  // started while the stored envelope is still there.
  if (update->run()) attempt.holds_slot = false;
}

// Takes one record through its steps in a fixed order: publish, read answers, settle. The vault
// mutex is taken only for short reads and writes inside the steps, never across a relay call made
// here.
void handle_record(Shared& shared, const Active& binding, const Publisher& me, const AccessRecord& record,
                   Attempts& attempts) {
  if (!names_publisher(record.card, me)) return;
  std::optional<QuestionKey> key;
  {
    std::lock_guard lock(shared.vault->mutex);
    vault::Vault* open = Shared::vault_of(*shared.vault, binding);
    if (open == nullptr) return;
    if (auto read = open->question_key(); read && *read) key = std::move(**read);
  }
  if (!key || key->key_id() != record.card.key_id) return;  // a rotated key: the card cannot be read
  const std::uint64_t unix_now = worker::unix_now();
  auto it = attempts.find(record.card.qid);
  if (it == attempts.end()) {
    auto made = first_attempt(shared, binding, record, attempts, *key, unix_now);
    if (!made) return;
    it = attempts.emplace(record.card.qid, std::move(*made)).first;
  }
  Attempt& attempt = it->second;
  if (attempt.next_try > BootClock::now()) return;
  // After a failed post the pause set by publish must stand, so this returns before the usual
  // spacing would overwrite it.
  if (!publish(shared, binding, record, attempt, unix_now)) return;
  read_answers(shared, binding, record, attempt, *key, unix_now);
  settle(shared, binding, record, attempt, *key, unix_now);
  attempt.next_try = BootClock::now() + shared.settings.access_spacing;
}

}  // namespace

// Holding the shared pointer by value keeps the shared state alive for as long as the loop runs.
// Attempts live only in this function; what must survive a restart is the envelope in the vault.
void run(std::shared_ptr<Shared> owner) {
  Shared& shared = *owner;
  Attempts attempts;
  std::optional<vault::Epoch> epoch;
  while (!shared.stopping.load()) {
    const auto binding = shared.binding();
    if (!binding) {
      attempts.clear();
      clear_texts(shared);
      (void)shared.sleep(kPassPause);
      continue;
    }
    // Attempts and texts belong to one vault, so they are dropped when the binding moves to
    // another, before any of its records are handled.
    if (epoch != binding->vault_id) {
      attempts.clear();
      clear_texts(shared);
      epoch = binding->vault_id;
    }
    const std::uint64_t unix_now = worker::unix_now();
    // Expired attempts go before the records are handled, which lets a new card take the slot in
    // this same pass.
    std::erase_if(attempts, [&](const auto& entry) { return entry.second.expires_at <= unix_now; });

    std::vector<AccessRecord> records;
    Publisher me{"", binding->team_id, binding->device.uuid, binding->member->device_id().value_or(0)};
    {
      // The lock can be released early, so the thread does not sleep with the vault held. The
      // records are moved out under it and handled after the scope ends, since handle_record locks
      // the mutex itself.
      std::unique_lock lock(shared.vault->mutex);
      vault::Vault* open = Shared::vault_of(*shared.vault, *binding);
      if (open == nullptr) {
        attempts.clear();
        lock.unlock();
        (void)shared.sleep(kPassPause);
        continue;
      }
      (void)open->expire_scoped_access_requests();
      if (auto all = open->query_scoped_access(std::nullopt)) records = std::move(*all);
      // Cards name the vault by its sync id, which stays across unlocks.
      if (auto identity = open->sync_identity()) me.vault_id = identity->vault_id;
    }
    for (const auto& record : records) handle_record(shared, *binding, me, record, attempts);
    (void)shared.sleep(kPassPause);
  }
}

}  // namespace tovrel::questions::access_worker
