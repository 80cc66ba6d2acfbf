// The loop of "tovrel-feed-publish": it watches the open vault's change counter and epoch,
// publishes this computer's feed when they moved (at most once per spacing) or when the feed grew
// old, and withdraws the feed when nobody can read it or the owner turned it off.
#include <algorithm>

#include "desktop/questions_worker/feed_publishing.hpp"
#include "desktop/questions_worker/feed_state.hpp"
#include "desktop/questions_worker/loops.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {
namespace {

// The loop never spins faster than this, whatever the settings say.
constexpr std::chrono::milliseconds kLeastPause{50};

// What one look at the vault gave: whether anybody reads the feed, and the vault state.
struct Look {
  bool audience = false;
  feed::BuiltMark mark;
};

std::optional<Look> look_at_vault(Shared& shared, const Active& binding) {
  std::lock_guard lock(shared.vault->mutex);
  vault::Vault* open = Shared::vault_of(*shared.vault, binding);
  if (open == nullptr) return std::nullopt;
  const auto devices = open->trusted_devices();
  const auto conn = open->connection();
  if (!devices || !conn) return std::nullopt;
  // One counter read is the whole cost of a pass in which nothing changed.
  return Look{feed::has_audience(*devices, binding.team_id, binding.device.uuid),
              feed::BuiltMark{(*conn)->total_changes(), open->epoch()}};
}

void withdraw_step(Shared& shared, std::chrono::nanoseconds pause) {
  const auto binding = shared.binding();
  if (!binding || !shared.settings.feed_cleanup) {
    (void)shared.sleep(pause);
    return;
  }
  bool later = false;
  {
    std::lock_guard lock(shared.feed_mutex);
    if (shared.feed.binding_key != binding->team_id) {
      shared.feed.withdraw = false;  // nothing of this binding is on the relay
      return;
    }
    later = shared.feed.retry_at && *shared.feed.retry_at > BootClock::now();
  }
  if (later) {
    (void)shared.sleep(pause);
    return;
  }
  if (!delete_feed_now(shared, *binding)) {
    std::lock_guard lock(shared.feed_mutex);
    feed::back_off(shared.feed, BootClock::now());
  }
  (void)shared.sleep(pause);
}

void publish_step(Shared& shared, std::chrono::nanoseconds pause) {
  const auto binding = feed_session(shared);
  if (!binding) {
    (void)shared.sleep(pause * 4);
    return;
  }
  const auto look = look_at_vault(shared, *binding);
  if (!look) {
    (void)shared.sleep(pause);
    return;
  }
  if (!look->audience) {
    {
      std::lock_guard lock(shared.feed_mutex);
      if (shared.feed.landed) shared.feed.withdraw = true;
    }
    (void)shared.sleep(pause);
    return;
  }
  feed::PublishStep step;
  {
    std::lock_guard lock(shared.feed_mutex);
    step = feed::decide(shared.feed, look->mark,
                        feed::PublisherSettings{pause, shared.settings.feed_spacing, shared.settings.feed_refresh},
                        BootClock::now());
  }
  if (const auto* wait = std::get_if<feed::PauseFor>(&step)) {
    (void)shared.sleep(wait->wait);
    return;
  }
  (void)publish_feed(shared, *binding, std::get<feed::PublishNow>(step).force);
  (void)shared.sleep(pause);
}

}  // namespace

void feed_publisher(std::shared_ptr<Shared> shared) {
  const std::chrono::nanoseconds pause = std::max<std::chrono::nanoseconds>(shared->settings.post_pause, kLeastPause);
  while (!shared->stopping.load()) {
    bool withdraw = false;
    {
      std::lock_guard lock(shared->feed_mutex);
      withdraw = shared->feed.withdraw;
    }
    if (withdraw) {
      withdraw_step(*shared, pause);
    } else {
      publish_step(*shared, pause);
    }
  }
}

}  // namespace tovrel::questions::worker
