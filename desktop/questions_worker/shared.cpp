/*
 * Carries the operations that the worker's loops share: the pause that can be cut short, the end
 * of a long poll, the activity log and the end of a binding. Fields are changed or copied under
 * their own mutex, which is released before a log entry is written, a connection closed or the
 * change callback run. Ending a binding clears the state first, then closes the member and both
 * polls, then empties the remote questions and feeds, and the view last.
 */
#include "desktop/questions_worker/shared.hpp"

#include <fmt/format.h>

#include "desktop/questions_worker/backoff.hpp"
#include "sync/sync_error.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {

std::string ended_text() {
  return fmt::format(
      "{} no longer carries these approvals. Questions wait on this computer. Keep them free over Tailscale with this "
      "computer as the node, or use Tovrel Connect.",
      sync::kDefaultHostedRelayHost);
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to an unsigned number would become a time far in the future.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Shared::Shared(std::shared_ptr<ApprovalQueue> queue_in, SharedVaultSlot vault_in,
               std::shared_ptr<const OwnerGate> gate_in, WorkerSettings settings_in)
    : queue(std::move(queue_in)), vault(std::move(vault_in)), gate(std::move(gate_in)),
      settings(std::move(settings_in)) {}

void Shared::wake() {
  {
    std::lock_guard lock(generation_mutex);
    ++generation;
  }
  wakeup.notify_all();
}

bool Shared::sleep(std::chrono::nanoseconds wait) {
  std::unique_lock lock(generation_mutex);
  // Read under the lock that the wait releases, so a wake between this line and the wait is not
  // lost. Setting `stopping` does not end a wait in progress by itself; a wake must follow it.
  const std::uint64_t seen = generation;
  wakeup.wait_for(lock, wait, [&] { return generation != seen || stopping.load(); });
  return !stopping.load();
}

void Shared::wait_early() {
  std::chrono::nanoseconds wait{};
  {
    std::lock_guard lock(feed_mutex);
    // The back-off is stored without its random part, so the doubling stays exact: a stored 40 s
    // waits 40 to 50 s and is followed by 60 s. The mutex is released before the pause.
    feed.backoff = next_feed_backoff(feed.backoff, settings.feed_retry);
    wait = *feed.backoff;
  }
  (void)sleep(with_jitter(wait));
}

void Shared::changed() {
  // The callback runs with this mutex held, so it must not call `changed` itself.
  std::lock_guard lock(on_change_mutex);
  if (on_change) on_change();
}

vault::Vault* Shared::vault_of(vault::VaultSlot& slot, const Active& binding) {
  vault::Vault* open = slot.usable();
  if (!open) return nullptr;
  // The epoch tells two openings of one file apart. The pointer returned is good only while the
  // caller keeps the slot locked, since the slot's vault can be replaced after that.
  if (open->path() != binding.vault_path || open->epoch() != binding.vault_id) return nullptr;
  return open;
}

void Shared::end_poll() {
  std::shared_ptr<Cancel> cancel;
  {
    std::lock_guard lock(poll_cancel_mutex);
    // Taken out under the lock and closed after it, so two callers cannot both close the same
    // poll; the second finds none and only wakes the loops.
    cancel = std::move(poll_cancel);
    poll_cancel.reset();
  }
  if (cancel) cancel->close();
  wake();
}

void Shared::end_feed_poll() {
  std::shared_ptr<Cancel> cancel;
  {
    std::lock_guard lock(feed_poll_cancel_mutex);
    cancel = std::move(feed_poll_cancel);
    feed_poll_cancel.reset();
  }
  if (cancel) cancel->close();
}

void Shared::activity(const Active& binding, std::string_view label, std::string_view text) {
  // The vault slot comes before `state` in the lock order, so callers must have released
  // `state_mutex` by now.
  std::lock_guard lock(vault->mutex);
  vault::Vault* open = vault_of(*vault, binding);
  if (!open) return;
  vault::agents::NewActivity entry;
  entry.agent_name = std::string(label);
  entry.operation = std::string(kActivityOperation);
  entry.decision = vault::agents::ActivityDecision::Error;
  entry.reason = std::string(text);
  (void)open->record_activity_for_items(entry, {});  // the log is a courtesy; the run goes on
}

void Shared::keep_local(const Active& binding, const PendingRun& run, std::string_view reason) {
  {
    std::lock_guard lock(state_mutex);
    state.kept_local[run.id] = std::string(reason);
  }
  activity(binding, run.agent, reason);
}

std::optional<Active> Shared::binding() {
  std::lock_guard lock(state_mutex);
  return state.active;
}

void Shared::forget() {
  std::optional<Active> taken;
  {
    std::lock_guard lock(state_mutex);
    // The unsupported and ended marks are left as they are, so the same team bound again does not
    // log the same refusal twice.
    state.asked.clear();
    state.kept_local.clear();
    state.environment_marks.clear();
    state.confirmed_at.reset();
    taken = std::move(state.active);
    state.active.reset();
  }
  if (taken && taken->member) taken->member->close();
  taken.reset();
  end_poll();
  end_feed_poll();
  forget_remote();
  forget_feeds();
  bool was_bound = false;
  {
    std::lock_guard lock(view_mutex);
    // A view that already shows no binding is left alone, and no change is reported for it here.
    if (view.linked || !view.posted_runs.empty() || !view.local_runs.empty()) {
      was_bound = true;
      view.linked = false;
      view.team.reset();
      view.posted_runs.clear();
      view.local_runs.clear();
    }
  }
  if (was_bound) changed();
}

void Shared::mark_unsupported(std::string_view team_id, std::string_view label) {
  bool first = false;
  std::optional<Active> bound;
  {
    std::lock_guard lock(state_mutex);
    state.unsupported_until = BootClock::now() + kUnsupportedPause;
    // Compared before it is overwritten. Only the latest team is remembered: refusals for teams a,
    // a, b, a count as first, repeated, first, first.
    first = state.unsupported_for != team_id;
    state.unsupported_for = std::string(team_id);
    bound = state.active;
  }
  {
    std::lock_guard lock(view_mutex);
    view.unsupported = true;
    view.relay_problem = std::string(kUnsupportedText);
  }
  if (first && bound) activity(*bound, label, kUnsupportedText);
  changed();
}

bool Shared::unsupported_now() {
  std::lock_guard lock(state_mutex);
  return state.unsupported_until && *state.unsupported_until > BootClock::now();
}

void Shared::mark_ended(const Active& binding, std::string_view label) {
  bool first = false;
  {
    std::lock_guard lock(state_mutex);
    first = state.ended_for != binding.team_id;
    state.ended_for = binding.team_id;
  }
  const std::string text = ended_text();
  {
    std::lock_guard lock(view_mutex);
    view.ended = true;
    view.relay_problem = text;
  }
  if (first) activity(binding, label, text);
  // Leaves `ended` and the problem text in the view, so the window can still show why the binding
  // went.
  forget();
  changed();
}

void Shared::forget_remote() {
  {
    std::lock_guard lock(remote_mutex);
    // The numbering goes on where it stopped and the generation moves up by one, even when no
    // question was held: 9 and 0 become 9 and 1.
    const std::uint64_t next = remote.next_number;
    const std::uint64_t generation_now = remote.generation;
    remote = Remote{};
    remote.generation = generation_now + 1;
    remote.next_number = next;
  }
  bool moved = false;
  {
    std::lock_guard lock(view_mutex);
    moved = !view.remote_questions.empty() || view.remote_problem.has_value();
    view.remote_questions.clear();
    view.remote_problem.reset();
  }
  if (moved) changed();
}

}  // namespace tovrel::questions::worker
