// The owner host: on the team owner's key-holder device it long-polls the relay for the runs
// that wait on it, decides each one, and releases the run's item keys sealed to that run or
// denies it. A known safe run whose items are not production credentials is released at
// once, at most `auto_limit` times per item and hour; every other run is put to the owner.
// The relay's suggestion and flags can only send a run to the owner, never release it. Every
// handled run leaves one line in "host.log"; everything else goes to standard error.
//
// Thread-safety: a host is one thread, and one more that watches a run while the owner is
// asked about it; only the stop flag of `serve` may be raised from another. Between processes, advisory locks on "host.lock" keep one host per team.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "common/thread.hpp"
#include "common/unique_fd.hpp"
#include "relay/cli_team/asker.hpp"
#include "relay/cli_team/client.hpp"
#include "relay/cli_team/keystore.hpp"
#include "relay/cli_team/settings.hpp"
#include "relay/records_api/host_release.hpp"

namespace tovrel_relay::cli::host {

inline constexpr std::uint32_t kDefaultAutoLimit = 30;
inline constexpr std::uint64_t kPollWaitSecs = 25;
inline constexpr std::size_t kMaxFailedRuns = 1000;

// The open lock files a host holds for its life: the legacy lock alone (held exclusively),
// or the legacy lock held shared and the team's lock held exclusively. Dropping it releases
// the locks; the files stay.
struct TeamHostLocks {
  std::vector<tovrel::files::UniqueFd> files;
};

struct HostContext {
  std::uint64_t wait = kPollWaitSecs;
  ids::TeamId team_id;  // as the relay reports it for the owner
  client::Client client;
  std::filesystem::path dir;  // the settings directory
  tovrel::broker::packs::RuleSet rules;
  std::uint32_t auto_limit = kDefaultAutoLimit;
  bool ask_all = false;
};

// The times of automatic releases per item uid, in memory only.
class AutoHistory {
 public:
  // Prunes the uid's times of an hour ago or more, then appends `now`.
  void record(const std::string& uid, std::uint64_t now);
  // The uid's releases less than an hour before `now`.
  std::uint64_t last_hour(const std::string& uid, std::uint64_t now) const;

 private:
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> times_;
};

struct HostVerdict {
  enum class Kind { Release, Unknown, Ask };
  Kind kind = Kind::Ask;
  std::string reason;  // for Ask: what the owner reads as "why ask"
};

// `Ended`: the run stopped waiting (a relay restart, a member's deny) while the owner was
// asked; nothing was sent.
enum class HostOutcome { Auto, Approved, Denied, UnknownItem, Expired, Ended, Error };

// "auto", "approved", "denied", "unknown_item", "expired", "ended" or "error".
std::string_view label(HostOutcome outcome);

// A host ready to serve: its locks held, the owner checked, the rule packs loaded.
struct Host {
  TeamHostLocks locks;
  HostContext context;
};

// Takes the locks (before any call to the relay), checks the owner, counts the keys, loads
// the rule packs and prints the banner.
std::expected<Host, CliError> start(const settings::Settings& settings, std::uint32_t auto_limit, bool ask_all);

// `start`, then `serve` until the relay ends it. `dialog` asks through the desktop dialog,
// else on the terminal.
std::expected<void, CliError> run(const settings::Settings& settings, std::uint32_t auto_limit, bool ask_all,
                                  bool dialog);

// The exclusively locked "host.lock" of `folder` (made private), never waited for.
std::expected<tovrel::files::UniqueFd, CliError> lock_host(const std::filesystem::path& folder);
// The legacy lock shared, then the lock of hosts/<team>/ exclusively.
std::expected<TeamHostLocks, CliError> lock_team_host(const std::filesystem::path& dir, const ids::TeamId& team);

// Long-polls and handles the listed runs one after another until a relay error ends it or
// `stop` is raised. Transport failures and "busy" are retried every 3 seconds.
std::expected<void, CliError> serve(const HostContext& context, Asker& asker, const std::atomic<bool>& stop);

// While the owner is asked about a run, looks every kWatchEvery whether the relay still lists
// it as waiting, and raises `ended` once it does not. Its thread "host-watch" is joined when
// the watch is dropped.
class RunWatch {
 public:
  static constexpr std::chrono::seconds kWatchEvery{2};

  RunWatch(const client::Client& client, std::uint64_t run_id);
  ~RunWatch();
  RunWatch(const RunWatch&) = delete;
  RunWatch& operator=(const RunWatch&) = delete;

  const std::atomic<bool>& ended() const { return ended_; }

 private:
  void watch(const client::Client& client, std::uint64_t run_id);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::atomic<bool> ended_{false};
  tovrel::NamedThread thread_;
};

// Decides one run and sends its release or deny. `now` in Unix seconds.
HostOutcome handle_request(const HostContext& context, Asker& asker, AutoHistory& history,
                           const api::HostRequestView& request, std::uint64_t now);

// The ordered rules of an automatic release; `keys` are the team's key entries.
HostVerdict evaluate(const HostContext& context, const api::HostRequestView& request,
                     std::span<const keystore::KeyEntry> keys, const AutoHistory& history, std::uint64_t now);

// For each item in order, the first entry of this relay with the item's uid; none when an
// item has no entry.
std::optional<std::vector<keystore::KeyEntry>> local_entries(const api::HostRequestView& request,
                                                              std::span<const keystore::KeyEntry> keys,
                                                              std::string_view relay_url);

// Appends the run's line to "host.log" in `dir`; reports its own failures on stderr.
void append_log(const std::filesystem::path& dir, const api::HostRequestView& request, HostOutcome outcome,
                std::uint64_t now);

// Sleeps `duration`, waking every 50 ms to see whether `stop` went up.
void sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds duration);

}  // namespace tovrel_relay::cli::host
