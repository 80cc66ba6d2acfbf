// What this computer knows of the feeds that the owner's other computers publish on the relay: the
// cursor through the relay's feed list, the newest readable feed of each other computer with the
// outcome of the newest attempt, and the list the window shows. Only Macs among the vault's
// trusted devices count; a feed is never taken on the relay's word for who sent it.
//
// Plain values; `Reader` and `OtherMacs` are guarded by the worker's `reader` and
// `other_macs` mutexes, the functions here take no lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/boot_clock.hpp"
#include "questions/client.hpp"
#include "questions/feed.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::questions::feed_reader {

using client::FeedList;
using client::FeedRecord;
using feed::Feed;
using vault::TrustedDevice;
using vault::questions::QuestionKey;

// A longer ciphertext text cannot hold a feed of the largest size.
inline constexpr std::size_t kMaxFeedCiphertext = 349526;
// A poll stops asking for more pages after this many in a row.
inline constexpr std::size_t kMaxPagesPerPoll = 16;

enum class FeedStatus : std::uint8_t { Unreadable = 0, Malformed = 1, Fine = 2 };

// The binding a reader state belongs to.
struct Session {
  std::filesystem::path vault_path;  // compared component by component
  std::array<std::uint8_t, 32> vault_id{};
  std::string team_id;
  friend bool operator==(const Session&, const Session&) = default;
};

struct Shown {
  std::string device;  // that Mac's uuid
  std::optional<std::pair<Feed, std::uint64_t>> feed;  // the feed and the Unix time it was read
  FeedStatus status = FeedStatus::Fine;
  std::uint64_t failed_at = 0;
};

// A Mac without a readable feed carries its problem in place of the feed.
using MacFeed = std::variant<Feed, FeedStatus>;

struct OtherMac {
  std::uint64_t device_id = 0;
  std::uint64_t at = 0;
  std::string uuid;
  std::string name;
  MacFeed feed;
  FeedStatus status = FeedStatus::Fine;
  friend bool operator==(const OtherMac&, const OtherMac&) = default;
};

struct OtherMacs {
  std::vector<OtherMac> macs;  // by name, then uuid
  std::optional<std::array<std::uint8_t, 32>> vault_id;
};

// The values of one pass.
struct ReadContext {
  std::string team_id;
  std::string own_uuid;
  std::vector<TrustedDevice> devices;
  std::optional<std::uint64_t> own_device_id;
  std::optional<QuestionKey> key;  // wiped with the context
};

// The relay ids, in `team_id`, of the trusted Macs other than this one.
std::set<std::uint64_t> other_macs(std::span<const TrustedDevice> devices, std::string_view team_id,
                                   std::string_view own_uuid, std::optional<std::uint64_t> own_device_id);

// The feed of one record; a status when it cannot be read or is not a feed of that record;
// none when the record itself is ignored (sequence number or key id out of form).
std::optional<std::variant<Feed, FeedStatus>> read_feed(const FeedRecord& record, std::string_view team_id,
                                                        const QuestionKey* key);

struct Reader {
  std::optional<Session> session;
  std::optional<BootClock::time_point> retry_at;
  std::optional<std::chrono::nanoseconds> backoff;
  std::uint64_t generation = 0;
  std::uint64_t after = 0;
  std::set<std::uint64_t> known;
  std::map<std::uint64_t, Shown> shown;
  // team id -> relay device id -> the highest sequence number accepted; kept across resets
  // so that an older feed never returns while the app runs.
  std::map<std::string, std::map<std::uint64_t, std::uint64_t>> seen;
  std::uint64_t failures = 0;

  // A new session (or none): everything but `seen` starts again.
  void reset(std::optional<Session> next);
  // The other computers that exist now; a Mac new to the set makes the next poll read from 0.
  void look_at(const std::set<std::uint64_t>& macs);
  // Takes one page read after `cursor`; true when the next page is to be asked for at once.
  bool take(const FeedList& list, std::uint64_t cursor, const ReadContext& context, std::uint64_t now);
  // No request before now + `wait` (a later pause already set stays).
  void wait(std::chrono::nanoseconds wait, BootClock::time_point now);
  // The Macs on show, by name then uuid.
  std::vector<OtherMac> macs(const ReadContext& context) const;
};

// The pause before the next request after a failed one; `failures` counts it when it was
// neither a 404 nor a rate pause. A closed request sets nothing.
void note_failure(Reader& reader, const client::QuestionsError& error, std::chrono::nanoseconds rate_pause,
                  BootClock::time_point now);

// After a successful poll that lasted `took`: a poll back early with nothing new doubles
// the spacing from `feed_retry` up to a minute; any other clears it.
void note_poll(Reader& reader, bool anything_new, std::chrono::nanoseconds took, std::chrono::nanoseconds poll_spacing,
               std::chrono::nanoseconds feed_retry, BootClock::time_point now);

}  // namespace tovrel::questions::feed_reader
