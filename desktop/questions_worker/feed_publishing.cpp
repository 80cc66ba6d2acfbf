/*
 * Turns the open vault into a sealed feed, uploads it to the relay and records the outcome in
 * `shared.feed` and `shared.view`. A caller takes a binding from `feed_session` and passes it to
 * `publish_feed` or `publish_after_spacing`; both run `publish_held` under `publish_lock`, which
 * sends a kept upload or builds a new one and acts on the relay's answer. Success goes through
 * `feed_landed`, and answers the attempt loop does not settle itself go to `feed_error`. The relay
 * refuses a number that is not newer, so the last landed one is kept in `landed_seq` and read from
 * the relay's list when unknown.
 */
#include "desktop/questions_worker/feed_publishing.hpp"

#include <algorithm>
#include <thread>

#include "questions/feed.hpp"
#include "questions/feed_build.hpp"
#include "desktop/questions_worker/backoff.hpp"
#include "desktop/questions_worker/feed_state.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {
namespace {

// The relay's feed list is read at most this many pages deep when looking for this computer's entry.
constexpr int kMaxListPages = 64;
// Two answers send the loop round again: a sequence clash and the first refusal for size.
constexpr int kAttempts = 3;
constexpr std::string_view kTovrel = "Tovrel";
constexpr auto kPublishSlice = std::chrono::milliseconds(200);

const client::QuestionsError::Relay* relay_of(const client::QuestionsError& error) { return error.relay(); }

// `Unchanged` counts as success for the caller: the feed that already stands has the same content.
enum class Built { Ready, Unchanged, Failed };

// Fills `out` only when it returns `Ready`. `seen_seq` is the landed number the caller started
// from; if `landed_seq` has moved since, the feed is built and sent even with equal content.
Built build_upload(Shared& shared, const Active& binding, std::uint64_t device_id, std::uint64_t seen_seq,
                   bool force, feed::PreparedUpload& out) {
  std::optional<std::uint64_t> landed_seq;
  {
    std::lock_guard lock(shared.feed_mutex);
    landed_seq = shared.feed.landed_seq;
  }
  // The number is fixed before the build because it goes into the feed itself, the sealed
  // associated data and the upload, and a reader rejects a feed whose inner number differs from
  // its record's.
  const std::uint64_t seq = feed::next_feed_seq(landed_seq, unix_now());
  std::optional<vault::questions::QuestionKey> key;
  std::optional<feed::Feed> built;
  {
    std::lock_guard lock(shared.vault->mutex);
    vault::Vault* open = Shared::vault_of(*shared.vault, binding);
    if (open == nullptr) return Built::Failed;
    auto read = open->question_key();
    if (!read || !*read) return Built::Failed;
    // Key and feed are moved out of the vault's scope, so digesting, fitting and sealing run
    // without the vault mutex.
    key = std::move(**read);
    auto made = feed::build_feed(*open, feed::MacIdentity{binding.device.uuid, binding.device.name}, seq, unix_now());
    if (!made) return Built::Failed;
    built = std::move(*made);
  }
  const std::string key_id = key->key_id();
  const auto digest = feed::content_digest(key_id, built->to_plaintext().bytes());
  bool small = false;
  {
    std::lock_guard lock(shared.feed_mutex);
    const auto& f = shared.feed;
    // With `landed_seq` 12 and `seen_seq` 10 the upload goes ahead whatever the digest says, since
    // the caller would otherwise report 10 as the number that stands.
    if (f.published && f.digest == digest && f.landed_seq == seen_seq && !force) return Built::Unchanged;
    small = f.small_limit;
  }
  auto fitted = feed::fit(*built, small ? feed::kSmallFeedBudget : feed::kFeedBudget, unix_now());
  if (!fitted) return Built::Failed;
  // Appended after fitting, so this byte comes on top of the budget given to `fit`.
  fitted->push_back('\n');
  auto sealed =
      envelope::Sealed::make(key->bytes(), feed::feed_aad(binding.team_id, device_id, seq, key_id), fitted->bytes());
  if (!sealed) return Built::Failed;
  // The digest belongs to the feed before fitting, the same value the next pass compares, so
  // trimming does not make an unchanged vault look changed.
  out = feed::PreparedUpload{std::move(*sealed), seq, digest};
  return Built::Ready;
}

// A kept upload is sent again only under the same key and while its number is still new.
std::optional<feed::PreparedUpload> reusable(Shared& shared, const Active& binding, std::uint64_t landed_seq) {
  std::optional<feed::PreparedUpload> kept;
  {
    std::lock_guard lock(shared.feed_mutex);
    kept = std::move(shared.feed.upload);
    // A moved-from optional still holds a value, so it has to be cleared by hand. The kept upload
    // leaves the state here even if the checks below then reject it.
    shared.feed.upload.reset();
  }
  if (!kept) return std::nullopt;
  std::lock_guard lock(shared.vault->mutex);
  vault::Vault* open = Shared::vault_of(*shared.vault, binding);
  if (open == nullptr) return std::nullopt;
  const auto key = open->question_key();
  // With `landed_seq` 12, a kept upload numbered 12 or lower is dropped, as is one sealed under a
  // key that has since been replaced.
  if (!key || !*key || (*key)->key_id() != kept->sealed.key_id || kept->seq <= landed_seq) return std::nullopt;
  return kept;
}

}  // namespace

std::optional<Active> feed_session(Shared& shared) {
  if (!shared.settings.feed_cleanup || !shared.feed_on.load()) return std::nullopt;
  auto binding = shared.binding();
  if (!binding) return std::nullopt;
  std::lock_guard lock(shared.feed_mutex);
  // Ties the feed state to this team before any caller reads it; a refusal here means no
  // publishing for now.
  if (!feed::bind_state(shared.feed, binding->team_id, BootClock::now())) return std::nullopt;
  return binding;
}

// Walks the relay's list from change 0 and keeps the entry with the highest sequence number for
// this device. An empty optional means there is no entry or no device id yet; only a failed
// request gives `FeedListFailed`.
std::expected<std::optional<OwnFeed>, FeedListFailed> own_feed(Shared& shared, const Active& binding) {
  const auto device_id = binding.member->device_id();
  if (!device_id) return std::optional<OwnFeed>{};
  const auto relay = binding.client();
  std::optional<client::FeedRecord> best;
  std::uint64_t cursor = 0;
  for (int page = 0; page < kMaxListPages; ++page) {
    // Zero seconds asks for an answer at once instead of a held poll.
    auto list = relay.feeds(cursor, std::chrono::seconds(0));
    if (!list) {
      feed_error(shared, binding, list.error());
      return std::unexpected(FeedListFailed{});
    }
    std::uint64_t high = cursor;
    for (auto& record : list->feeds) {
      high = std::max(high, record.change);
      if (record.device_id == *device_id && (!best || record.seq > best->seq)) best = std::move(record);
    }
    // A page that claims more but does not move past the cursor ends the walk; asking again would
    // fetch the same page until the limit.
    if (!list->more || high <= cursor) break;
    cursor = high;
  }
  if (!best) return std::optional<OwnFeed>{};
  {
    std::lock_guard lock(shared.feed_mutex);
    // The publisher's loop withdraws a feed without readers only if `landed` is set, so a feed
    // found from an earlier run has to set it too.
    shared.feed.landed = true;
  }
  return std::optional<OwnFeed>{OwnFeed{best->seq, feed::envelope_digest(best->sealed())}};
}

namespace {

// One publication; the caller holds `publish_lock`.
std::pair<bool, std::uint64_t> publish_held(Shared& shared, const Active& binding, bool force) {
  const auto device_id = binding.member->device_id();
  if (!device_id) return {false, 0};

  std::optional<std::uint64_t> seen;
  {
    std::lock_guard lock(shared.feed_mutex);
    seen = shared.feed.landed_seq;
  }
  // No number is known yet, so the relay is asked. Zero stands for "no entry" and is stored as
  // well, which spares the next publication the list request.
  if (!seen) {
    const auto own = own_feed(shared, binding);
    if (!own) return {false, 0};
    seen = *own ? (*own)->seq : 0;
    std::lock_guard lock(shared.feed_mutex);
    shared.feed.landed_seq = seen;
  }
  auto reuse = reusable(shared, binding, *seen);
  const auto relay = binding.client();

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    feed::PreparedUpload upload;
    // The kept upload gets the first attempt only; a further round builds anew with the state the
    // refusal left behind.
    if (reuse) {
      upload = std::move(*reuse);
      reuse.reset();
    } else {
      switch (build_upload(shared, binding, *device_id, *seen, force, upload)) {
        case Built::Failed: return {false, 0};
        case Built::Unchanged: return {true, *seen};
        case Built::Ready: break;
      }
    }
    const auto put = relay.put_feed(upload.seq, upload.sealed);
    if (put) {
      feed_landed(shared, upload.seq, upload.digest);
      return {true, upload.seq};
    }
    const auto* answer = relay_of(put.error());
    // Either an earlier try landed and its answer was lost, or the relay holds a higher number
    // than expected. Number and envelope digest must both match before it counts as landed, since
    // a different upload may carry the same number.
    if (answer && answer->code == "seq_not_newer") {
      const auto own = own_feed(shared, binding);
      if (!own) return {false, 0};
      if (*own && (*own)->seq == upload.seq && (*own)->envelope == feed::envelope_digest(upload.sealed)) {
        feed_landed(shared, upload.seq, upload.digest);  // the earlier try did land
        return {true, upload.seq};
      }
      // Locked only after `own_feed` has returned, because that function takes `feed_mutex`
      // itself.
      std::lock_guard lock(shared.feed_mutex);
      // With 10 stored and 12 on the relay, 12 is kept and the next build numbers from there.
      // Clearing `published` stops that build from ending as `Unchanged`.
      shared.feed.landed_seq = std::max(shared.feed.landed_seq.value_or(0), *own ? (*own)->seq : 0);
      shared.feed.published = false;
      continue;
    }
    if (answer && answer->status == 413) {
      std::lock_guard lock(shared.feed_mutex);
      // The first 413 switches to the small budget and tries again; a 413 with that budget already
      // in force only sets a pause. The flag stays set for later publications.
      if (shared.feed.small_limit) {
        shared.feed.retry_at = BootClock::now() + feed::kFeedPause;
        return {false, 0};
      }
      shared.feed.small_limit = true;
      continue;
    }
    if (answer && answer->code == "feed_limit") {
      std::lock_guard lock(shared.feed_mutex);
      // `dirty` keeps the change pending, as nothing was uploaded.
      shared.feed.dirty = true;
      shared.feed.retry_at = BootClock::now() + shared.settings.feed_spacing;
      return {false, 0};
    }
    if (transient(put.error())) {
      std::lock_guard lock(shared.feed_mutex);
      feed::back_off(shared.feed, BootClock::now());
      // The relay may have stored the feed although the answer was lost. Sending the identical
      // envelope later lets the digest comparison above recognise it.
      shared.feed.upload = std::move(upload);
      return {false, 0};
    }
    feed_error(shared, binding, put.error());
    return {false, 0};
  }
  // Reached when each attempt ended in a clash or a size refusal.
  std::lock_guard lock(shared.feed_mutex);
  feed::back_off(shared.feed, BootClock::now());
  shared.feed.dirty = true;
  return {false, 0};
}

}  // namespace

std::pair<bool, std::uint64_t> publish_feed(Shared& shared, const Active& binding, bool force) {
  std::lock_guard publishing(shared.publish_lock);
  return publish_held(shared, binding, force);
}

std::optional<std::uint64_t> publish_after_spacing(Shared& shared, const Active& binding) {
  // The spacing is waited out under the lock: a publication of the other thread that lands
  // while this one waits would otherwise make the relay refuse this one as too soon.
  std::lock_guard publishing(shared.publish_lock);
  while (true) {
    std::optional<Instant> last;
    {
      std::lock_guard lock(shared.feed_mutex);
      // Read anew each round, since a withdrawal can alter the feed state without holding
      // `publish_lock`.
      last = shared.feed.published_at;
    }
    if (!last) break;
    // With a spacing of 10 s and a publication 4 s ago, 6 s are left, slept in slices of at most
    // 200 ms.
    const auto left = shared.settings.feed_spacing - (BootClock::now() - *last);
    if (left <= std::chrono::nanoseconds::zero()) break;
    // Plain short sleeps, so a stop is seen within one slice.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kPublishSlice));
    if (shared.stopping.load()) return std::nullopt;
  }
  const auto [landed, seq] = publish_held(shared, binding, false);
  return landed ? std::optional<std::uint64_t>(seq) : std::nullopt;
}

void feed_landed(Shared& shared, std::uint64_t seq, const std::array<std::uint8_t, 32>& digest) {
  {
    std::lock_guard lock(shared.feed_mutex);
    feed::record_landed(shared.feed, seq, digest, BootClock::now());
  }
  bool had_problem = false;
  {
    std::lock_guard lock(shared.view_mutex);
    shared.view.feed_landed = seq;
    had_problem = shared.view.feed_problem.has_value();
    shared.view.feed_problem.reset();
  }
  // Called with both mutexes released, and only when a shown problem went away; a new landed
  // number alone does not trigger it.
  if (had_problem) shared.changed();
}

void feed_error(Shared& shared, const Active& binding, const client::QuestionsError& error) {
  const auto* answer = relay_of(error);
  // Tested before `path_ended`, so a 404 pauses the feed and does not end the binding here.
  if (answer && answer->status == 404) return feed_unsupported(shared, binding);
  if (error.path_ended()) return shared.mark_ended(binding, kTovrel);
  const auto now = BootClock::now();
  if (answer && answer->code == "feed_rate") {
    std::lock_guard lock(shared.feed_mutex);
    const auto until = now + shared.settings.rate_pause;
    // A pause is only ever lengthened: if `retry_at` is 90 s away and the rate pause is 60 s, the
    // 90 s stay.
    if (!shared.feed.retry_at || *shared.feed.retry_at < until) shared.feed.retry_at = until;
    shared.feed.dirty = true;
    return;
  }
  if (transient(error)) {
    std::lock_guard lock(shared.feed_mutex);
    feed::back_off(shared.feed, now);
  }
}

void feed_unsupported(Shared& shared, const Active& binding) {
  bool first = false;
  {
    std::lock_guard lock(shared.feed_mutex);
    shared.feed.unsupported_until = BootClock::now() + kUnsupportedPause;
    // Each 404 renews the pause, but the activity entry is written only when the team differs from
    // the last one reported, so the log does not fill with repeats.
    first = shared.feed.unsupported_key != binding.team_id;
    shared.feed.unsupported_key = binding.team_id;
  }
  {
    std::lock_guard lock(shared.view_mutex);
    shared.view.feed_problem = std::string(kFeedUnsupported);
  }
  if (first) feed_activity(shared, binding, std::nullopt, kFeedUnsupported);
  shared.changed();
}

// A refusal that is not transient is recorded like a deletion; otherwise the withdrawal would be
// tried again without end.
bool delete_feed_now(Shared& shared, const Active& binding) {
  const auto deleted = binding.client().call("DELETE", "/v1/feed", std::nullopt);
  if (!deleted && transient(deleted.error())) return false;
  {
    std::lock_guard lock(shared.feed_mutex);
    feed::record_deleted(shared.feed);
  }
  std::lock_guard lock(shared.view_mutex);
  shared.view.feed_landed.reset();
  return true;
}

void feed_activity(Shared& shared, const Active& binding, const std::optional<ActivityAgent>& agent,
                   std::string_view text) {
  std::lock_guard lock(shared.vault->mutex);
  vault::Vault* open = Shared::vault_of(*shared.vault, binding);
  // The entry is dropped when the vault of this binding is no longer open.
  if (open == nullptr) return;
  vault::agents::NewActivity entry;
  if (agent) entry.agent_id = static_cast<std::int64_t>(agent->id);
  entry.agent_name = agent ? agent->name : std::string(kTovrel);
  entry.operation = std::string(kFeedOperation);
  entry.decision = vault::agents::ActivityDecision::Error;
  entry.reason = std::string(text);
  (void)open->record_activity_for_items(entry, {});  // the log is a courtesy; the feed goes on
}

}  // namespace tovrel::questions::worker

namespace tovrel::questions::worker {

// The `worker::` prefix is needed: the bare name would find this one-argument member and not
// compile. A transient failure is dropped here, not tried again.
void Shared::delete_feed_now(const Active& binding) { (void)worker::delete_feed_now(*this, binding); }

}  // namespace tovrel::questions::worker
