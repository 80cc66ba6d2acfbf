// The post loop: binds the worker to the open vault's questions team, settles the
// questions of runs that ended, asks a question for every waiting run and publishes which
// runs were asked and which stay on this computer.
#include <algorithm>
#include <limits>

#include "companion/membership.hpp"
#include "questions/approval_records/digest.hpp"
#include "questions/card.hpp"
#include "desktop/questions_worker/backoff.hpp"
#include "desktop/questions_worker/loops.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {
namespace {

using broker::approvals::RunEnd;
using vault::trusted_device::RelayMembership;

// A binding is confirmed against the vault at most this often.
constexpr auto kConfirmEvery = std::chrono::seconds(2);
// A question with this little life left would die before another device could answer it.
constexpr std::uint64_t kLeastLife = 10;

// Both this text and the next also serve as marks: not_a_member compares the view's problem with
// them to clear only a problem it set itself.
constexpr std::string_view kRemovedText =
    "This device was removed from questions. To answer and ask through the relay again, turn \u201cSend questions "
    "through the relay\u201d on again: it needs your confirmation and a new key.";
constexpr std::string_view kNotAMemberText =
    "This computer is not a device of the questions of this vault. Turn \u201cSend questions through the relay\u201d off "
    "and on again.";
constexpr std::string_view kTooSoonText = "The question ends too soon for your other devices.";
constexpr std::string_view kSharedProductionText =
    "Remote answers for team production come with shared vaults; answer on this computer.";
constexpr std::string_view kTooLongText = "This question is too long for your other devices. Answer it on this computer.";
constexpr std::string_view kTooManyText =
    "The relay has too many open questions of this computer or this vault. Answer it on this computer.";
constexpr std::string_view kRefusedMacText = "The relay refused this computer. Answer the question on this computer.";
constexpr std::string_view kNotTakenText = "The relay did not take this question. Answer it on this computer.";
constexpr std::string_view kNoAnswerText = "The relay does not answer. Questions wait on this computer.";
constexpr std::string_view kNoPinText =
    "This computer has no pin for this relay, so it cannot check the relay's certificate. Make a new pairing link on the "
    "node and turn relay sync on again with it. Questions wait on this computer.";
constexpr std::string_view kPinMismatchText =
    "The relay's certificate does not match the pin this computer keeps for it. Pair this computer with the node again. "
    "Questions wait on this computer.";

// Why a question waits: a trust failure is told as such, not as a relay that does not answer.
std::string_view waiting_text(const client::QuestionsError& error) {
  if (const auto* untrusted = error.untrusted()) return untrusted->pinned ? kPinMismatchText : kNoPinText;
  return kNoAnswerText;
}

// Stops at the largest value instead of wrapping, since a wrapped expiry would look long past.
// With b = 10, an a of the maximum less 3 gives the maximum, while 1000 gives 1010.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The path alone is not enough: a vault that was locked and opened again has the same path but a
// new epoch, and a binding of the earlier opening must not match it.
bool same_vault(const Active& active, const std::filesystem::path& path, const vault::Epoch& epoch) {
  return active.vault_path == path && active.vault_id == epoch;
}

// The binding signs in as the membership's device: a join again to the same team gives this
// computer a new key and number there, and the old ones are refused.
bool same_seat(const Active& active, const RelayMembership& membership) {
  // The sign is checked before the cast, because a negative number would turn into a huge unsigned
  // one.
  return active.member && membership.device_id > 0 &&
         active.member->device_id() == static_cast<std::uint64_t>(membership.device_id) &&
         std::ranges::equal(active.member->key().public_key(), membership.public_key);
}

// What step 2 read of the vault for a binding.
struct MembershipRead {
  // No membership means the vault takes no part in questions. A membership without a device means
  // this computer is not in it, and `removed` then tells whether its key was taken out. Only both
  // together can be bound.
  std::optional<RelayMembership> membership;
  std::optional<TrustedDevice> device;
  bool removed = false;
};

// One turn of the post loop. It keeps nothing between turns: what lasts is in Shared. Its own code
// holds one of the mutexes at a time, in short blocks, and calls the relay and changed() after the
// block has ended.
class Pass {
 public:
  explicit Pass(Shared& shared) : shared_(shared) {}

  void run() {
    std::vector<std::pair<PendingRun, BootClock::duration>> pending;
    std::vector<RunEnd> ended;
    // The waiting runs are read before the ended ones. A run that ends between the two calls is
    // then in both lists and is settled with its outcome. Read the other way round it could be in
    // neither, and drop_gone would settle it as invalidated.
    if (shared_.queue) {
      pending = shared_.queue->pending_with_age();
      ended = shared_.queue->take_ended();
    }
    const std::optional<Active> binding = bind();
    if (!binding) return;
    // Ended runs go before drop_gone, which knows no outcome: it would take their entries for runs
    // that vanished.
    settle_ended(*binding, ended);
    // A run that ended between the two reads still stands among the waiting ones, and ask_waiting
    // would ask a question for it again.
    std::erase_if(pending, [&](const auto& entry) {
      return std::any_of(ended.begin(), ended.end(), [&](const RunEnd& end) { return end.id == entry.first.id; });
    });
    drop_gone(*binding, pending);
    ask_waiting(*binding, pending);
    publish();
  }

 private:
  // Looks under the lock and forgets after it, so that passes without a binding do not call forget
  // again and again.
  void forget_if_bound() {
    bool bound = false;
    {
      std::lock_guard lock(shared_.state_mutex);
      bound = shared_.state.active.has_value();
    }
    if (bound) shared_.forget();
  }

  // Gives the binding this pass works with, or none, which ends the pass. A recently confirmed
  // binding is returned as it is. Otherwise the membership is read from the vault, and the binding
  // is kept if vault, team and seat still match, or made anew if not.
  std::optional<Active> bind() {
    std::filesystem::path path;
    vault::Epoch epoch{};
    {
      std::lock_guard lock(shared_.vault->mutex);
      vault::Vault* open = shared_.vault->usable();
      if (!open) {
        path.clear();
      } else {
        path = open->path();
        epoch = open->epoch();
      }
    }
    // An empty path stands for a vault that is not usable, such as a locked one. The binding must
    // not outlive that opening.
    if (path.empty()) {
      forget_if_bound();
      return std::nullopt;
    }
    {
      std::lock_guard lock(shared_.state_mutex);
      const auto& active = shared_.state.active;
      // A binding confirmed at second 10 is returned unread at 11.5. At 12 the two seconds are no
      // longer less than the limit, and the vault is read.
      if (active && same_vault(*active, path, epoch) && shared_.state.confirmed_at &&
          BootClock::now() - *shared_.state.confirmed_at < kConfirmEvery) {
        return active;
      }
    }
    std::optional<MembershipRead> read = read_membership(path, epoch);
    // The vault could not tell, which is not the same as not being a member. The stored binding
    // and its confirmation time stay as they are, so the next pass reads again.
    if (!read) return std::nullopt;
    if (!read->membership || !read->device) {
      not_a_member(*read);
      return std::nullopt;
    }
    const std::string& team_id = read->membership->team_id;
    bool ended_team = false;
    std::optional<Active> current;
    {
      std::lock_guard lock(shared_.state_mutex);
      // While `ended_for` names this team, the membership in the vault is not enough to bind.
      // Without this check the next pass would bind straight back to a team that has ended.
      ended_team = shared_.state.ended_for == team_id;
      if (!ended_team) {
        shared_.state.confirmed_at = BootClock::now();
        auto& active = shared_.state.active;
        if (active && same_vault(*active, path, epoch) && active->team_id == team_id &&
            same_seat(*active, *read->membership)) {
          // The device entry is refreshed although the binding stays, since new cards carry its
          // uuid and name. The questions already asked are kept.
          active->device = *read->device;
          current = active;
        }
      }
    }
    if (ended_team) {
      still_ended();
      return std::nullopt;
    }
    if (current) return current;
    return bind_anew(*read, path, epoch);
  }

  // Step 2.2: the membership, this computer in it, and the question key made when missing. None
  // when the vault changed meanwhile or could not be read.
  std::optional<MembershipRead> read_membership(const std::filesystem::path& path, const vault::Epoch& epoch) {
    std::lock_guard lock(shared_.vault->mutex);
    vault::Vault* open = shared_.vault->usable();
    // The vault mutex was free since bind looked, so the vault may have been locked, or another
    // opened, in between.
    if (!open || open->path() != path || open->epoch() != epoch) return std::nullopt;
    MembershipRead read;
    auto membership = relay::membership::questions_membership(*open);
    if (!membership) return std::nullopt;
    // An empty read is a definite answer, no questions membership, while nullopt says that nothing
    // could be learned.
    if (!*membership) return read;
    read.membership = std::move(**membership);
    auto device = relay::membership::this_device(*open, *read.membership);
    if (!device) return std::nullopt;
    if (!*device) {
      // Asked only once this computer is missing from the membership. If the lookup fails,
      // `removed` stays false and the owner is told only that this computer is not a member.
      auto conn = open->connection();
      if (conn) {
        auto removed = vault::trusted_device::key_removed(**conn, read.membership->public_key);
        read.removed = removed && *removed;
      }
      return read;
    }
    read.device = std::move(**device);
    auto key = open->question_key();
    if (!key) return std::nullopt;
    // The key is made here because ask needs one to seal a card and does not make it itself.
    if (!*key && !open->ensure_question_key()) return std::nullopt;
    return read;
  }

  // Ends a binding that the vault no longer backs and tells the owner why. Without any membership
  // there is no text to show, as questions are then simply not set up.
  void not_a_member(const MembershipRead& read) {
    std::optional<std::string_view> text;
    if (read.membership) text = read.removed ? kRemovedText : kNotAMemberText;
    std::optional<Active> bound;
    {
      std::lock_guard lock(shared_.state_mutex);
      bound = shared_.state.active;
    }
    // The copy lets the feed be deleted without holding state_mutex, and before forget ends the
    // binding that the deletion needs.
    if (bound) {
      if (shared_.settings.feed_cleanup) {
        shared_.delete_feed_now(*bound);
        std::lock_guard lock(shared_.feed_mutex);
        shared_.feed.withdraw = false;
      }
      shared_.forget();
    }
    bool moved = false;
    {
      std::lock_guard lock(shared_.view_mutex);
      auto& view = shared_.view;
      const auto problem_before = view.relay_problem;
      const bool removed_before = view.device_removed;
      if (text) {
        // Without a text, only the two membership problems are cleared. A problem set by another
        // step stays for that step to clear.
        view.relay_problem = std::string(*text);
      } else if (view.relay_problem == kRemovedText || view.relay_problem == kNotAMemberText) {
        view.relay_problem.reset();
      }
      // An empty `text` equals no string, so the mark also falls when there is no membership at
      // all.
      view.device_removed = text == kRemovedText;
      moved = view.relay_problem != problem_before || view.device_removed != removed_before;
    }
    if (moved) shared_.changed();
  }

  // Runs on each pass that finds the team ended, but writes the view and reports a change only the
  // first time.
  void still_ended() {
    forget_if_bound();
    bool moved = false;
    {
      std::lock_guard lock(shared_.view_mutex);
      if (!shared_.view.ended) {
        shared_.view.ended = true;
        shared_.view.relay_problem = ended_text();
        moved = true;
      }
    }
    if (moved) shared_.changed();
  }

  std::optional<Active> bind_anew(MembershipRead& read, const std::filesystem::path& path, const vault::Epoch& epoch) {
    auto member = sync::relay::member::Member::from_membership(*read.membership);
    if (!member) {
      forget_if_bound();
      return std::nullopt;
    }
    Active fresh{std::move(*member), read.membership->team_id, path, std::move(*read.device), epoch};
    std::optional<Active> old;
    {
      std::lock_guard lock(shared_.state_mutex);
      // Entries and reasons belong to the old binding, so they go under the same lock that swaps
      // it: no loop sees old questions beside the new binding. Runs that still wait are asked
      // afresh by ask_waiting later in this pass.
      shared_.state.asked.clear();
      shared_.state.kept_local.clear();
      old = std::exchange(shared_.state.active, fresh);
    }
    // Closed after the swap and outside the lock, so a loop that looks now already finds the new
    // member.
    if (old && old->member) old->member->close();
    // The other loops may wait out a back-off of the old binding's refusals; they take this one now.
    if (old) shared_.wake();
    {
      std::lock_guard lock(shared_.view_mutex);
      auto& view = shared_.view;
      view.linked = true;
      view.team = fresh.team_id;
      view.posted_runs.clear();
      view.local_runs.clear();
      view.relay_problem.reset();
      view.device_removed = false;
      view.unsupported = false;
      view.ended = false;
    }
    shared_.changed();
    return fresh;
  }

  void settle_ended(const Active& binding, const std::vector<RunEnd>& ended) {
    for (const RunEnd& end : ended) {
      std::optional<Asked> removed;
      {
        std::lock_guard lock(shared_.state_mutex);
        // A run kept on this computer has nothing on the relay; dropping its reason is all there
        // is to settle.
        shared_.state.kept_local.erase(end.id);
        auto it = shared_.state.asked.find(end.id);
        if (it == shared_.state.asked.end()) continue;
        if (it->second.judging) {
          // The answer being applied settles it once it is done.
          it->second.outcome = static_cast<std::uint8_t>(end.outcome);
          it->second.answered_on = end.channel;
          continue;
        }
        // Taken out under the lock and settled after it, so that other loops do not wait for a
        // relay call.
        removed = std::move(it->second);
        shared_.state.asked.erase(it);
      }
      shared_.end_poll();
      // An entry without a confirmed post is just dropped; there is no question to settle for it.
      if (removed->posted) {
        removed->outcome = static_cast<std::uint8_t>(end.outcome);
        removed->answered_on = end.channel;
        shared_.settle_local_end(binding, *removed);
      }
    }
  }

  // Clears up after runs that are neither waiting nor reported as ended. With 3 and 5 asked and
  // only 5 waiting, 3 is taken out and, if it was posted, settled as invalidated. If an answer to
  // 3 is being judged, it stays until a later pass.
  void drop_gone(const Active& binding, const std::vector<std::pair<PendingRun, BootClock::duration>>& waiting) {
    const auto waits = [&](std::uint64_t id) {
      return std::any_of(waiting.begin(), waiting.end(), [&](const auto& entry) { return entry.first.id == id; });
    };
    std::vector<Asked> gone;
    {
      std::lock_guard lock(shared_.state_mutex);
      std::erase_if(shared_.state.kept_local, [&](const auto& entry) { return !waits(entry.first); });
      for (auto it = shared_.state.asked.begin(); it != shared_.state.asked.end();) {
        if (!it->second.judging && !waits(it->first)) {
          gone.push_back(std::move(it->second));
          it = shared_.state.asked.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const Asked& entry : gone) {
      shared_.end_poll();
      if (entry.posted) shared_.settle_with(binding, entry, kSettleInvalidated, std::nullopt, std::nullopt, std::nullopt);
    }
  }

  void ask_waiting(const Active& binding, const std::vector<std::pair<PendingRun, BootClock::duration>>& waiting) {
    for (const auto& [run, age] : waiting) {
      // Each run can cost a relay call, so a stop is noticed between runs rather than after the
      // whole list.
      if (shared_.stopping.load()) return;
      // The step is chosen under state_mutex but taken after it, because ask and post lock that
      // mutex themselves. An unposted entry whose next try is not due stays at Skip.
      enum class Step { Skip, Ask, Post } step = Step::Skip;
      std::optional<Asked> replaced;
      {
        std::lock_guard lock(shared_.state_mutex);
        if (shared_.state.kept_local.contains(run.id)) continue;
        auto it = shared_.state.asked.find(run.id);
        if (it == shared_.state.asked.end()) {
          step = Step::Ask;
        } else if (it->second.judging) {
          continue;
        } else if (it->second.posted) {
          // The same digest means that the posted card still says what the run asks. Otherwise the
          // entry is handed to ask, which gives the new question the old expiry and settles the
          // old one as replaced.
          if (companion::digest::question_digest_v2_hex(run) == it->second.digest) continue;
          replaced = std::move(it->second);
          shared_.state.asked.erase(it);
          step = Step::Ask;
        } else if (it->second.next_try <= BootClock::now()) {
          step = Step::Post;
        }
      }
      const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
      if (step == Step::Ask) shared_.ask(binding, run, seconds, std::move(replaced));
      if (step == Step::Post) shared_.post(binding, run.id);
    }
  }

  // Copies the run lists under one mutex and compares them under the other, so a pass that changed
  // nothing wakes no listener.
  void publish() {
    std::map<std::uint64_t, std::string> posted;
    std::map<std::uint64_t, std::string> local;
    {
      std::lock_guard lock(shared_.state_mutex);
      for (const auto& [id, entry] : shared_.state.asked) {
        if (entry.posted) posted.emplace(id, entry.qid);
      }
      for (const auto& [id, reason] : shared_.state.kept_local) local.emplace(id, reason.value_or(""));
    }
    bool moved = false;
    {
      std::lock_guard lock(shared_.view_mutex);
      if (shared_.view.posted_runs != posted || shared_.view.local_runs != local) {
        shared_.view.posted_runs = std::move(posted);
        shared_.view.local_runs = std::move(local);
        moved = true;
      }
    }
    if (moved) shared_.changed();
  }

  Shared& shared_;
};

}  // namespace

void poster(std::shared_ptr<Shared> shared) {
  while (!shared->stopping.load()) {
    Pass(*shared).run();
    // A false from sleep ends the thread; otherwise a new Pass starts from the current state.
    if (!shared->sleep(shared->settings.post_pause)) return;
  }
}

// Seals one run's question into a card, registers it and posts it. A run that cannot go out gets a
// reason in kept_local, which makes ask_waiting pass it over.
void Shared::ask(const Active& binding, const PendingRun& run, std::uint64_t age_seconds,
                 std::optional<Asked> replaced) {
  const std::uint64_t now = unix_now();
  const auto life = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(settings.question_life).count());
  std::uint64_t expires_at = 0;
  if (replaced) {
    // A changed question gets no new life, or a run that keeps changing could stay open without
    // end.
    expires_at = replaced->expires_at;
  } else {
    // Life counts from when the run began to wait. With a life of 300 and now at 1000, an age of
    // 295 gives 1005, which the check below refuses as 1010 is not before it; an age of 289 gives
    // 1011 and passes. A clock smaller than the age would wrap, so it counts from zero.
    expires_at = now >= age_seconds ? saturating_add(now - age_seconds, life) : life;
  }
  if (saturating_add(now, kLeastLife) >= expires_at) {
    std::lock_guard lock(state_mutex);
    state.kept_local[run.id] = std::string(kTooSoonText);
    return;
  }

  std::optional<vault::questions::QuestionKey> key;
  bool in_shared_vault = false;
  {
    std::lock_guard lock(vault->mutex);
    vault::Vault* open = vault_of(*vault, binding);
    // The opening this binding belongs to is gone. Nothing is recorded, as the run may be asked
    // under the next binding.
    if (!open) return;
    if (auto stored = open->question_key(); stored && *stored) key = std::move(**stored);
    for (const std::uint64_t item : run.question.item_ids) {
      auto home = open->item_home(static_cast<std::int64_t>(item));
      if (home && *home) in_shared_vault = true;
    }
  }
  if (!key) return;  // asked again next pass, once a key can be read
  if (run.question.production && in_shared_vault) {
    keep_local(binding, run, kSharedProductionText);
    return;
  }
  // While the relay is held to be without questions, the run stays here without a call.
  if (unsupported_now()) {
    std::lock_guard lock(state_mutex);
    state.kept_local[run.id] = std::string(kUnsupportedText);
    return;
  }

  // Each asking has its own qid, so answers to a replaced question cannot be taken for answers to
  // the new one.
  auto qid = envelope::new_qid();
  if (!qid) return;
  const envelope::Card card = envelope::Card::from_run(*qid, binding.device.uuid, binding.device.name, now, run);
  const std::optional<SecretBytes> plaintext = card.to_plaintext();
  if (!plaintext) {
    keep_local(binding, run, kTooLongText);
    return;
  }
  // The label is authenticated with the card, so team, qid, key, receiver and expiry cannot differ
  // when it is opened. The entry below must keep the same "member" and expiry, because post sends
  // those beside the card.
  const std::string label = envelope::card_aad(binding.team_id, *qid, key->key_id(), "member", expires_at);
  std::optional<envelope::Sealed> sealed = envelope::Sealed::make(key->bytes(), label, plaintext->bytes());
  if (!sealed) return;

  // The old question is settled only once its successor is sealed, and names the new qid.
  if (replaced) settle_with(binding, *replaced, kSettleReplaced, std::nullopt, std::nullopt, *qid);

  // The sealed card is kept whole, so a retry sends the same card under the same qid. The key can
  // be moved in now that sealing is done.
  Asked entry{.agent_name = run.agent,
              .qid = *qid,
              .key = std::move(*key),
              .digest = card.digest,
              .card = std::move(*sealed),
              .next_try = BootClock::now(),
              .outcome = 0,
              .answered_on = kNotEnded,
              .to = "member",
              .run_id = run.id,
              .expires_at = expires_at,
              .tries = 0,
              .after = 0,
              .counted = {},
              .unknown_device = {},
              .judging = false,
              .closed = false,
              .posted = false};
  {
    std::lock_guard lock(state_mutex);
    // Registered before the call: post finds the entry by run id, and after a passing failure the
    // next passes find it there to try again.
    state.asked.insert_or_assign(run.id, std::move(entry));
  }
  post(binding, run.id);
}

// Copies what it sends, calls the relay without a lock, then looks the entry up again to record
// the result. The entry's fate is settled under state_mutex; the view, the activity and the other
// loops are told after it.
void Shared::post(const Active& binding, std::uint64_t run_id) {
  std::string qid;
  std::string to;
  std::uint64_t expires_at = 0;
  envelope::Sealed card;
  {
    std::lock_guard lock(state_mutex);
    auto it = state.asked.find(run_id);
    if (it == state.asked.end()) return;
    qid = it->second.qid;
    to = it->second.to;
    expires_at = it->second.expires_at;
    card = it->second.card;
  }
  const auto posted = binding.client().post_question(qid, to, expires_at, card);
  const client::QuestionsError* error = posted ? nullptr : &posted.error();
  const auto* relay = error ? error->relay() : nullptr;
  // A conflict means that the relay already has this qid, as when an earlier post arrived but its
  // answer was lost.
  const bool success = !error || (relay && relay->code == "conflict");

  enum class After { Nothing, Posted, Retry, Unsupported, Ended, Local } after = After::Nothing;
  // Points only at the constant texts above, so it stays valid after the lock and the entry are
  // gone.
  std::string_view reason;
  std::string agent_name;
  {
    std::lock_guard lock(state_mutex);
    auto it = state.asked.find(run_id);
    // During the call the run may have ended or been asked anew under another qid. The result then
    // belongs to no entry and is dropped.
    if (it == state.asked.end() || it->second.qid != qid) return;
    Asked& entry = it->second;
    agent_name = entry.agent_name;
    if (success) {
      entry.posted = true;
      // A taken question proves that the relay supports them, so the hold on asking is lifted.
      state.unsupported_until.reset();
      after = After::Posted;
    } else if (transient(*error) || error->untrusted()) {
      // A refused certificate waits too: the owner pairs again, and the question goes then.
      entry.next_try = BootClock::now() + relay_backoff(entry.tries);
      ++entry.tries;
      after = After::Retry;
    } else {
      // From here the refusal is final for this question, so no later pass posts this entry again.
      state.asked.erase(it);
      // Tested before path_ended, so a 404 counts as a relay without questions, not as an ended
      // team.
      if (relay && relay->status == 404) {
        state.kept_local[run_id] = std::string(kUnsupportedText);
        after = After::Unsupported;
      } else if (error->path_ended()) {
        // No reason is kept for the run, since the whole binding ends and not just this question.
        after = After::Ended;
      } else {
        if (relay && relay->code == "payload_too_large") {
          reason = kTooLongText;
        } else if (relay && relay->code == "too_many_questions") {
          reason = kTooManyText;
        } else if (std::holds_alternative<client::QuestionsError::Removed>(error->value)) {
          reason = kRefusedMacText;
        } else {
          reason = kNotTakenText;
        }
        state.kept_local[run_id] = std::string(reason);
        after = After::Local;
      }
    }
  }
  switch (after) {
    case After::Posted: {
      bool moved = false;
      {
        std::lock_guard lock(view_mutex);
        moved = view.relay_problem.has_value() || view.unsupported;
        view.relay_problem.reset();
        view.unsupported = false;
      }
      if (moved) changed();
      end_poll();  // the reader looks at the new question at once
      break;
    }
    case After::Retry: {
      bool moved = false;
      {
        std::lock_guard lock(view_mutex);
        const std::string_view text = waiting_text(*error);
        // Retries that fail for the same reason leave the text as it is and report no change.
        moved = view.relay_problem != text;
        view.relay_problem = std::string(text);
      }
      if (moved) changed();
      break;
    }
    case After::Unsupported:
      // The name was copied under the lock because the entry is already erased here.
      mark_unsupported(binding.team_id, agent_name);
      break;
    case After::Ended:
      mark_ended(binding, agent_name);
      break;
    case After::Local:
      activity(binding, agent_name, reason);
      break;
    case After::Nothing:
      break;
  }
}

}  // namespace tovrel::questions::worker
