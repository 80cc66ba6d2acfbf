// "tovrel-questions-list": long-polls the relay's question list of the binding's team,
// keeps the records this computer could answer, opens them with the vault's question key and
// publishes them for the decision screens.
#include <algorithm>
#include <vector>

#include "desktop/questions_worker/backoff.hpp"
#include "desktop/questions_worker/loops.hpp"
#include "desktop/questions_worker/remote_list.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {

namespace {

using namespace std::chrono_literals;

// While the relay has no questions routes, the loop asks again only this often.
constexpr auto kUnsupportedPause = 5s;
constexpr std::string_view kRelayLabel = "Tovrel";

struct Readings {
  std::vector<vault::questions::QuestionKey> keys;
  std::vector<vault::TrustedDevice> devices;
};

// The question key (at most one) and the trusted devices; a failed read gives none of them.
Readings read_vault(vault::Vault& open) {
  Readings out;
  if (auto key = open.question_key(); key && *key) out.keys.push_back(std::move(**key));
  if (auto devices = open.trusted_devices()) out.devices = std::move(*devices);
  return out;
}

bool closed(const client::Result<client::QuestionList>& answer) {
  return !answer && std::holds_alternative<client::QuestionsError::Closed>(answer.error().value);
}

// The long-poll wait while records this computer cannot open yet wait for the vault (a key or a
// device that a sync brings): the poll spacing at first, then ever longer, at most the
// relay's longest wait, so that such a record costs an idle Mac no request every poll
// spacing.
std::chrono::nanoseconds pending_wait(std::uint64_t rounds, std::chrono::nanoseconds spacing) {
  return std::clamp<std::chrono::nanoseconds>(relay_backoff(rounds), spacing,
                                              std::max<std::chrono::nanoseconds>(spacing, client::kMaxWait));
}

// What carries over from one pass to the next.
struct ListLoop {
  std::uint64_t failures = 0;        // failed lists in a row
  std::uint64_t pending_rounds = 0;  // passes in a row that opened none of the waiting records
};

// One pass; false once the worker stops.
bool list_once(Shared& shared, ListLoop& loop) {
  auto binding = shared.binding();
  if (!binding) {
    bool cached = false;
    {
      std::lock_guard lock(shared.remote_mutex);
      cached = shared.remote.session.has_value();
    }
    if (cached) shared.forget_remote();
    return shared.sleep(kNoBindingPause);
  }
  const RemoteSession session{binding->vault_path, binding->team_id, binding->vault_id};
  std::uint64_t cursor = 0;
  std::uint64_t generation = 0;
  std::chrono::nanoseconds wait = client::kMaxWait;
  std::size_t pending_before = 0;
  {
    std::unique_lock slot(shared.vault->mutex);
    // The post loop ends such a binding within its next pass; until then, no busy loop. The
    // pause is taken without the vault: held, it kept the post loop and the window out of it.
    if (Shared::vault_of(*shared.vault, *binding) == nullptr) {
      slot.unlock();
      return shared.sleep(kNoBindingPause);
    }
    std::lock_guard lock(shared.remote_mutex);
    Remote& remote = shared.remote;
    if (remote.session == session) {
      cursor = remote.after;
      pending_before = remote.pending.size();
      if (pending_before != 0) wait = pending_wait(loop.pending_rounds, shared.settings.poll_spacing);
    } else {
      const std::uint64_t next_number = remote.next_number;
      const std::uint64_t next_generation = remote.generation + 1;
      remote = Remote{};
      remote.session = session;
      remote.generation = next_generation;
      remote.next_number = next_number;
    }
    generation = remote.generation;
  }
  if (shared.unsupported_now()) return shared.sleep(kUnsupportedPause);

  const auto started = BootClock::now();
  const auto answer = binding->client().list(cursor, wait);
  if (!answer) {
    if (const auto* refused = answer.error().relay()) {
      if (refused->status == 404) {
        shared.mark_unsupported(binding->team_id, kRelayLabel);
        return !shared.stopping.load();
      }
      if (refused->status == 410 && refused->code == "hosted_retired") {
        shared.mark_ended(*binding, kRelayLabel);
        return !shared.stopping.load();
      }
    }
    if (closed(answer)) return !shared.stopping.load();
  }
  if (shared.stopping.load()) return false;

  std::size_t pending_after = 0;
  {
    std::lock_guard slot(shared.vault->mutex);
    vault::Vault* open = Shared::vault_of(*shared.vault, *binding);
    if (open == nullptr) return true;
    const Readings readings = read_vault(*open);
    const std::uint64_t now = unix_now();
    {
      std::lock_guard lock(shared.remote_mutex);
      if (shared.remote.session != session || shared.remote.generation != generation) return true;
      take_list(shared.remote, answer, cursor, binding->team_id, readings.keys, readings.devices, now);
      pending_after = shared.remote.pending.size();
    }
    shared.publish_remote();
  }
  // Records still waiting, none of them opened and none new: the next look comes later.
  const bool nothing_new = answer && answer->questions.empty();
  if (pending_after == 0 || pending_after < pending_before || !nothing_new) loop.pending_rounds = 0;
  else ++loop.pending_rounds;
  // A relay that fails is asked again as the post loop asks it: ever later, up to 30 s, so
  // that an idle Mac does not knock on a dead or refusing relay every poll spacing.
  std::chrono::nanoseconds spacing = shared.settings.poll_spacing;
  if (answer) {
    loop.failures = 0;
    // A relay that answers before the wait with nothing new is not asked again sooner.
    if (pending_before != 0 && pending_after != 0 && nothing_new) spacing = std::max(spacing, wait);
  } else {
    spacing = std::max(spacing, with_jitter(relay_backoff(loop.failures)));
    ++loop.failures;
  }
  const auto spent = BootClock::now() - started;
  if (spent < spacing) return shared.sleep(spacing - spent);
  return !shared.stopping.load();
}

}  // namespace

void Shared::publish_remote() {
  bool replaced = false;
  {
    std::lock_guard lock(remote_mutex);
    std::vector<RemoteQuestion> list;
    list.reserve(remote.questions.size());
    for (const auto& [qid, question] : remote.questions) list.push_back(question);
    std::ranges::stable_sort(list, [](const RemoteQuestion& a, const RemoteQuestion& b) {
      if (a.question.record.expires_at != b.question.record.expires_at) {
        return a.question.record.expires_at < b.question.record.expires_at;
      }
      return a.number < b.number;
    });
    std::lock_guard view_lock(view_mutex);
    if (view.remote_questions != list || view.remote_problem != remote.problem) {
      view.remote_questions = std::move(list);
      view.remote_problem = remote.problem;
      replaced = true;
    }
  }
  if (replaced) changed();
}

void lister(std::shared_ptr<Shared> shared) {
  ListLoop loop;
  while (!shared->stopping.load() && list_once(*shared, loop)) {
  }
}

}  // namespace tovrel::questions::worker
