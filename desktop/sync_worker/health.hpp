// The sync health log "sync.log": per vault, a streak of sync failures in a row, with one
// short line when a streak starts, when its error changes, every 10 minutes while it lasts
// and when the vault syncs again; and the one alert of a streak that lasted too long.
// Lines carry vault ids, error kinds, file states and short hash prefixes, never a secret
// or vault content (an error's sentence is fixed text; see sync/sync_error.hpp).
//
// Thread-safety: none of its own; the sync worker's shared record keeps it under a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sync/sync_error.hpp"

namespace tovrel::desktop::sync_health {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using WallClock = std::chrono::system_clock;

// The log rotates to "sync.log.1" before a line would take it past this size.
inline constexpr std::uintmax_t kLogLimit = 262'144;
// A failure that repeats writes a line no more often than this.
inline constexpr auto kRepeatLineEvery = std::chrono::seconds(600);

enum class SyncKind : std::uint8_t { Folder = 0, Relay = 1, Connect = 2 };

// What a failure line says about the synced file; made only when a line is written.
struct LogDetails {
  std::optional<std::string> hash;  // the synced file's hash (folder sync)
  std::optional<std::string> last;  // the file hash recorded at the last completed sync
  std::optional<::tovrel::sync::FileStatus> file;
};

struct Streak {
  Instant since{};
  WallClock::time_point since_wall{};
  // The error of the last written line: its kind and, for the three kinds that carry one,
  // its inner kind.
  ::tovrel::sync::SyncError last_error = ::tovrel::sync::SyncErrorKind::NotEnabled;
  std::optional<Instant> last_written;
  std::uint64_t count = 0;
  std::uint64_t repeats = 0;
  bool alerted = false;
  SyncKind kind = SyncKind::Folder;
};

// Which alert a long failure raises: 0 file not downloaded, 1 needs the passphrase,
// 2 damaged copy, 3 anything else.
using Alert = std::pair<std::string, std::uint8_t>;

class SyncHealth {
 public:
  std::optional<std::filesystem::path> log_path;
  std::function<WallClock::time_point()> clock = [] { return WallClock::now(); };

  // Counts a failure of `vault_id`; writes a line when due and answers the alert when the
  // streak has lasted long enough for its first (and only) one.
  std::optional<Alert> failure(Instant now, const std::string& vault_id, SyncKind kind, ::tovrel::sync::SyncError error,
                               const std::function<LogDetails()>& details);
  // Ends the vault's streak, with a recovery line when there was one.
  void success(const std::string& vault_id);
  // Forgets every streak of another vault than `current` (all without one), writing nothing.
  void retain(const std::optional<std::string>& current);

 private:
  std::map<std::string, Streak> streaks_;
};

// sync.log in the log folder of common/paths.hpp for the default data directory,
// else `data_dir`/logs/sync.log.
std::filesystem::path sync_log_path(const std::filesystem::path& data_dir);

// Line builders, exposed for their tests.
std::string utc(WallClock::time_point time);
std::string clean_id(std::string_view id);
std::string hash_prefix(const std::optional<std::string>& hash);
std::string failure_line(WallClock::time_point now, std::string_view vault_id, SyncKind kind,
                         ::tovrel::sync::SyncError error, const LogDetails& details, std::uint64_t repeats);
std::string recovery_line(WallClock::time_point now, std::string_view vault_id, const Streak& streak);
// Appends one line; every failure drops the line silently.
void append(const std::optional<std::filesystem::path>& path, std::string_view line);

}  // namespace tovrel::desktop::sync_health
