// The loop of "tovrel-feed-read": it long-polls the relay's feed list of the binding's
// questions team, opens the feeds of the owner's other computers and publishes what it read as
// `other_macs`. A page is taken under the vault slot and the `reader` mutex, so a page of a
// session that ended meanwhile is dropped by the generation check.
#include <algorithm>

#include "desktop/questions_worker/feed_reader.hpp"
#include "desktop/questions_worker/loops.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {
namespace {

using feed_reader::ReadContext;
using namespace std::chrono_literals;

constexpr auto kNoVaultPause = 2s;
constexpr auto kLongestServedPause = 1s;

void publish_feeds(Shared& shared, const feed_reader::Reader& reader, const ReadContext& context,
                   const Active& binding) {
  auto macs = reader.macs(context);
  bool changed = false;
  {
    std::lock_guard lock(shared.other_macs_mutex);
    auto& shown = shared.other_macs;
    changed = !(shown.macs == macs && shown.vault_id == binding.vault_id);
    shown.macs = std::move(macs);
    shown.vault_id = binding.vault_id;
  }
  if (changed) shared.changed();
}

// The context of a pass, read with the vault slot held; none when the vault is not the
// binding's (`forget` set) or its devices cannot be read.
std::optional<ReadContext> read_context(vault::Vault& open, const Active& binding, std::uint64_t own_id) {
  auto devices = open.trusted_devices();
  if (!devices) return std::nullopt;
  ReadContext context;
  context.team_id = binding.team_id;
  context.own_uuid = binding.device.uuid;
  context.devices = std::move(*devices);
  context.own_device_id = own_id;
  if (auto key = open.question_key(); key && *key) context.key = std::move(**key);
  return context;
}

enum class Poll { Done, Again };

// One long poll of up to 16 pages; Again when the pass is to start over at once.
Poll long_poll(Shared& shared, const Active& binding, std::uint64_t own_id, std::uint64_t cursor,
               std::uint64_t generation) {
  const auto relay = binding.client();
  const auto start = BootClock::now();
  std::size_t pages = 0;
  bool anything_new = false;
  std::chrono::nanoseconds wait = client::kMaxWait;
  while (true) {
    const auto list = relay.feeds(cursor, wait);
    if (shared.stopping.load()) return Poll::Again;
    if (!list) {
      if (list.error().path_ended()) {
        shared.mark_ended(binding, "Tovrel");
      } else {
        std::lock_guard lock(shared.reader_mutex);
        feed_reader::note_failure(shared.reader, list.error(), shared.settings.rate_pause, BootClock::now());
      }
      return Poll::Again;
    }
    const bool page_new = !list->feeds.empty() || list->change < cursor;
    bool again = false;
    {
      std::unique_lock slot(shared.vault->mutex);
      vault::Vault* open = Shared::vault_of(*shared.vault, binding);
      if (open == nullptr) {
        slot.unlock();
        shared.forget_feeds();
        return Poll::Again;
      }
      auto context = read_context(*open, binding, own_id);
      if (!context) return Poll::Again;
      std::lock_guard lock(shared.reader_mutex);
      if (shared.reader.generation != generation) return Poll::Again;
      again = shared.reader.take(*list, cursor, *context, unix_now());
      publish_feeds(shared, shared.reader, *context, binding);
      cursor = shared.reader.after;
    }
    ++pages;
    anything_new = anything_new || page_new;
    if (!again || pages >= feed_reader::kMaxPagesPerPoll) break;
    wait = std::chrono::seconds(0);
  }
  std::lock_guard lock(shared.reader_mutex);
  if (shared.reader.generation != generation) return Poll::Again;
  const auto now = BootClock::now();
  feed_reader::note_poll(shared.reader, anything_new, now - start, shared.settings.poll_spacing,
                         shared.settings.feed_retry, now);
  return Poll::Done;
}

void reading_pass(Shared& shared) {
  std::optional<Active> binding;
  if (shared.settings.feed_cleanup) binding = shared.binding();
  const auto own_id = binding ? binding->member->device_id() : std::nullopt;
  if (!binding || !own_id) {
    bool had = false;
    {
      std::lock_guard lock(shared.reader_mutex);
      had = shared.reader.session.has_value();
    }
    if (had) shared.forget_feeds();
    (void)shared.sleep(kNoBindingPause);
    return;
  }

  std::uint64_t cursor = 0;
  std::uint64_t generation = 0;
  bool nobody = true;
  {
    std::unique_lock slot(shared.vault->mutex);
    vault::Vault* open = Shared::vault_of(*shared.vault, *binding);
    if (open == nullptr) {
      slot.unlock();
      shared.forget_feeds();
      (void)shared.sleep(kNoVaultPause);
      return;
    }
    auto context = read_context(*open, *binding, *own_id);
    if (!context) {
      slot.unlock();
      (void)shared.sleep(kNoVaultPause);
      return;
    }
    std::lock_guard lock(shared.reader_mutex);
    feed_reader::Session session{binding->vault_path, binding->vault_id, binding->team_id};
    if (shared.reader.session != session) shared.reader.reset(std::move(session));
    const auto macs = feed_reader::other_macs(context->devices, binding->team_id, binding->device.uuid, *own_id);
    shared.reader.look_at(macs);
    publish_feeds(shared, shared.reader, *context, *binding);
    nobody = macs.empty();
    cursor = shared.reader.after;
    generation = shared.reader.generation;
  }
  if (nobody) {
    (void)shared.sleep(kNoVaultPause);
    return;
  }
  std::optional<std::chrono::nanoseconds> left;
  {
    std::lock_guard lock(shared.reader_mutex);
    const auto now = BootClock::now();
    if (shared.reader.retry_at && *shared.reader.retry_at > now) {
      left = std::min<std::chrono::nanoseconds>(*shared.reader.retry_at - now, kLongestServedPause);
    }
  }
  if (left) {
    // A pause is served in short steps, each after a fresh look at the binding and the vault.
    (void)shared.sleep(*left);
    return;
  }
  (void)long_poll(shared, *binding, *own_id, cursor, generation);
}

}  // namespace

void feed_reading(std::shared_ptr<Shared> shared) {
  while (!shared->stopping.load()) reading_pass(*shared);
}

void Shared::forget_feeds() {
  bool had = false;
  {
    std::lock_guard lock(reader_mutex);
    reader.reset(std::nullopt);
    std::lock_guard shown(other_macs_mutex);
    had = !other_macs.macs.empty() || other_macs.vault_id.has_value();
    other_macs.macs.clear();
    other_macs.vault_id.reset();
  }
  if (had) changed();
}

}  // namespace tovrel::questions::worker
