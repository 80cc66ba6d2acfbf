// The loop of "tovrel-connect-cards": it offers the connect requests that wait on this computer's
// node to the owner's iPhone as sealed connect cards, one at a time, reads the signed
// answers, hands an answer that counts to the desktop app's callback, and settles each
// card on the relay when its request ends.
#include <fmt/format.h>

#include <algorithm>

#include "desktop/questions_worker/backoff.hpp"
#include "desktop/questions_worker/connect_lane.hpp"
#include "desktop/questions_worker/loops.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::connect {
namespace {

using worker::Active;
using worker::Shared;
using namespace std::chrono_literals;

// The rest between two passes, and so about the longest a new or ended request waits for an idle
// loop to notice it.
constexpr auto kPassPause = 250ms;
constexpr std::string_view kConnectOperation = "connect through the relay";

using Attempts = std::map<std::string, Attempt>;
using Texts = std::map<std::string, std::string>;

// These two texts describe a passing state, so new_cards tries the request again on the next pass.
// Any other text is final for that request.
bool waiting_text(const std::string& text) { return text == kAnotherOnPhone || text == kNoKey; }

std::string_view device_kind_word(vault::trusted_device::TrustedDeviceKind kind) {
  return vault::trusted_device::kind_text(kind);
}

// Seals the outcome with the question key of the attempt and sends it to the relay. The label ties
// the sealed body to the team, the question id and the key. A failure at any step is ignored.
void settle_connect(const Active& binding, const Attempt& attempt, std::string_view outcome,
                    const std::optional<Answerer>& by) {
  // A card that was never posted has nothing on the relay to settle.
  if (!attempt.posted || !attempt.key) return;
  const auto plain = settle_body(attempt.qid, outcome, by, worker::unix_now()).to_plaintext();
  if (!plain) return;
  const auto label = envelope::settle_aad(binding.team_id, attempt.qid, attempt.key->key_id());
  const auto sealed = envelope::Sealed::make(attempt.key->bytes(), label, plain->bytes());
  if (!sealed) return;
  (void)binding.client().settle(attempt.qid, *sealed);  // once; the relay expires it otherwise
}

Answerer this_mac(const Active& binding, bool allowed) {
  return Answerer{binding.device.uuid, binding.device.name, "mac",
                  std::string(allowed ? envelope::kAllowConnect : std::string_view("deny"))};
}

// A copy lets the pass make its relay calls without holding the lane's mutex. Requests may be
// added or ended meanwhile; the next pass sees them.
std::map<std::string, Wanted> lane_copy(Shared& shared) {
  std::lock_guard lock(shared.connect_mutex);
  return shared.connect.wanted;
}

void forget_request(Shared& shared, const std::string& id) {
  std::lock_guard lock(shared.connect_mutex);
  shared.connect.wanted.erase(id);
}

// Closes every request that was ended on this computer or has expired, then removes it from the
// lane. It runs before new_cards, so a closed card makes room for the next request in the same
// pass.
void end_requests(Shared& shared, const Active& binding, const std::map<std::string, Wanted>& lane,
                  Attempts& attempts, Texts& texts, std::uint64_t unix_now) {
  for (const auto& [id, wanted] : lane) {
    std::optional<ConnectEnd> end = wanted.end;
    // An end that was already recorded wins over expiry, even when the time has also run out.
    if (!end && wanted.card.expires_at <= unix_now) end = kExpired;
    if (!end) continue;
    // Extracting takes the attempt out of the map, so it is settled at most once.
    if (auto node = attempts.extract(id)) {
      const Attempt& attempt = node.mapped();
      std::optional<Answerer> by;
      // Only an allow or a denial made on this computer names an answerer.
      if (*end == kAllowedHere || *end == kDeniedHere) by = this_mac(binding, *end == kAllowedHere);
      settle_connect(binding, attempt, outcome_of(*end, attempt.callback_failed), by);
    }
    texts.erase(id);
    forget_request(shared, id);
  }
  std::lock_guard lock(shared.connect_mutex);
  // Compares with the live lane instead of the copy, and drops attempts whose request is gone from
  // it.
  std::erase_if(attempts, [&](const auto& entry) { return !shared.connect.wanted.contains(entry.first); });
}

// Prepares a sealed card for at most one request per pass. A request is skipped when it has ended,
// already has an attempt, or carries a final text. Nothing is sent here; publish_cards posts the
// attempt.
void new_cards(Shared& shared, const Active& binding, const std::map<std::string, Wanted>& lane, Attempts& attempts,
               Texts& texts, std::uint64_t unix_now) {
  for (const auto& [id, wanted] : lane) {
    if (wanted.end || wanted.card.expires_at <= unix_now || attempts.contains(id)) continue;
    if (const auto text = texts.find(id); text != texts.end() && !waiting_text(text->second)) continue;
    if (wanted.card.expires_at <= unix_now + kLeastLife) {
      // A final text: the time left can only shrink, so the request is not tried again.
      texts[id] = std::string(kTooSoon);
      continue;
    }
    // Only one card is on its way or on the relay at a time.
    if (std::ranges::any_of(attempts, [](const auto& entry) { return !entry.second.given_up; })) {
      // While A is on the phone, B gets this text and is looked at again on each pass. An answered
      // attempt still blocks B until it is removed; one that was given up does not.
      texts[id] = std::string(kAnotherOnPhone);
      continue;
    }
    // The key is moved out under the vault mutex, and the sealing happens after the lock is
    // released.
    std::optional<QuestionKey> key;
    {
      std::lock_guard lock(shared.vault->mutex);
      if (vault::Vault* open = Shared::vault_of(*shared.vault, binding)) {
        if (auto read = open->question_key(); read && *read) key = std::move(**read);
      }
    }
    if (!key) {
      texts[id] = std::string(kNoKey);
      continue;
    }
    auto attempt = make_attempt(binding.team_id, binding.device, *key, wanted.card.wire(), unix_now, BootClock::now());
    if (!attempt) {
      texts[id] = std::string(kNotSent);
      continue;
    }
    attempts.emplace(id, std::move(*attempt));
  }
}

void publish_cards(const Active& binding, Attempts& attempts, Texts& texts, std::uint64_t unix_now) {
  const auto relay = binding.client();
  for (auto& [id, attempt] : attempts) {
    if (attempt.posted || attempt.given_up || attempt.next_post > BootClock::now()) continue;
    // Checked again before every post, because the retries may have used up the life that the card
    // had when it was made.
    if (attempt.expires_at <= unix_now + kLeastLife) {
      attempt.given_up = true;
      texts[id] = std::string(kTooSoon);
      continue;
    }
    const auto posted = relay.post_question(attempt.qid, kMember, attempt.expires_at, attempt.card);
    // Takes the count from before this post, so the first failure waits 2 s, the second 4 s and
    // the third 8 s.
    const std::uint64_t index = attempt.tries++;
    const auto* answer = posted ? nullptr : posted.error().relay();
    if (posted || (answer && answer->code == "conflict")) {
      attempt.posted = true;  // "conflict": the relay holds this card from before a restart
      texts.erase(id);
    } else if (answer && answer->status == 404 && answer->code != "relay_error") {
      // A 404 that is not a "relay_error" is taken to mean that the relay does not offer
      // questions, so retrying is pointless.
      attempt.given_up = true;
      texts[id] = std::string(kNoQuestions);
    } else if (worker::transient(posted.error())) {
      attempt.next_post = BootClock::now() + worker::relay_backoff(index);
    } else {
      attempt.given_up = true;
      texts[id] = std::string(kNotSent);
    }
  }
}

// Logs an answer that did not count under the name of the requesting client. The format adds the
// final period, so reasons must come without one.
void refused_answer(Shared& shared, const Active& binding, const std::string& client_name, const Refused& refused) {
  std::lock_guard lock(shared.vault->mutex);
  vault::Vault* open = Shared::vault_of(*shared.vault, binding);
  if (open == nullptr) return;
  vault::agents::NewActivity entry;
  entry.agent_name = client_name;
  entry.operation = std::string(kConnectOperation);
  entry.decision = vault::agents::ActivityDecision::Error;
  entry.reason = fmt::format("An answer from {} did not count: {}.", refused.answerer, refused.reason);
  (void)open->record_activity_for_items(entry, {});
}

// True when the attempt ended with an answer the app took.
bool read_answers(Shared& shared, const Active& binding, const std::string& id, Attempt& attempt, Texts& texts) {
  // Set before the call, so a failed read is also spaced out instead of being repeated on the next
  // pass.
  attempt.next_read = BootClock::now() + shared.settings.poll_spacing;
  const auto list = binding.client().answers_with(attempt.qid, attempt.answers_after, 0s, nullptr);
  if (!list) {
    const auto* answer = list.error().relay();
    // Stops further reading, but the attempt stays until its request ends. Other failures leave it
    // due again after the spacing.
    if (answer && answer->status == 404 && answer->code != "relay_error") attempt.answered = true;
    return false;
  }
  std::vector<vault::TrustedDevice> devices;
  {
    std::lock_guard lock(shared.vault->mutex);
    if (vault::Vault* open = Shared::vault_of(*shared.vault, binding)) {
      if (auto read = open->trusted_devices()) devices = std::move(*read);
    }
  }
  std::string client_name;
  {
    std::lock_guard lock(shared.connect_mutex);
    if (const auto it = shared.connect.wanted.find(id); it != shared.connect.wanted.end()) {
      client_name = it->second.card.client_name;
    }
  }
  auto answers = list->answers;
  // The loop uses the last id as a high-water mark, so the order matters: with ids 5 and 3
  // unsorted, answer 3 would be skipped as already read.
  std::ranges::sort(answers, {}, &client::AnswerRecord::id);
  for (const auto& answer : answers) {
    if (answer.id <= attempt.answers_after) continue;
    // Moved forward before judging, so a refused answer is logged once and not again on every
    // read.
    attempt.answers_after = answer.id;
    auto judged = judge_answer(binding.team_id, attempt.qid, *attempt.key, attempt.digest, answer, devices,
                               worker::unix_now());
    if (const auto* refused = std::get_if<Refused>(&judged)) {
      refused_answer(shared, binding, client_name, *refused);
      continue;
    }
    const auto& accepted = std::get<Judged>(judged);
    // Set before the callback runs, so no later pass reads this card again and calls it twice.
    attempt.answered = true;
    // The shared pointer keeps the callback alive during the call, even if the lane gets another
    // one meanwhile.
    std::shared_ptr<const ConnectCallback> callback;
    {
      std::lock_guard lock(shared.connect_mutex);
      callback = shared.connect.on_answer;
    }
    // Called without the lane's mutex: the callback reaches into the node and the vault.
    if (!callback || (*callback)(ConnectAnswer{id, accepted.device.uuid, accepted.device.name, accepted.denied})) {
      // A missing callback and a callback that returns a true value both count as failure. The
      // attempt stays, and if the request then expires, it is settled as "invalidated" and not as
      // "timed_out".
      attempt.callback_failed = true;
      return false;
    }
    settle_connect(binding, attempt, accepted.denied ? "denied" : "approved",
                   Answerer{accepted.device.uuid, accepted.device.name,
                            std::string(device_kind_word(accepted.device.kind)),
                            std::string(accepted.denied ? std::string_view("deny") : envelope::kAllowConnect)});
    texts.erase(id);
    forget_request(shared, id);
    // The first answer that counts decides; later ones in the list are not looked at.
    return true;
  }
  if (list->state != "open") attempt.answered = true;
  return false;
}

// One pass over the lane. The order lets a finished card free the slot, its successor be sealed
// and posted, and the first read for it be made, all in the same pass.
void connect_step(Shared& shared, const Active& binding, Attempts& attempts, Texts& texts) {
  const std::uint64_t unix_now = worker::unix_now();
  const auto lane = lane_copy(shared);
  end_requests(shared, binding, lane, attempts, texts, unix_now);
  new_cards(shared, binding, lane, attempts, texts, unix_now);
  publish_cards(binding, attempts, texts, unix_now);
  for (auto it = attempts.begin(); it != attempts.end();) {
    Attempt& attempt = it->second;
    const bool due = attempt.posted && !attempt.answered && attempt.next_read <= BootClock::now();
    if (due && read_answers(shared, binding, it->first, attempt, texts)) {
      // Erasing yields the next iterator, so the loop must not advance as well.
      it = attempts.erase(it);
    } else {
      ++it;
    }
  }
}

// Copies the posted cards and the texts into the shared view. The change notice goes out only when
// something differs, and after the view mutex is released.
void publish_connects(Shared& shared, const Attempts& attempts, const Texts& texts) {
  std::map<std::string, std::string> cards;
  for (const auto& [id, attempt] : attempts) {
    if (attempt.posted) cards.emplace(id, attempt.qid);
  }
  bool changed = false;
  {
    std::lock_guard lock(shared.view_mutex);
    if (shared.view.connect_cards != cards || shared.view.connect_answers != texts) {
      shared.view.connect_cards = std::move(cards);
      shared.view.connect_answers = texts;
      changed = true;
    }
  }
  if (changed) shared.changed();
}

}  // namespace

// Attempts and texts live only in this loop and need no lock. The shared pointer keeps the state
// alive until the loop sees the stop flag.
void run(std::shared_ptr<Shared> owner) {
  Shared& shared = *owner;
  Attempts attempts;
  Texts texts;
  std::optional<std::pair<vault::Epoch, std::string>> last;
  while (!shared.stopping.load()) {
    const auto binding = shared.binding();
    if (!binding) {
      attempts.clear();
      texts.clear();
      last.reset();
      std::lock_guard lock(shared.connect_mutex);
      // Without a binding end_requests does not run, so finished and expired requests are removed
      // here. Attempts are dropped unsettled, since settling needs the binding.
      shared.connect.drop_finished(worker::unix_now());
    } else {
      const auto identity = std::pair(binding->vault_id, binding->team_id);
      // Cards are sealed for one team with the key of one vault, so nothing from the old pair may
      // carry over when either changes.
      if (last != identity) {
        attempts.clear();
        texts.clear();
        last = identity;
      }
      connect_step(shared, *binding, attempts, texts);
    }
    publish_connects(shared, attempts, texts);
    (void)shared.sleep(kPassPause);
  }
}

}  // namespace tovrel::questions::connect
