// The one snapshot of what the bouncer saw that the overview, agents and logs pages and the
// decision history read: environments that report (this computer and other computers' feeds), agents
// with their figures for the last seven days, the log of events, per-environment statistics,
// waiting connection requests and a few switches. `bouncer_load::load` builds it;
// `BouncerCache` keeps it between frames; the queries below cut it to a scope.
//
// Plain data: no locks and no I/O. The queries return lists of pointers into the snapshot and
// never fail. Thread-safety: GUI thread only; a stored snapshot is not changed until the next
// store, so pointers stay valid for the frame.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/bouncer_pages/stamp.hpp"

namespace tovrel::desktop::ui::bouncer {

// Every bouncer figure covers this many seconds up to now.
inline constexpr std::uint64_t kWindowSeconds = 604800;
// An environment whose last report is older than this is "not reporting".
inline constexpr std::uint64_t kReportStaleSeconds = 86400;

// The window's start for `now`: now minus seven days, 0 when now is smaller.
constexpr std::uint64_t window_start(std::uint64_t now) { return now < kWindowSeconds ? 0 : now - kWindowSeconds; }

// Which environment a fact belongs to. Ordered All < ThisMac < Device, devices by id bytes.
struct DeviceScope {
  enum class Kind : std::uint8_t { All = 0, ThisMac = 1, Device = 2 };
  Kind kind = Kind::All;
  std::string id;  // the other computer's feed id; empty for All and ThisMac

  static DeviceScope all() { return {}; }
  static DeviceScope this_mac() { return {Kind::ThisMac, {}}; }
  static DeviceScope device(std::string feed_id) { return {Kind::Device, std::move(feed_id)}; }
  bool is_all() const { return kind == Kind::All; }
  // An item with scope `item` is shown under this scope.
  bool admits(const DeviceScope& item) const { return is_all() || *this == item; }
  void feed(Stamper& s) const { s.add(static_cast<std::uint64_t>(kind)).add(id); }
  friend auto operator<=>(const DeviceScope&, const DeviceScope&) = default;
};
inline const DeviceScope THIS_MAC = DeviceScope::this_mac();

// An agent's identity across reloads: this vault's agent, or an agent of another computer's feed.
// Every Local sorts before every Cloud.
struct AgentRef {
  enum class Kind : std::uint8_t { Local = 0, Cloud = 1 };
  Kind kind = Kind::Local;
  std::int64_t local_id = 0;  // Local only
  std::string environment;    // Cloud only: the feed's id
  std::string agent;          // Cloud only: the agent's id in that feed

  static AgentRef local(std::int64_t id) { return {Kind::Local, id, {}, {}}; }
  static AgentRef cloud(std::string env, std::string agent_id) {
    return {Kind::Cloud, 0, std::move(env), std::move(agent_id)};
  }
  void feed(Stamper& s) const { s.add(static_cast<std::uint64_t>(kind)).add(local_id).add(environment).add(agent); }
  friend auto operator<=>(const AgentRef&, const AgentRef&) = default;
};

struct Environment {
  std::optional<std::uint64_t> last_report;
  std::string name;
  std::optional<std::string> hint;  // why its reports cannot be shown here
  DeviceScope scope;
  bool unreadable = false;
};

// This computer first, then readable before unreadable, then by lower-cased name; stable.
void sort_environments(std::vector<Environment>& environments);

struct DayPair {
  std::uint64_t runs = 0;
  std::uint64_t asked = 0;
  friend bool operator==(const DayPair&, const DayPair&) = default;
};

struct EnvStats {
  std::optional<std::uint64_t> median_answer;  // seconds
  std::vector<DayPair> days;                   // index 0 the current local day
  std::uint64_t runs = 0;
  std::uint64_t auto_allowed = 0;
  std::uint64_t asked = 0;
  std::uint64_t denied = 0;
  std::uint64_t answered = 0;  // owner answers behind the median: its weight in `Totals`
};

struct AgentLine {
  std::optional<std::uint64_t> runs_week;
  std::optional<std::uint64_t> last_active;
  std::optional<std::uint64_t> runs_today;
  std::optional<std::uint64_t> connected_at;
  std::string name;
  std::string where_name;
  std::vector<std::string> projects;
  DeviceScope scope;
  std::optional<AgentRef> agent_ref;
  std::uint64_t asked = 0;
  std::uint64_t denied = 0;
  bool is_cloud = false;
  bool waits = false;

  // "Waits for you", "Active now", a date or an age.
  std::string status_text(std::uint64_t now, std::int64_t offset) const;
  // The runs of today in decimal, or "—".
  std::string runs_today_text() const;
};

enum class LogKind : std::uint8_t { Run = 0, Connect = 1, Disconnect = 2, RemoteAccessOn = 3, RemoteAccessOff = 4 };
std::string_view label(LogKind kind);
// The kind of an owner-activity operation text, after trimming; none for any other text.
std::optional<LogKind> log_kind_of_operation(std::string_view operation);

struct LogOutcome {
  enum class Kind : std::uint8_t {
    AllowedByBouncer,
    AllowedByYou,
    AllowedOn,
    DeniedByYou,
    DeniedOn,
    DeniedByBouncer,
    NoAnswer,
    Waiting,
    ByYou,
    RefusedByCheck,  // Tovrel's own checks of the request (a limit, access), before any gate
  };
  Kind kind = Kind::AllowedByBouncer;
  std::string device;  // AllowedOn and DeniedOn only

  std::string text() const;
  bool refused() const {
    return kind == Kind::DeniedByYou || kind == Kind::DeniedOn || kind == Kind::DeniedByBouncer ||
           kind == Kind::NoAnswer || kind == Kind::RefusedByCheck;
  }
  // The outcome of a decision-log row from its allowed flag, decided-by word and answering device.
  static LogOutcome of_decision(bool allowed, std::string_view decided_by, std::optional<std::string_view> answered_on);
  friend bool operator==(const LogOutcome&, const LogOutcome&) = default;
};

// The record an event was made from.
struct EventOrigin {
  enum class Kind : std::uint8_t { LogRow = 0, Activity = 1, PendingRun = 2, ConnectRequest = 3, FeedUse = 4 };
  Kind kind = Kind::LogRow;
  std::uint64_t number = 0;  // every kind but ConnectRequest (a feed use's stamp for FeedUse)
  std::string text;          // ConnectRequest: the request id

  void feed(Stamper& s) const { s.add(static_cast<std::uint64_t>(kind)).add(number).add(text); }
  friend bool operator==(const EventOrigin&, const EventOrigin&) = default;
};

struct LogEvent {
  std::optional<std::uint64_t> run_id;  // relay run id of a cloud run's log row
  LogOutcome outcome;
  std::string device_name;
  std::string project;
  std::string detail;  // the command as the owner reads it (another computer's as it reported it); may be empty
  std::string reason;  // why it was decided so, when the record says
  std::optional<std::string> agent_name;
  std::optional<std::string> items;
  DeviceScope scope;
  EventOrigin origin;
  std::uint64_t time = 0;
  bool is_cloud = false;
  bool production = false;
  LogKind kind = LogKind::Run;

  // Identity that survives reloads: the stamp of (origin, scope).
  std::uint64_t key() const;
};

enum class LogKindFilter : std::uint8_t { All, Runs, Connections, Refused };

struct LogFilter {
  std::string query;
  std::optional<std::string> agent;
  LogKindFilter kind = LogKindFilter::All;
};

// One HTTPS request that a remote run made through the node's swap proxy.
struct ProxyRow {
  std::string method;
  std::string host;
  std::string status;
  std::uint64_t time = 0;
  bool refused = false;

  // The row an audit detail (JSON) describes; none when it lacks "at", "method" or "host".
  static std::optional<ProxyRow> from_audit(std::string_view detail);
};

// A connection request waiting at the remote-access node.
struct ConnectLine {
  std::string id;
  std::string name;
  std::string client;
  std::string returns_to;
  std::uint64_t created = 0;
  std::uint64_t expires = 0;
  bool local_redirect = false;
};

struct ProductionUse {
  std::string items;
  std::string agent;
  std::string where_name;
  DeviceScope scope;
  std::uint64_t count = 0;
};

enum class RemoteAccessWord : std::uint8_t { Off, On, Problem };
// "off", "on" or "problem"; none for any other word.
std::optional<RemoteAccessWord> remote_access_word(std::string_view word);

// One item of the overview's attention list.
struct Attention {
  enum class Kind : std::uint8_t { NotReporting, Production, AsksOften, Waiting };
  Kind kind = Kind::Waiting;
  std::string name;        // NotReporting: environment; AsksOften: agent
  std::string items;       // Production
  std::string agent;       // Production
  std::string where_name;  // Production, AsksOften
  std::string share;       // AsksOften: "30%"
  DeviceScope scope;
  std::uint64_t last_report = 0;  // NotReporting
  std::uint64_t count = 0;        // Production, Waiting

  std::string title() const;
  std::string detail(std::int64_t offset) const;
};

struct Totals {
  std::optional<std::uint64_t> runs;
  std::optional<std::uint64_t> median_answer;
  std::uint64_t auto_allowed = 0;
  std::uint64_t asked = 0;
  std::uint64_t denied = 0;
  std::array<DayPair, 7> days{};
  bool incomplete = false;

  // "—", "{} s", "{} min" or "{} h".
  std::string median_text() const;
};

// What the scope bar selected.
struct ActivityScope {
  std::optional<std::string> project;
  DeviceScope device;
  friend bool operator==(const ActivityScope&, const ActivityScope&) = default;
};

// Why the overview has nothing to show.
struct OverviewEmpty {
  enum class Kind : std::uint8_t { NoAgents, ProjectQuiet };
  Kind kind = Kind::NoAgents;
  std::string project;
  std::optional<std::pair<std::uint64_t, std::string>> last_run;  // (time, agent name)
  friend bool operator==(const OverviewEmpty&, const OverviewEmpty&) = default;
};

struct BouncerData {
  std::vector<Environment> environments;
  std::map<DeviceScope, EnvStats> env_stats;
  std::vector<AgentLine> agents;
  std::vector<AgentLine> revoked_agents;
  std::vector<ProductionUse> production_uses;  // highest count first
  std::vector<LogEvent> events;                // newest first
  std::vector<std::string> projects;           // sorted by bytes
  std::optional<std::pair<std::uint64_t, std::string>> last_project_run;
  std::vector<ConnectLine> connects;
  std::map<DeviceScope, RemoteAccessWord> remote_access;
  std::map<AgentRef, std::uint64_t> answer_medians;  // seconds
  bool has_agents = false;
  bool more_events = false;
  bool route_on = false;

  // The first line of `agents`, then of `revoked_agents`, with that ref.
  const AgentLine* agent(const AgentRef& ref) const;
  Totals totals(const DeviceScope& scope) const;
  // The line's runs, newest first, at most `limit`; only the window's when it has week figures.
  std::vector<const LogEvent*> runs_of(const AgentLine& line, std::size_t limit, std::uint64_t now) const;
  // Non-revoked lines in scope: waiting first, then most runs, then name bytes.
  std::vector<const AgentLine*> agents_in(const ActivityScope& scope) const;
  std::vector<const Environment*> environments_in(const DeviceScope& scope) const;
  std::vector<Attention> attention(const ActivityScope& scope, std::uint64_t now) const;
  // Sorted distinct agent names of the events in scope.
  std::vector<std::string_view> log_agents(const DeviceScope& scope) const;
  std::optional<OverviewEmpty> overview_empty(const ActivityScope& scope) const;
};

// The events that pass the scope and the filter, newest first.
std::vector<const LogEvent*> filter_events(const std::vector<LogEvent>& events, const ActivityScope& scope,
                                           const LogFilter& filter);

// The current snapshot, held once by the desktop app.
struct BouncerCache {
  bool loaded = false;
  double loaded_at = 0;  // GUI clock, seconds
  BouncerData data;
  std::optional<std::string> project;
  std::uint64_t stamp = 0;
  std::uint32_t pages = 0;  // pages of 200 log rows to read; below 1 counts as 1
  std::uint64_t generation = 0;
  bool dirty = false;

  void clear() { *this = BouncerCache{}; }
  void store(std::uint64_t new_stamp, std::optional<std::string> for_project, BouncerData snapshot, double at);
};

// What the decisions list and the bouncer pages share across frames; the window holds one.
struct Shared {
  BouncerCache cache;
  ActivityScope scope;
  // The owner-activity id the logs page was asked to show; its row is listed even when its
  // operation is no log kind.
  std::optional<std::int64_t> shown_activity;
};

}  // namespace tovrel::desktop::ui::bouncer
