/*
 * Tracks one streak of failures per vault and decides for each failure whether it earns a log
 * line, an alert, both or neither. `failure` opens or extends the streak, builds a line from
 * cleaned fields and hands it to `append`; `success` closes the streak with a recovery line, and
 * `retain` drops streaks silently. Durations are measured on the caller's steady `now`, while
 * printed times come from `clock`. Logging is best effort: `append` reports nothing, so the streak
 * advances even when a line could not be written.
 */
#include "desktop/sync_worker/health.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "sync/folder_sync.hpp"
#include "vault/agent_records/agents.hpp"

namespace tovrel::desktop::sync_health {

namespace fs = std::filesystem;
using ::tovrel::sync::SyncError;
using ::tovrel::sync::SyncErrorKind;

namespace {

constexpr std::size_t kIdLength = 64;
constexpr std::size_t kHashPrefix = 12;

// The return after the switch covers a value outside the enumerators.
std::string_view kind_word(SyncKind kind) {
  switch (kind) {
    case SyncKind::Folder: return "folder";
    case SyncKind::Relay: return "relay";
    case SyncKind::Connect: return "connect";
  }
  return "folder";
}

// How long a streak of this error lasts before the owner hears of it, and the alert's kind.
std::optional<std::pair<std::chrono::seconds, std::uint8_t>> alert_rule(SyncError error) {
  using std::chrono::seconds;
  // An empty rule means that this error raises no alert however long it lasts. NotDownloaded gets
  // 600 seconds, twice the wait of the others.
  switch (error.kind()) {
    case SyncErrorKind::FolderUnavailable:
    case SyncErrorKind::RelayUnreachable: return std::nullopt;  // outside the owner's reach here
    case SyncErrorKind::NotDownloaded: return std::pair{seconds(600), std::uint8_t{0}};
    case SyncErrorKind::NeedsPassphrase: return std::pair{seconds(300), std::uint8_t{1}};
    case SyncErrorKind::Damaged: return std::pair{seconds(300), std::uint8_t{2}};
    default: return std::pair{seconds(300), std::uint8_t{3}};
  }
}

// The sentence without control characters (C0, DEL and C1) and with double quotes as
// apostrophes, so that one line stays one line and its quoted field stays closed.
std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) continue;
    // U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += c == '"' ? '\'' : static_cast<char>(c);
  }
  return out;
}

// Adds the inner kind in brackets for the errors that carry one, such as "Relay(Busy)", so that
// lines with different causes can be told apart.
std::string error_name(SyncError error) {
  std::string name(::tovrel::sync::kind_name(error.kind()));
  switch (error.kind()) {
    case SyncErrorKind::Vault: return fmt::format("{}({})", name, vault::kind_name(error.vault_kind()));
    case SyncErrorKind::LinkInvalid: return fmt::format("{}({})", name, ::tovrel::sync::refusal_name(error.link_refusal()));
    case SyncErrorKind::Relay: return fmt::format("{}({})", name, ::tovrel::sync::refusal_name(error.relay_refusal()));
    default: return name;
  }
}

}  // namespace

// Reshapes the text of `format_utc` into one field without spaces: 1'800'000'000 becomes
// "2027-01-15T08:00:00Z". A time before 1970 is printed as the epoch, since the formatter takes an
// unsigned count.
std::string utc(WallClock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  std::string text = vault::agents::format_utc(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
  if (const auto cut = text.rfind(" UTC"); cut != std::string::npos) text.resize(cut);
  if (const auto space = text.find(' '); space != std::string::npos) text[space] = 'T';
  return text + "Z";
}

// Drops other characters instead of replacing them, and the limit counts the kept ones. "vault 1/"
// becomes "vault1", and an id with nothing left becomes "-", so the field is not empty.
std::string clean_id(std::string_view id) {
  std::string out;
  for (const char c : id) {
    if (out.size() == kIdLength) break;
    const auto u = static_cast<unsigned char>(c);
    if (u < 128 && (std::isalnum(u) != 0 || c == '_' || c == '-')) out += c;
  }
  return out.empty() ? "-" : out;
}

std::string hash_prefix(const std::optional<std::string>& hash) {
  // Eleven characters are too few for a prefix and give "-".
  if (!hash || hash->size() < kHashPrefix) return "-";
  // The whole hash is checked, not just the part shown, so one odd character anywhere gives "-".
  for (const char c : *hash) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return "-";
  }
  std::string out = hash->substr(0, kHashPrefix);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string failure_line(WallClock::time_point now, std::string_view vault_id, SyncKind kind, SyncError error,
                         const LogDetails& details, std::uint64_t repeats) {
  std::string line = fmt::format("{} sync-failed vault={} kind={} error={} text=\"{}\" file={} hash={} last={}", utc(now),
                                 clean_id(vault_id), kind_word(kind), error_name(error), clean_text(error.text()),
                                 details.file ? ::tovrel::sync::status_name(*details.file) : "-",
                                 hash_prefix(details.hash), hash_prefix(details.last));
  if (repeats > 0) line += fmt::format(" repeats={}", repeats);
  return line + "\n";
}

std::string recovery_line(WallClock::time_point now, std::string_view vault_id, const Streak& streak) {
  return fmt::format("{} sync-ok vault={} kind={} after={} failures since={}\n", utc(now), clean_id(vault_id),
                     kind_word(streak.kind), streak.count, utc(streak.since_wall));
}

void append(const std::optional<fs::path>& path, std::string_view line) {
  if (!path) return;
  std::error_code ec;
  const fs::path parent = path->parent_path();
  // Missing folders are made one by one with mode 0700, so the log's folders are private to the
  // user from the start. Folders that exist keep their mode.
  if (!parent.empty() && !fs::is_directory(parent, ec)) {
    std::vector<fs::path> missing;
    for (fs::path p = parent; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      // The root is its own parent, so without this the walk upwards would not end.
      if (p == p.parent_path()) break;
    }
    // The list was filled deepest first; going backwards creates each parent before its child.
    // EEXIST is accepted because another process may have made the folder meanwhile.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return;
    }
    // EEXIST is also what mkdir answers for a plain file at that path, so the result is checked
    // again.
    if (!fs::is_directory(parent, ec)) return;
  }
  // A log that does not exist sets `ec` and skips the rotation. With 262'000 bytes present, a
  // 200-byte line would reach 262'200, past 262'144, so the log moves to ".1" and replaces the
  // previous one there. An empty log is not rotated, even for a very long line.
  const auto size = fs::file_size(*path, ec);
  if (!ec && size > 0 && size + line.size() > kLogLimit) {
    fs::rename(*path, fs::path(path->string() + ".1"), ec);
    if (ec) return;
  }
  // O_APPEND puts each write at the current end even with several writers, and O_NOFOLLOW makes
  // the open fail if the log itself is a symbolic link. The mode here applies just to a new file,
  // hence the fchmod for one that exists.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  // One write of the whole line, so lines of two writers never interleave.
  (void)::write(fd, line.data(), line.size());
  ::close(fd);
}

fs::path sync_log_path(const fs::path& data_dir) {
  if (paths::data_home() && ::tovrel::sync::same_path(data_dir, paths::data_dir())) {
    return paths::log_dir() / "sync.log";
  }
  return data_dir / "logs" / "sync.log";
}

std::optional<Alert> SyncHealth::failure(Instant now, const std::string& vault_id, SyncKind kind, SyncError error,
                                         const std::function<LogDetails()>& details) {
  // Read once, so the first line of a streak bears the same time that the recovery line later
  // gives as `since`.
  const auto wall = clock();
  auto [it, fresh] = streaks_.try_emplace(vault_id);
  Streak& streak = it->second;
  if (fresh) {
    streak.since = now;
    streak.since_wall = wall;
  }
  streak.kind = kind;
  if (streak.count != UINT64_MAX) ++streak.count;

  std::optional<std::uint64_t> write_with;
  // A first or changed error is written at once with no repeat count. The same error within 10
  // minutes of the last line is merely counted; after that, a line reports the count. Failures at
  // 0, 1, 2 and 11 minutes give two lines, the second with repeats=2.
  if (!streak.last_written || streak.last_error != error) {
    write_with = 0;
  } else if (now - *streak.last_written < kRepeatLineEvery) {
    if (streak.repeats != UINT64_MAX) ++streak.repeats;
  } else {
    write_with = streak.repeats;
  }
  if (write_with) {
    // `details` is called just here, so its cost is spared for failures that are merely counted.
    // An empty function gives dashes in those fields.
    append(log_path, failure_line(wall, vault_id, kind, error, details ? details() : LogDetails{}, *write_with));
    streak.last_error = error;
    streak.last_written = now;
    streak.repeats = 0;
  }

  const auto rule = alert_rule(error);
  // The wait comes from the current error but runs from the start of the streak, whatever errors
  // came before. If a relay is unreachable for 400 seconds and the next failure is Damaged, the
  // alert is raised at once.
  if (!rule || streak.alerted || now - streak.since < rule->first) return std::nullopt;
  streak.alerted = true;
  return Alert{vault_id, rule->second};
}

void SyncHealth::success(const std::string& vault_id) {
  auto it = streaks_.find(vault_id);
  if (it == streaks_.end()) return;
  // Copied because the erase destroys the entry that the recovery line still needs.
  const Streak streak = it->second;
  streaks_.erase(it);
  append(log_path, recovery_line(clock(), vault_id, streak));
}

void SyncHealth::retain(const std::optional<std::string>& current) {
  std::erase_if(streaks_, [&](const auto& entry) { return !current || entry.first != *current; });
}

}  // namespace tovrel::desktop::sync_health
