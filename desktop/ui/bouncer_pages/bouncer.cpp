/*
 * Turns one in-memory snapshot of environments, agents, events and statistics into the sorted
 * lists, totals, notices and filtered log rows that the bouncer pages show. The queries on the
 * snapshot are const and scan it afresh on each call: the scope filters for environments and
 * agents feed the totals and notices, and the totals in turn decide the empty state. Most results
 * are pointers or string views into the snapshot's own containers, not copies. They last only
 * until the cache stores a new snapshot, so callers must query again after that.
 */
#include "desktop/ui/bouncer_pages/bouncer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/bouncer_pages/words.hpp"

namespace tovrel::desktop::ui::bouncer {
namespace {

// An agent that asks for this share of its runs or more asks often.
constexpr double kAsksOftenShare = 0.25;
// ... once it has at least this many runs in the window.
constexpr std::uint64_t kAsksOftenMinRuns = 10;

// The newline between fields keeps a one-line query from matching across the end of one field and
// the start of the next. Lower-casing here pairs with the lower-cased query in filter_events.
std::string search_text(const LogEvent& e) {
  std::string joined;
  joined += e.agent_name.value_or("");
  joined += '\n';
  joined += e.items.value_or("");
  joined += '\n';
  joined += e.device_name;
  joined += '\n';
  joined += e.project;
  joined += '\n';
  joined += label(e.kind);
  joined += '\n';
  joined += e.outcome.text();
  joined += '\n';
  joined += e.detail;
  return text::to_lower(joined);
}

bool kind_admits(LogKindFilter filter, const LogEvent& e) {
  switch (filter) {
    case LogKindFilter::All:
      return true;
    case LogKindFilter::Runs:
      return e.kind == LogKind::Run;
    case LogKindFilter::Connections:
      // Everything that is not a run counts as a connection, so switching remote access on or off
      // shows up here too.
      return e.kind != LogKind::Run;
    case LogKindFilter::Refused:
      return e.outcome.refused();
  }
  return false;
}

}  // namespace

// This Mac comes first, then readable environments before unreadable ones, then names regardless
// of case. The stable sort leaves equal names in their incoming order.
void sort_environments(std::vector<Environment>& environments) {
  std::stable_sort(environments.begin(), environments.end(), [](const Environment& a, const Environment& b) {
    const bool a_mac = a.scope == THIS_MAC, b_mac = b.scope == THIS_MAC;
    if (a_mac != b_mac) return a_mac;
    if (a.unreadable != b.unreadable) return !a.unreadable;
    return text::to_lower(a.name) < text::to_lower(b.name);
  });
}

// The log search also looks through this text, so a change of wording changes which queries find
// an event.
std::string_view label(LogKind kind) {
  switch (kind) {
    case LogKind::Run:
      return "Run";
    case LogKind::Connect:
      return "Connect";
    case LogKind::Disconnect:
      return "Disconnect";
    case LogKind::RemoteAccessOn:
      return "Remote access on";
    case LogKind::RemoteAccessOff:
      return "Remote access off";
  }
  return "Run";
}

std::optional<LogKind> log_kind_of_operation(std::string_view operation) {
  // Outer white space is ignored, but the rest must match exactly, including case. Any other
  // operation gives no kind instead of a default one.
  const std::string_view op = text::trim_white_space(operation);
  if (op == "remote agent connected") return LogKind::Connect;
  if (op == "agent disconnected") return LogKind::Disconnect;
  if (op == "remote access on") return LogKind::RemoteAccessOn;
  if (op == "remote access off") return LogKind::RemoteAccessOff;
  return std::nullopt;
}

LogOutcome LogOutcome::of_decision(bool allowed, std::string_view decided_by,
                                   std::optional<std::string_view> answered_on) {
  std::string device;
  if (answered_on) {
    const std::string_view trimmed = text::trim_white_space(*answered_on);
    // A blank device name counts as none, so the outcome falls back to the "by you" forms below.
    if (!trimmed.empty()) device = clip(trimmed);
  }
  // This test comes before any look at allowed, so an unanswered request is reported as such
  // whichever way it was settled.
  if (decided_by == "no_answer" || decided_by == "timed_out") return {Kind::NoAnswer, {}};
  // A "rule" decision is a refusal by the request's own checks, before any gate looked at it.
  if (!allowed && decided_by == "rule") return {Kind::RefusedByCheck, {}};
  // The device matters only for the owner's decisions: allowed, "owner" and a device name give
  // AllowedOn, while the same device with another decider gives AllowedByBouncer.
  const bool owner = decided_by == "owner";
  if (allowed) {
    if (!owner) return {Kind::AllowedByBouncer, {}};
    return device.empty() ? LogOutcome{Kind::AllowedByYou, {}} : LogOutcome{Kind::AllowedOn, device};
  }
  if (!owner) return {Kind::DeniedByBouncer, {}};
  return device.empty() ? LogOutcome{Kind::DeniedByYou, {}} : LogOutcome{Kind::DeniedOn, device};
}

std::uint64_t LogEvent::key() const { return stamp(origin, scope); }

std::optional<RemoteAccessWord> remote_access_word(std::string_view word) {
  if (word == "off") return RemoteAccessWord::Off;
  if (word == "on") return RemoteAccessWord::On;
  if (word == "problem") return RemoteAccessWord::Problem;
  return std::nullopt;
}

const AgentLine* BouncerData::agent(const AgentRef& ref) const {
  // Active agents are searched first, so they win over a revoked line with the same reference.
  // Lines without a reference can never match.
  for (const auto* list : {&agents, &revoked_agents}) {
    for (const auto& line : *list) {
      if (line.agent_ref && *line.agent_ref == ref) return &line;
    }
  }
  return nullptr;
}

Totals BouncerData::totals(const DeviceScope& scope) const {
  Totals out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> medians;  // (median, weight)
  for (const Environment* env : environments_in(scope)) {
    const auto found = env_stats.find(env->scope);
    if (found == env_stats.end()) {
      // Missing statistics flag the totals as partial instead of counting as zero. If no
      // environment has any, runs stays unset, which overview_empty tells apart from a known zero.
      out.incomplete = true;
      continue;
    }
    const EnvStats& s = found->second;
    if (s.days.empty()) {
      out.incomplete = true;
      continue;
    }
    out.runs = out.runs.value_or(0) + s.runs;
    out.auto_allowed += s.auto_allowed;
    out.asked += s.asked;
    out.denied += s.denied;
    // Days are added by position, and those beyond the fixed length of the output are dropped.
    for (std::size_t i = 0; i < s.days.size() && i < out.days.size(); ++i) {
      out.days[i].runs += s.days[i].runs;
      out.days[i].asked += s.days[i].asked;
    }
    // The weight is the number of answers, raised to at least 1 so that a median with a zero count
    // still has a say.
    if (s.median_answer) medians.emplace_back(*s.median_answer, std::max<std::uint64_t>(s.answered, 1));
  }
  std::sort(medians.begin(), medians.end());
  std::uint64_t total = 0;
  for (const auto& m : medians) total += m.second;
  std::uint64_t running = 0;
  for (const auto& m : medians) {
    running += m.second;
    // Picks the weighted median of the environments' medians, an estimate since single answer
    // times are not at hand. For (4, weight 1), (10, weight 3), (60, weight 2) the total is 6; the
    // running weight goes 1, then 4, and 2 * 4 >= 6 selects 10.
    if (2 * running >= total) {
      out.median_answer = m.first;
      break;
    }
  }
  return out;
}

std::vector<const LogEvent*> BouncerData::runs_of(const AgentLine& line, std::size_t limit, std::uint64_t now) const {
  // The time limit applies only when the agent has a weekly count and the clock is at least one
  // window long; otherwise matching runs of any age are listed.
  const bool window_only = line.runs_week.has_value() && now >= kWindowSeconds;
  const std::uint64_t from = window_start(now);
  std::vector<const LogEvent*> out;
  for (const auto& e : events) {
    if (e.kind != LogKind::Run || e.scope != line.scope || !e.agent_name || *e.agent_name != line.name) continue;
    if (window_only && e.time < from) continue;
    out.push_back(&e);
  }
  std::stable_sort(out.begin(), out.end(), [](const LogEvent* a, const LogEvent* b) { return a->time > b->time; });
  // Cutting after the sort is what keeps the newest runs.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<const AgentLine*> BouncerData::agents_in(const ActivityScope& scope) const {
  std::vector<const AgentLine*> out;
  for (const auto& line : agents) {
    if (!scope.device.admits(line.scope)) continue;
    if (scope.project &&
        std::find(line.projects.begin(), line.projects.end(), *scope.project) == line.projects.end())
      continue;
    out.push_back(&line);
  }
  // Waiting agents lead, then the busiest of the week, then by name. An unknown weekly count sorts
  // as zero.
  std::stable_sort(out.begin(), out.end(), [](const AgentLine* a, const AgentLine* b) {
    if (a->waits != b->waits) return a->waits;
    const std::uint64_t ra = a->runs_week.value_or(0), rb = b->runs_week.value_or(0);
    if (ra != rb) return ra > rb;
    return a->name < b->name;
  });
  return out;
}

std::vector<const Environment*> BouncerData::environments_in(const DeviceScope& scope) const {
  std::vector<const Environment*> out;
  for (const auto& env : environments) {
    if (scope.admits(env.scope)) out.push_back(&env);
  }
  return out;
}

std::vector<Attention> BouncerData::attention(const ActivityScope& scope, std::uint64_t now) const {
  std::vector<Attention> out;
  for (const Environment* env : environments_in(scope.device)) {
    // The now <= last_report test must precede the subtraction, which is unsigned and would wrap
    // for a report stamped in the future. An environment that never reported raises no notice, nor
    // does one exactly at the limit.
    if (!env->last_report || now <= *env->last_report || now - *env->last_report <= kReportStaleSeconds) continue;
    Attention a;
    a.kind = Attention::Kind::NotReporting;
    a.name = env->name;
    a.scope = env->scope;
    a.last_report = *env->last_report;
    out.push_back(std::move(a));
  }
  for (const auto& use : production_uses) {
    if (!scope.device.admits(use.scope)) continue;
    Attention a;
    a.kind = Attention::Kind::Production;
    a.items = use.items;
    a.agent = use.agent;
    a.where_name = use.where_name;
    a.scope = use.scope;
    a.count = use.count;
    out.push_back(std::move(a));
  }
  for (const AgentLine* line : agents_in(scope)) {
    if (line->is_cloud || !line->runs_week || *line->runs_week < kAsksOftenMinRuns) continue;
    const auto runs = static_cast<double>(*line->runs_week);
    // Reaching the share exactly is enough: with 12 runs, 3 asked passes (12 * 0.25 = 3) and shows
    // as 25%, while 2 asked is skipped. The minimum run count above also keeps the division below
    // from seeing zero.
    if (runs * kAsksOftenShare > static_cast<double>(line->asked)) continue;
    Attention a;
    a.kind = Attention::Kind::AsksOften;
    a.name = line->name;
    a.where_name = line->where_name;
    a.share = fmt::format("{}%", std::llround(static_cast<double>(line->asked) * 100.0 / runs));
    a.scope = line->scope;
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string_view> BouncerData::log_agents(const DeviceScope& scope) const {
  std::vector<std::string_view> out;
  for (const auto& e : events) {
    if (scope.admits(e.scope) && e.agent_name) out.emplace_back(*e.agent_name);
  }
  std::sort(out.begin(), out.end());
  // std::unique drops only adjacent duplicates, so it depends on the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<OverviewEmpty> BouncerData::overview_empty(const ActivityScope& scope) const {
  const Totals t = totals(scope.device);
  if (t.runs && *t.runs != 0) return std::nullopt;
  if (!scope.project) {
    // Needs a known run count of zero; with no statistics at all, nothing is claimed about agents.
    if (t.runs && !has_agents) return OverviewEmpty{OverviewEmpty::Kind::NoAgents, {}, std::nullopt};
    return std::nullopt;
  }
  return OverviewEmpty{OverviewEmpty::Kind::ProjectQuiet, *scope.project, last_project_run};
}

std::vector<const LogEvent*> filter_events(const std::vector<LogEvent>& events, const ActivityScope& scope,
                                           const LogFilter& filter) {
  // A query of nothing but white space becomes empty and filters nothing out.
  const std::string query = text::to_lower(text::trim_white_space(filter.query));
  std::vector<const LogEvent*> out;
  for (const auto& e : events) {
    if (!scope.device.admits(e.scope)) continue;
    // The project narrows runs only; connection and remote access events stay listed whichever
    // project is chosen.
    if (scope.project && e.kind == LogKind::Run && e.project != *scope.project) continue;
    if (!kind_admits(filter.kind, e)) continue;
    if (filter.agent && (!e.agent_name || *e.agent_name != *filter.agent)) continue;
    if (!query.empty() && search_text(e).find(query) == std::string::npos) continue;
    out.push_back(&e);
  }
  std::stable_sort(out.begin(), out.end(), [](const LogEvent* a, const LogEvent* b) { return a->time > b->time; });
  return out;
}

// Replaces the snapshot together with the details describing it, and clears dirty. The generation
// rises on every store, even if the stamp is unchanged, so comparing it reveals a reload.
void BouncerCache::store(std::uint64_t new_stamp, std::optional<std::string> for_project, BouncerData snapshot,
                         double at) {
  data = std::move(snapshot);
  loaded = true;
  loaded_at = at;
  project = std::move(for_project);
  stamp = new_stamp;
  dirty = false;
  ++generation;
}

}  // namespace tovrel::desktop::ui::bouncer
