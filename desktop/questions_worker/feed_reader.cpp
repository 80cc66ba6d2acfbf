/*
 * Decides which feeds from the relay's list may be shown and when the relay is asked next. For
 * each pass `look_at` sets the expected Macs, `take` digests a page through `read_feed` and moves
 * the cursor `after`, and `macs` turns the entries in `shown` into the window's list. `note_poll`
 * and `note_failure` then set `retry_at`. The vault's device list decides who a sender is, and
 * `seen` keeps an older feed from replacing an accepted one.
 */
#include "desktop/questions_worker/feed_reader.hpp"

#include <algorithm>

#include "questions/envelope.hpp"
#include "desktop/questions_worker/backoff.hpp"

namespace tovrel::questions::feed_reader {
namespace {

using vault::trusted_device::TrustedDeviceKind;


std::optional<std::uint64_t> relay_id(const TrustedDevice& device, std::string_view team_id) {
  const auto it = device.relay_devices.find(std::string(team_id));
  if (it == device.relay_devices.end()) return std::nullopt;
  return it->second;
}

// The trusted Mac, other than this one, that owns `device_id` in the team and has `uuid`
// (any uuid when none is asked for).
const TrustedDevice* owning_mac(std::span<const TrustedDevice> devices, std::string_view team_id,
                                std::string_view own_uuid, std::uint64_t device_id,
                                std::optional<std::string_view> uuid) {
  for (const auto& d : devices) {
    if (d.kind != TrustedDeviceKind::Mac || d.uuid == own_uuid) continue;
    if (uuid && d.uuid != *uuid) continue;
    // An empty id never equals a number, so a Mac without an id in this team cannot match.
    if (relay_id(d, team_id) == device_id) return &d;
  }
  return nullptr;
}

}  // namespace

std::set<std::uint64_t> other_macs(std::span<const TrustedDevice> devices, std::string_view team_id,
                                   std::string_view own_uuid, std::optional<std::uint64_t> own_device_id) {
  std::set<std::uint64_t> out;
  for (const auto& d : devices) {
    if (d.kind != TrustedDeviceKind::Mac || d.uuid == own_uuid) continue;
    const auto id = relay_id(d, team_id);
    // Also drops a device entry with another uuid that carries this computer's own relay id. When
    // the own id is unknown, nothing is dropped by this test.
    if (id && id != own_device_id) out.insert(*id);
  }
  return out;
}

std::optional<std::variant<Feed, FeedStatus>> read_feed(const FeedRecord& record, std::string_view team_id,
                                                        const QuestionKey* key) {
  if (record.seq < 1 || record.seq > feed::kMaxSeq || !envelope::valid_key_id(record.key_id)) return std::nullopt;
  // The length is checked before opening, so an oversized text costs no decryption.
  if (key == nullptr || record.key_id != key->key_id() || record.ciphertext.size() > kMaxFeedCiphertext) {
    return FeedStatus::Unreadable;
  }
  // Team, device, number and key id are bound into the seal: a record moved to another device or
  // given another number does not open.
  const auto plain =
      record.sealed().open(key->bytes(), feed::feed_aad(team_id, record.device_id, record.seq, record.key_id));
  if (!plain) return FeedStatus::Unreadable;
  auto parsed = Feed::parse(plain->bytes());
  if (!parsed || parsed->seq != record.seq) return FeedStatus::Malformed;
  return std::move(*parsed);
}

void Reader::reset(std::optional<Session> next) {
  session = std::move(next);
  retry_at.reset();
  backoff.reset();
  // Raised and never cleared, so work begun under one session can be told from the next.
  ++generation;
  after = 0;
  known.clear();
  shown.clear();
  failures = 0;
}

void Reader::look_at(const std::set<std::uint64_t>& macs) {
  const bool newcomer = std::ranges::any_of(macs, [&](std::uint64_t id) { return !known.contains(id); });
  // A new Mac's records may lie before the cursor. With `known` {2} and `macs` {2, 3} reading
  // starts again at 0; with {2} alone the cursor stays.
  if (!macs.empty() && newcomer) after = 0;
  std::erase_if(shown, [&](const auto& entry) { return !macs.contains(entry.first); });
  known = macs;
}

bool Reader::take(const FeedList& list, std::uint64_t cursor, const ReadContext& context, std::uint64_t now) {
  // With cursor 40 and a list at change 3 the page is skipped, the entries on show stay, and the
  // caller is told to read again from 0.
  if (list.change < cursor) {  // the relay's numbering started again
    after = 0;
    return true;
  }
  auto& seen_here = seen[context.team_id];
  const QuestionKey* key = context.key ? &*context.key : nullptr;
  std::uint64_t high = cursor;
  for (const auto& record : list.feeds) {
    high = std::max(high, record.change);
    if (context.own_device_id == record.device_id) continue;
    const std::uint64_t q = seen_here.contains(record.device_id) ? seen_here[record.device_id] : 0;
    auto read = read_feed(record, context.team_id, key);
    if (!read) continue;
    if (auto* got = std::get_if<Feed>(&*read)) {
      // The uuid inside the feed must belong to the Mac that the vault lists under this relay id,
      // so one Mac cannot publish in another's name.
      if (!owning_mac(context.devices, context.team_id, context.own_uuid, record.device_id, got->mac.device)) continue;
      const auto it = shown.find(record.device_id);
      // Over a feed on show only a higher number wins. With none on show, an equal number is
      // enough: after a reset with `q` 4, feed 4 appears again and feed 3 does not.
      const bool newer = (it != shown.end() && it->second.feed)
                             ? record.seq > q && record.seq > it->second.feed->first.seq
                             : record.seq >= q;
      if (!newer) continue;
      seen_here[record.device_id] = std::max(q, record.seq);
      std::string uuid = got->mac.device;
      shown[record.device_id] = Shown{std::move(uuid), std::pair{std::move(*got), now}, FeedStatus::Fine, 0};
      continue;
    }
    const FeedStatus status = std::get<FeedStatus>(*read);
    // A failed record does not raise `seen`, so a readable feed with the same number can still be
    // accepted later.
    if (record.seq <= q) continue;
    // The last good feed stays on show and is only marked with the newer failure.
    if (const auto it = shown.find(record.device_id); it != shown.end()) {
      it->second.status = status;
      it->second.failed_at = now;
    } else if (const auto* mac =
                   owning_mac(context.devices, context.team_id, context.own_uuid, record.device_id, std::nullopt)) {
      shown[record.device_id] = Shown{mac->uuid, std::nullopt, status, now};
    }
  }
  const std::set<std::uint64_t> present(list.present.begin(), list.present.end());
  std::erase_if(shown, [&](const auto& entry) { return !present.contains(entry.first); });
  // While more pages follow, the cursor goes only as far as this page's records, or the rest would
  // be skipped. Records up to 11 and a list at 20 give 11 with `more`, 20 without.
  const std::uint64_t next = (list.more || high > list.change) ? high : list.change;
  after = std::max(after, next);
  return list.more;
}

void Reader::wait(std::chrono::nanoseconds pause, BootClock::time_point now) {
  const auto until = now + pause;
  if (!retry_at || *retry_at < until) retry_at = until;
}

std::vector<OtherMac> Reader::macs(const ReadContext& context) const {
  std::vector<OtherMac> out;
  for (const auto& [device_id, entry] : shown) {
    // Checked again against the current devices, so an entry vanishes once its Mac leaves the
    // vault's list, and the name is the vault's.
    const auto* mac = owning_mac(context.devices, context.team_id, context.own_uuid, device_id, entry.device);
    if (mac == nullptr) continue;
    if (entry.feed) {
      out.push_back(OtherMac{device_id, entry.feed->second, mac->uuid, mac->name, entry.feed->first, entry.status});
    } else if (entry.status != FeedStatus::Fine) {
      out.push_back(OtherMac{device_id, entry.failed_at, mac->uuid, mac->name, entry.status, FeedStatus::Fine});
    }
  }
  std::ranges::stable_sort(out, [](const OtherMac& a, const OtherMac& b) {
    return std::tie(a.name, a.uuid) < std::tie(b.name, b.uuid);
  });
  return out;
}

void note_failure(Reader& reader, const client::QuestionsError& error, std::chrono::nanoseconds rate_pause,
                  BootClock::time_point now) {
  if (std::holds_alternative<client::QuestionsError::Closed>(error.value)) return;
  const auto* relay = error.relay();
  if (relay && relay->status == 404) return reader.wait(worker::kUnsupportedPause, now);
  if (relay && relay->code == "feed_rate") return reader.wait(rate_pause, now);
  // The base is taken before counting this failure, so the first one gets the shortest pause.
  const auto base = worker::relay_backoff(reader.failures);
  ++reader.failures;
  reader.wait(worker::with_jitter(base), now);
}

void note_poll(Reader& reader, bool anything_new, std::chrono::nanoseconds took, std::chrono::nanoseconds poll_spacing,
               std::chrono::nanoseconds feed_retry, BootClock::time_point now) {
  reader.failures = 0;
  // `wait` only lengthens a pause, so the old one must go first.
  reader.retry_at.reset();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(took);
  // Whole seconds are compared: 22.9 s counts as 22 and is early, 23 s is not.
  if (!anything_new && whole.count() + 2 <= 24) {
    reader.backoff = worker::next_feed_backoff(reader.backoff, feed_retry);
    reader.wait(worker::with_jitter(*reader.backoff), now);
    return;
  }
  reader.backoff.reset();
  // Waits out the rest of the spacing: 1.5 s after a 0.5 s poll at 2 s spacing, nothing after a
  // longer poll.
  reader.wait(std::max(poll_spacing - took, std::chrono::nanoseconds::zero()), now);
}

}  // namespace tovrel::questions::feed_reader
