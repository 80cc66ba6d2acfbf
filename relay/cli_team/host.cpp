/*
 * Runs the owner's side of key release as one loop: `run` gets a locked and checked Host from
 * `start`, then `serve` long-polls the relay and hands the listed runs one by one to
 * `handle_request`. That function matches the items to local keys, lets `evaluate` pick release,
 * unknown or ask, and for an ask blocks on the Asker while a RunWatch thread checks that the run
 * still waits. The outcome then goes to the log and to standard error. The AutoHistory made in
 * `serve` carries the hourly counts from run to run, and the locks must be held until serving
 * ends.
 */
#include "relay/cli_team/host.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/ascii.hpp"
#include "common/text.hpp"
#include "relay/cli_team/commands.hpp"
#include "relay/cli_team/owner.hpp"
#include "relay/cli_team/release.hpp"
#include "relay/cli_team/reply.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/runs/assessment.hpp"

namespace tovrel_relay::cli::host {
namespace {

namespace fs = std::filesystem;
using commands::clean;
using keystore::KeyEntry;
using tovrel::files::UniqueFd;

// Shared by pruning and counting in AutoHistory, so both agree on where the hour ends.
constexpr std::uint64_t kHourSecs = 3600;
constexpr std::chrono::seconds kRetryDelay{3};
// The shortest time between two polls when the first led to no handled run.
constexpr std::chrono::seconds kQuietPoll{1};
// The longest nap in `sleep_unless_stopped`, and so about the longest delay before a raised stop
// flag is seen.
constexpr std::chrono::milliseconds kStopCheck{50};
constexpr std::string_view kRequests = "/v1/host/requests";
constexpr std::string_view kUnknownItem = "Unknown item on this host.";
// The error code that `sent` reads as "the run is already over" instead of as a failure.
constexpr std::string_view kNotWaiting = "run_not_pending";
// One look at the waiting runs; a relay that does not answer in time is asked again.
constexpr std::chrono::seconds kWatchLimit{10};

void say(std::string_view line) { fmt::print(stderr, "{}\n", line); }

// O_CLOEXEC keeps the descriptor out of programs started by this process; an inherited copy would
// keep the flock alive after the host has gone. A failed open gives an empty UniqueFd, which the
// callers test for.
UniqueFd open_lock(const fs::path& file) {
  return UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

// Compares the whole word without regard to case or outer blanks, so " Production " counts.
bool is_production(std::string_view environment) {
  return tovrel::ascii::iequals(tovrel::text::trim_white_space(environment), "production");
}

// The key is duplicated through its own clone(), so the fields are copied by hand. A field added
// to KeyEntry must be added here too, or the copies that get released and assessed lack it.
KeyEntry clone_entry(const KeyEntry& e) {
  KeyEntry out;
  out.relay_url = e.relay_url;
  out.team = e.team;
  out.team_id = e.team_id;
  out.uid = e.uid;
  out.item_id = e.item_id;
  out.name = e.name;
  out.env_name = e.env_name;
  out.environment = e.environment;
  out.hosts = e.hosts;
  out.risk = e.risk;
  out.scope = e.scope;
  out.reversibility = e.reversibility;
  out.key = e.key.clone();
  out.created_at = e.created_at;
  return out;
}

struct LogItem {
  std::string uid;
  std::string name;

  static constexpr std::string_view kName = "LogItem";
  static constexpr auto fields() {
    using tovrel::json::fields::field;
    return std::tuple{field("uid", &LogItem::uid), field("name", &LogItem::name)};
  }
};

// The order in fields() is the order of the JSON keys in the log line, which the tests compare as
// exact text.
struct LogLine {
  // Unix seconds from before the run was handled; for a run put to the owner this is when the
  // asking began, not when the answer came.
  std::uint64_t at = 0;
  std::uint64_t run_id = 0;
  std::string agent;
  std::string member;
  std::vector<LogItem> items;
  std::vector<std::string> command;  // the argv the owner decided on, as the relay keeps it
  std::string decision;

  static constexpr std::string_view kName = "HostLogLine";
  static constexpr auto fields() {
    using tovrel::json::fields::field;
    using M = LogLine;
    return std::tuple{field("at", &M::at),           field("run_id", &M::run_id), field("agent", &M::agent),
                      field("member", &M::member),   field("items", &M::items),   field("command", &M::command),
                      field("decision", &M::decision)};
  }
};

// Builds a new KeyStore per call, so `handle_request` keeps no key list of its own between runs.
std::expected<std::vector<KeyEntry>, CliError> team_keys(const HostContext& context) {
  return keystore::KeyStore(context.dir).load_for_team(context.team_id);
}

// A release or deny that failed turns the outcome into Error; one that came after the run
// stopped waiting (timed out, withdrawn, decided) opened nothing, and the run has ended.
HostOutcome sent(const api::HostRequestView& request, const std::expected<void, CliError>& result,
                 HostOutcome outcome) {
  if (result) return outcome;
  say(fmt::format("tovrel-team host: run {}: {}", request.run_id.value, result.error().message));
  // The difference matters to `serve`: a run that ends in Error is put on its skip list, one that
  // ends in Ended is not.
  return result.error().code == kNotWaiting ? HostOutcome::Ended : HostOutcome::Error;
}

// `outcome` is what gets reported if the send succeeds; `sent` replaces it otherwise.
HostOutcome release(const HostContext& context, const api::HostRequestView& request,
                    std::span<const KeyEntry> entries, std::string_view reason, HostOutcome outcome) {
  return sent(request, send_release(context.team_id, context.client, request, entries, reason), outcome);
}

HostOutcome deny(const HostContext& context, const api::HostRequestView& request, std::string_view reason,
                 HostOutcome outcome) {
  return sent(request, send_deny(context.client, request, reason), outcome);
}

std::uint64_t unix_now() { return now_unix(); }

}  // namespace

// The words end up in "host.log", so changing one changes the log format. The return after the
// switch covers a value outside the enumerators.
std::string_view label(HostOutcome outcome) {
  switch (outcome) {
    case HostOutcome::Auto: return "auto";
    case HostOutcome::Approved: return "approved";
    case HostOutcome::Denied: return "denied";
    case HostOutcome::UnknownItem: return "unknown_item";
    case HostOutcome::Expired: return "expired";
    case HostOutcome::Ended: return "ended";
    case HostOutcome::Error: return "error";
  }
  return "error";
}

void AutoHistory::record(const std::string& uid, std::uint64_t now) {
  auto& times = times_[uid];
  // The times are unsigned, so a clock that was set back would make `now - t` wrap to a huge age;
  // a time in the future counts as age 0 and stays. With t = 1000, now = 4599 gives 3599 and keeps
  // it, while now = 4600 gives 3600 and drops it.
  std::erase_if(times, [&](std::uint64_t t) { return (now > t ? now - t : 0) >= kHourSecs; });
  times.push_back(now);
}

// Changes nothing: times that are too old may still be stored and are left out of the count by the
// same age test as in `record`.
std::uint64_t AutoHistory::last_hour(const std::string& uid, std::uint64_t now) const {
  const auto found = times_.find(uid);
  if (found == times_.end()) return 0;
  return static_cast<std::uint64_t>(std::ranges::count_if(
      found->second, [&](std::uint64_t t) { return (now > t ? now - t : 0) < kHourSecs; }));
}

// The returned descriptor is the lock: closing it lets the next host in. A flock belongs to the
// open file, so a second open in the same process is refused as well.
std::expected<UniqueFd, CliError> lock_host(const fs::path& folder) {
  // Has to come first, since O_CREAT makes the file but not its folder.
  if (auto made = settings::ensure_private_dir(folder); !made) return std::unexpected(std::move(made.error()));
  UniqueFd file = open_lock(folder / "host.lock");
  if (!file) return std::unexpected(CliError::usage("Cannot open host.lock."));
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    // errno is read right after flock, before another call can overwrite it; EWOULDBLOCK means
    // that another holder exists.
    if (errno == EWOULDBLOCK) {
      return std::unexpected(
          CliError::usage("A host already runs for this config directory. Stop it before you start another host."));
    }
    return std::unexpected(CliError::usage("Cannot lock host.lock."));
  }
  return file;
}

// Holding the old lock shared lets hosts of different teams run side by side, yet keeps out a host
// that wants the whole directory exclusively, whichever of them starts first.
std::expected<TeamHostLocks, CliError> lock_team_host(const fs::path& dir, const ids::TeamId& team) {
  if (auto made = settings::ensure_private_dir(dir); !made) return std::unexpected(std::move(made.error()));
  UniqueFd legacy = open_lock(dir / "host.lock");
  if (!legacy) return std::unexpected(CliError::usage("Cannot open the legacy host lock."));
  if (::flock(legacy.get(), LOCK_SH | LOCK_NB) != 0) {
    return std::unexpected(CliError::usage(
        "A legacy host still runs for this config directory. Stop it before starting per-team hosts."));
  }
  auto own = lock_host(dir / "hosts" / team.str());
  // Returning here closes `legacy`, so a refused host leaves no shared lock behind.
  if (!own) return std::unexpected(std::move(own.error()));
  TeamHostLocks locks;
  locks.files.push_back(std::move(legacy));
  locks.files.push_back(std::move(*own));
  return locks;
}

// The result runs parallel to `request.items`. One missing key voids all of it, so a run is never
// released in part. A request without items gives an empty list rather than none, which is why the
// callers test for that themselves.
std::optional<std::vector<KeyEntry>> local_entries(const api::HostRequestView& request,
                                                    std::span<const KeyEntry> keys, std::string_view relay_url) {
  std::vector<KeyEntry> out;
  out.reserve(request.items.size());
  for (const auto& item : request.items) {
    const auto found = std::ranges::find_if(
        keys, [&](const KeyEntry& e) { return e.relay_url == relay_url && e.uid == item.uid; });
    if (found == keys.end()) return std::nullopt;
    out.push_back(clone_entry(*found));
  }
  return out;
}

// Reads its arguments and changes none; recording a release is left to `handle_request`. Release
// is reached only at the very end, after all the checks have passed, so a new check that returns
// Ask can be put in between without loosening the others.
HostVerdict evaluate(const HostContext& context, const api::HostRequestView& request,
                     std::span<const KeyEntry> keys, const AutoHistory& history, std::uint64_t now) {
  using Kind = HostVerdict::Kind;
  auto ask = [](std::string reason) { return HostVerdict{Kind::Ask, std::move(reason)}; };
  // Without this, a run with no items would get past the per-item checks below, as a search
  // through an empty list finds nothing to object to. Both Unknown checks come before `ask_all`,
  // so the owner is not asked about an item that has no key here.
  if (request.items.empty()) return {Kind::Unknown, {}};
  const auto entries = local_entries(request, keys, context.client.origin());
  if (!entries) return {Kind::Unknown, {}};
  if (context.ask_all) return ask("The host is set to ask for every run (--ask-all).");
  // The relay may only narrow what this host releases on its own.
  if (request.suggestion == api::Suggestion::ask) {
    return ask(fmt::format("The relay does not suggest an automatic release. Its note: {}", request.note));
  }
  // A flag is enough even when the relay suggests a release.
  if (!request.flags.empty()) return ask(fmt::format("The relay flagged this run: {}.", fmt::join(request.flags, ", ")));
  // The environment is taken from the host's own key entry, not from the request.
  if (std::ranges::any_of(*entries, [](const KeyEntry& e) { return is_production(e.environment); })) {
    return ask("An item is a production credential on this host.");
  }
  // The item facts also come from the local entries, so what the relay says about an item does not
  // enter the host's own assessment.
  std::vector<decision::ItemFacts> facts;
  facts.reserve(entries->size());
  for (const auto& e : *entries) {
    facts.push_back({e.env_name, e.hosts, e.team, e.environment, e.risk, e.scope, e.reversibility});
  }
  const auto assessment = decision::assess(context.rules, request.command, tovrel::text::trim_white_space(request.purpose),
                                           request.user_request, facts, config::public_host(context.client.origin()));
  // A failed check falls back to the owner instead of ending in Error; an entry whose risk is
  // "whatever" gets here.
  if (!assessment) return ask("The host could not check this run.");
  if (assessment->note) return ask(fmt::format("The host's own check asks: {}", *assessment->note));
  if (!assessment->flags.empty()) {
    return ask(fmt::format("The host's own check flags this run: {}.", fmt::join(assessment->flags, ", ")));
  }
  // The absence of notes and flags is not enough: a command such as "frobnicate --all" raises
  // neither and still has to be asked about.
  if (!assessment->known_safe) return ask("The host does not know this command as safe.");
  for (const auto& e : *entries) {
    // One item at its limit sends the whole run to the owner. With a limit of 30, 29 earlier
    // releases let this one through as the 30th, and 30 do not. A limit of 0 makes every run ask,
    // because 0 >= 0.
    if (history.last_hour(e.uid, now) >= context.auto_limit) {
      return ask(fmt::format("An item was released automatically {} times in the last hour (the limit is {}).",
                             context.auto_limit, context.auto_limit));
    }
  }
  return {Kind::Release, {}};
}

// The thread starts inside the initializer list. That works because `thread_` is declared last in
// the class, after the mutex, the condition and the flags it uses. `client` is held by reference
// and has to outlive the watch.
RunWatch::RunWatch(const client::Client& client, std::uint64_t run_id)
    : thread_("host-watch", [this, &client, run_id] { watch(client, run_id); }) {}

// `stop_` is set under the mutex so that the watcher cannot miss it between testing and sleeping.
// The mutex is free again before the join, since the watcher needs it to wake up. A list call
// already under way is waited for, so this can block for up to about kWatchLimit.
RunWatch::~RunWatch() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// A relay that cannot be asked (restarting, busy) leaves the question open.
void RunWatch::watch(const client::Client& client, std::uint64_t run_id) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Waits before it asks, so the first look comes 2 s after the start; true means that `stop_`
    // was set.
    if (changed_.wait_for(lock, kWatchEvery, [this] { return stop_; })) return;
    // The mutex is not held during the network call, or the destructor could not set `stop_` until
    // the relay had answered.
    lock.unlock();
    auto listed = client.call<api::HostRequestList>(client::Method::Get, kRequests, std::nullopt, kWatchLimit);
    lock.lock();
    if (listed && std::ranges::none_of(*listed, [&](const auto& r) { return r.run_id.value == run_id; })) {
      ended_.store(true);
      return;
    }
  }
}

// Sends at most one release or deny for the run. The checks go from cheap to costly: expiry, local
// keys, rules, and the owner last.
HostOutcome handle_request(const HostContext& context, Asker& asker, AutoHistory& history,
                           const api::HostRequestView& request, std::uint64_t now) {
  // A run that expires in this very second is already too late. Nothing is sent for it.
  if (now >= request.expires_at) return HostOutcome::Expired;
  auto keys = team_keys(context);
  if (!keys) {
    say(fmt::format("tovrel-team host: {}", keys.error().message));
    // An unreadable key store is not taken as a missing key: the run is not denied, just reported
    // as an error.
    return HostOutcome::Error;
  }
  const auto entries = local_entries(request, *keys, context.client.origin());
  if (request.items.empty() || !entries) return deny(context, request, kUnknownItem, HostOutcome::UnknownItem);
  const HostVerdict verdict = evaluate(context, request, *keys, history, now);
  switch (verdict.kind) {
    case HostVerdict::Kind::Release:
      // Counted before the release goes out, so a failed release still uses up the limit.
      for (const auto& e : *entries) history.record(e.uid, now);
      return release(context, request, *entries, "Released automatically: known safe command.", HostOutcome::Auto);
    case HostVerdict::Kind::Unknown:
      return deny(context, request, kUnknownItem, HostOutcome::UnknownItem);
    case HostVerdict::Kind::Ask:
      break;
  }
  // Lives until the function returns, so it still runs while the answer is being sent and is
  // joined after that. The asker gets a reference to its flag, which is valid for the whole
  // question.
  const RunWatch watch(context.client, request.run_id.value);
  switch (asker.ask(request, *entries, verdict.reason, watch.ended())) {
    case HostAnswer::Release:
      // Not recorded in `history`: the hourly limit counts automatic releases, not those the owner
      // approved.
      return release(context, request, *entries, "Approved on the host.", HostOutcome::Approved);
    case HostAnswer::Deny:
      return deny(context, request, "Denied on the host.", HostOutcome::Denied);
    case HostAnswer::NoOne:
      return deny(context, request, "No one at the host.", HostOutcome::Denied);
    // For this answer and the next nothing is sent, as the run no longer waits.
    case HostAnswer::Expired:
      return HostOutcome::Expired;
    case HostAnswer::Ended:
      return HostOutcome::Ended;
  }
  return HostOutcome::Error;
}

// A failure here is printed and goes no further, so a full disk does not stop the host from
// serving.
void append_log(const fs::path& dir, const api::HostRequestView& request, HostOutcome outcome, std::uint64_t now) {
  LogLine line{now, request.run_id.value, request.agent, request.member, {}, request.command,
               std::string(label(outcome))};
  for (const auto& item : request.items) line.items.push_back({item.uid, item.name});
  // The whole line is built before the file is opened so that it can go out in one write. Line
  // breaks inside a value are escaped by the JSON, which keeps one run on one line.
  const std::string text = tovrel::json::fields::to_text<std::string, false, false>(line) + "\n";
  if (auto made = settings::ensure_private_dir(dir); !made) {
    say(fmt::format("tovrel-team host: {}", made.error().message));
    return;
  }
  const UniqueFd file(::open((dir / "host.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file) {
    say("tovrel-team host: Cannot open host.log.");
    return;
  }
  // One write in append mode, so lines of hosts of several teams never interleave.
  if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    say("tovrel-team host: cannot write host.log.");
  }
}

// Looks at `stop` before the first nap, so a flag that is already up costs no time. A sleep of 120
// ms becomes naps of 50, 50 and 20 ms. The steady clock makes it immune to changes of the system
// time.
void sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!stop.load()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStopCheck));
  }
}

std::expected<void, CliError> serve(const HostContext& context, Asker& asker, const std::atomic<bool>& stop) {
  AutoHistory history;
  // Runs that ended in Error. The relay may list them again, and without this set they would be
  // tried on each poll.
  std::set<std::uint64_t> failed;
  const std::string path = fmt::format("{}?wait={}", kRequests, context.wait);
  // The client waits 30 s longer than it asks the relay to hold the poll, 55 s for a wait of 25,
  // so a quiet poll ends with an answer and not with a timeout.
  const auto limit = std::chrono::seconds(context.wait + 30);
  while (!stop.load()) {
    const auto polled = std::chrono::steady_clock::now();
    auto listed = context.client.call<api::HostRequestList>(client::Method::Get, path, std::nullopt, limit);
    if (!listed) {
      auto& error = listed.error();
      if (const auto* usage = std::get_if<client::CallError::Usage>(&error.value)) {
        return std::unexpected(CliError::usage(usage->message));
      }
      // A refusal with a code other than "busy" ends the host. What is left, "busy" and errors
      // without an API code, is tried again.
      if (const auto* api = error.api(); api && api->code != "busy") {
        return std::unexpected(std::move(error).into_cli());
      }
      if (stop.load()) return {};
      say(fmt::format("tovrel-team host: {} Trying again in {} s.", std::move(error).into_cli().message,
                      kRetryDelay.count()));
      sleep_unless_stopped(stop, kRetryDelay);
      continue;
    }
    bool handled = false;
    for (const auto& request : *listed) {
      if (stop.load()) break;
      if (failed.contains(request.run_id.value)) continue;
      // Read anew for each run, because the owner may have taken minutes over the one before and
      // this one may have expired meanwhile.
      const std::uint64_t now = unix_now();
      const HostOutcome outcome = handle_request(context, asker, history, request, now);
      append_log(context.dir, request, outcome, now);
      say(fmt::format("tovrel-team host: run {} ({} of {}): {}", request.run_id.value, clean(request.agent),
                      clean(request.member), label(outcome)));
      if (outcome == HostOutcome::Error) failed.insert(request.run_id.value);
      handled = true;
    }
    // Keeps the set bounded. After it is emptied, failed runs that are still listed get another
    // try.
    if (failed.size() > kMaxFailedRuns) failed.clear();
    // A relay that answers at once with only skipped runs must not make a busy loop.
    const auto spent = std::chrono::steady_clock::now() - polled;
    // If the answer came after 200 ms and held nothing to handle, this sleeps the other 800 ms;
    // after a poll that was held for a second or more it does not sleep.
    if (!handled && spent < kQuietPoll) {
      sleep_unless_stopped(stop, std::chrono::duration_cast<std::chrono::milliseconds>(kQuietPoll - spent));
    }
  }
  return {};
}

// An error on the way returns with `locks` going out of scope, which frees them again.
std::expected<Host, CliError> start(const settings::Settings& settings, std::uint32_t auto_limit, bool ask_all) {
  auto dir = settings::settings_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The selection decides which locks are taken; the team that is served comes from the owner
  // check further down.
  const auto selected = selected_team(settings);
  // The locks come before any call to the relay.
  TeamHostLocks locks;
  if (selected) {
    auto taken = lock_team_host(*dir, *selected);
    if (!taken) return std::unexpected(std::move(taken.error()));
    locks = std::move(*taken);
  } else {
    auto taken = lock_host(*dir);
    if (!taken) return std::unexpected(std::move(taken.error()));
    locks.files.push_back(std::move(*taken));
  }
  auto owner = check_owner(settings);
  if (!owner) return std::unexpected(std::move(owner.error()));
  const ids::TeamId team = *owner->me.team_id;
  const keystore::KeyStore store(*dir);
  auto keys = store.load_for_team(team);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // Counts the keys of this relay, the ones `local_entries` can match. The number is for the
  // banner, and 0 is no error.
  const auto here = std::ranges::count_if(*keys, [&](const KeyEntry& e) { return e.relay_url == owner->client.origin(); });
  auto rules = tovrel::broker::packs::RuleSet::builtin();
  if (!rules) return std::unexpected(CliError::relay("The built-in rule packs of the core cannot be loaded."));

  const std::string policy =
      ask_all ? std::string("Asking for every run (--ask-all).")
              : fmt::format("Known safe staging runs are released automatically, at most {} per item per hour. "
                            "Everything else asks here.",
                            auto_limit);
  say(fmt::format("tovrel-team host: team {} at {}. Version 0.5.20. {} item keys in {}. {}", clean(owner->me.team),
                  owner->client.origin(), here, store.file().string(), policy));

  // The client is moved last, after the banner has read its origin.
  return Host{std::move(locks),
              HostContext{kPollWaitSecs, team, std::move(owner->client), *dir, std::move(*rules), auto_limit, ask_all}};
}

std::expected<void, CliError> run(const settings::Settings& settings, std::uint32_t auto_limit, bool ask_all,
                                  bool dialog) {
  // Has to stay in scope while `serve` runs: it owns both the context and the locks.
  auto host = start(settings, auto_limit, ask_all);
  if (!host) return std::unexpected(std::move(host.error()));
  // Nothing raises it: the host serves until the relay ends it or the process stops.
  const std::atomic<bool> stop{false};
  if (dialog) {
    DialogAsker asker = DialogAsker::create();
    return serve(host->context, asker, stop);
  }
  TtyAsker asker;
  return serve(host->context, asker, stop);
}

}  // namespace tovrel_relay::cli::host
