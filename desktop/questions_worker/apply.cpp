// Carrying out an answer from another device that passed every check: the approval queue
// decides the run, or the vault's declaration of a credential is corrected.
#include "broker/approval_queue/owner_gate.hpp"
#include "questions/answer.hpp"
#include "desktop/questions_worker/loops.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/items_store/history.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {
namespace {

namespace auth = broker::approvals::owner_auth;
namespace choice = envelope::choice;
using broker::approvals::ApproveError;
using broker::approvals::StricterMode;

// How many of a credential's newest history events are searched for its declaration.
constexpr std::uint32_t kDeclarationSearch = 200;

// These reasons have no final period, as the activity sentence that takes them adds its own.
constexpr std::string_view kCheckFailed = "the owner check did not pass";
constexpr std::string_view kEnvironmentChanged = "the environment of the credential changed after this answer";
constexpr std::string_view kCannotChange = "the credential could not be changed";

// The queue's sentence as the reason of an activity sentence that adds its own period.
std::string without_final_periods(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  // Every trailing period goes, so "Too late.." becomes "Too late"; periods inside the text stay,
  // and a text of periods alone becomes empty.
  return std::string(text);
}

}  // namespace

// Returns the event id and time of the first declaration in the list, which is the newest one
// because the list starts with the newest event. An empty result means either that the read failed
// or that no declaration is among the searched events. A negative time becomes 0 before the
// unsigned cast. The calls in this file hold the vault mutex.
std::optional<std::pair<std::uint64_t, std::uint64_t>> newest_declaration(vault::Vault& vault, std::uint64_t item_id) {
  auto events = vault.item_events(static_cast<std::int64_t>(item_id), kDeclarationSearch);
  if (!events) return std::nullopt;
  for (const vault::ItemEvent& event : *events) {
    if (event.kind == vault::ItemEventKind::Declaration) {
      return std::make_pair(static_cast<std::uint64_t>(event.id), static_cast<std::uint64_t>(std::max<std::int64_t>(event.at, 0)));
    }
  }
  return std::nullopt;
}

// Tries the kinds of answer in turn, and each branch returns its own verdict. Applied means that
// the queue took the decision, Refused carries a reason to report, and Nothing means that this
// answer has no effect to report. Done is kept for a corrected environment, which leaves the run
// itself undecided.
Verdict Shared::apply(const Active& binding, const PendingRun& run, const envelope::Choice& answer,
                      std::optional<auth::OwnerProof> proof, const TrustedDevice& device, std::uint64_t answered_at) {
  const std::string kind(answer.kind());
  const auto applied = [&](bool denied) -> Verdict { return verdict::Applied{device, kind, denied}; };
  const auto refused = [&](std::string_view why) -> Verdict { return verdict::Refused{device.name, std::string(why)}; };
  // Dereferences the queue, so it may be called only after the null check below.
  const auto proof_record = [&](const auth::OwnerProof& made) {
    return auth::approval_proof(made, vault, queue->request_digest(run.id), auth::code(made.method));
  };
  if (!queue) return verdict::Nothing{};

  if (answer.is<choice::Approve>() || answer.is<choice::ApproveOnce>() || answer.is<choice::ApproveInProject>() ||
      answer.is<choice::AllowProduction>()) {
    // A missing proof is reported as a refusal here, while the approvals that also classify a
    // credential end with Nothing.
    if (!proof) return refused(kCheckFailed);
    auto done = queue->approve(proof_record(*proof));
    if (done) return applied(false);
    // The run has already ended or is no longer the one that was asked about, so there is nothing
    // to report to the owner; other errors are passed on as the queue words them.
    if (broker::approvals::too_late(done.error()) || done.error() == ApproveError::Changed) return verdict::Nothing{};
    return refused(without_final_periods(broker::approvals::message(done.error())));
  }
  if (answer.is<choice::ApproveAsDevelopment>() || answer.is<choice::ApproveAsProduction>()) {
    const auto& items = run.question.items;
    // The chosen environment applies to the first unconfirmed credential of the question. With
    // none left to confirm, the answer has no subject.
    const auto first = std::find_if(items.begin(), items.end(), [](const auto& item) { return item.unconfirmed; });
    if (first == items.end() || !proof) return verdict::Nothing{};
    const auto environment = answer.is<choice::ApproveAsDevelopment>() ? vault::agents::Environment::Development
                                                                        : vault::agents::Environment::Production;
    const bool done = queue->classify_and_approve(run, static_cast<std::uint8_t>(environment), first->id,
                                                  proof_record(*proof));
    return done ? applied(false) : Verdict{verdict::Nothing{}};
  }
  // The denials below take no owner proof. A false result from the queue means that it did not
  // deny the run, and gives Nothing.
  if (const auto* comment = answer.get<choice::DenyWithComment>()) {
    return queue->deny_with_comment(run.id, comment->comment) ? applied(true) : Verdict{verdict::Nothing{}};
  }
  if (answer.is<choice::Deny>()) return queue->deny(run.id) ? applied(true) : Verdict{verdict::Nothing{}};
  if (answer.is<choice::NeverForAgent>() || answer.is<choice::AlwaysAskForAgent>() || answer.is<choice::Disconnect>()) {
    const StricterMode mode = answer.is<choice::NeverForAgent>()       ? StricterMode::NeverForAgent
                              : answer.is<choice::AlwaysAskForAgent>() ? StricterMode::AlwaysAskForAgent
                                                                       : StricterMode::Disconnect;
    bool no_agent = false;
    {
      // The vault stays locked while the queue uses the open vault, and is unlocked before the
      // plain denial that may follow.
      std::lock_guard lock(vault->mutex);
      vault::Vault* open = vault_of(*vault, binding);
      if (!open) return verdict::Nothing{};
      auto denied = queue->deny_stricter(run.id, mode, *open);
      if (denied && !*denied) return verdict::Nothing{};
      // Without an agent behind the question the run still waits; the plain denial below ends it.
      no_agent = !denied && denied.error().kind() == vault::VaultErrorKind::InvalidInput;
    }
    if (!no_agent) return applied(true);
    return queue->deny(run.id) ? applied(true) : Verdict{verdict::Nothing{}};
  }
  const auto* correction = answer.get<choice::CorrectEnvironment>();
  if (!correction) return verdict::Nothing{};

  // The mark is copied under the state mutex, which is released before the vault is locked. This
  // function never holds both mutexes together, so it sets no lock order between them.
  std::optional<EnvironmentMark> mark;
  {
    std::lock_guard lock(state_mutex);
    if (auto it = state.environment_marks.find(correction->item_id); it != state.environment_marks.end()) {
      mark = it->second;
    }
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> after;
  {
    std::lock_guard lock(vault->mutex);
    vault::Vault* open = vault_of(*vault, binding);
    if (!open) return verdict::Nothing{};
    const auto declared = newest_declaration(*open, correction->item_id);
    // An answer is stale when something newer already set the environment. Take a mark with event
    // 40 and answer time 1000. If event 40 is still the newest, an answer of 1000 or earlier is
    // refused and 1001 passes. If event 41 at 1005 came from elsewhere, an answer of 1001 is
    // refused, while 1005 passes. With no declaration found, the mark's answer time alone decides.
    const bool changed_since =
        (!declared && mark && mark->answered_at >= answered_at) ||
        (declared && (!mark || mark->event_id != declared->first) && answered_at < declared->second) ||
        (declared && mark && mark->event_id == declared->first && mark->answered_at >= answered_at);
    if (changed_since) return refused(kEnvironmentChanged);
    const auto item = static_cast<std::int64_t>(correction->item_id);
    // Moving to production needs no owner proof, while moving to development does. The proof must
    // fit the local action derived from this run and answer, and the vault's current epoch, and it
    // is checked before the declaration is written.
    if (correction->environment == envelope::RemoteEnvironment::Production) {
      if (!open->set_declaration_environment(item, vault::agents::Environment::Production)) {
        return refused(kCannotChange);
      }
      (void)open->record_interaction(vault::usage::InteractionKind::Correction, "production", {item});
    } else {
      const std::optional<auth::OwnerAction> action = answer::local_action(run, answer);
      if (!proof || !action || !proof->check(*action, open->epoch())) return refused(kCheckFailed);
      if (!open->set_declaration_environment(item, vault::agents::Environment::Development)) {
        return refused(kCannotChange);
      }
    }
    // Read again under the same vault lock, so the mark names the declaration that stands right
    // after this correction and a later answer can tell it from a change made elsewhere.
    after = newest_declaration(*open, correction->item_id);
  }
  if (after) {
    std::lock_guard lock(state_mutex);
    state.environment_marks[correction->item_id] = EnvironmentMark{after->first, answered_at};
  }
  return verdict::Done{};
}

// Clears the judging flag when an answer has been dealt with. If the run ended in the meantime,
// the entry is taken out of the map here and its end is settled. A run that is still open keeps
// its entry.
void Shared::done_applying(const Reading& reading) {
  std::optional<Asked> ended;
  std::optional<Active> bound;
  {
    std::lock_guard lock(state_mutex);
    auto it = state.asked.find(reading.run_id);
    if (it == state.asked.end()) return;
    it->second.judging = false;
    if (!it->second.ended()) return;
    ended = std::move(it->second);
    state.asked.erase(it);
    // Copied under the same lock as the entry, so that the settle below runs without the state
    // mutex. Without an active binding the entry is still dropped, but not settled.
    bound = state.active;
  }
  if (bound) settle_local_end(*bound, *ended);
}

}  // namespace tovrel::questions::worker
