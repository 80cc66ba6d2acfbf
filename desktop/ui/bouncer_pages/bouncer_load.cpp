/*
 * Builds the snapshot behind the bouncer pages and decides when to rebuild it. `refresh` weighs
 * the cached snapshot's age and change stamp and calls `load` when it cannot be kept. `load`
 * copies vault data into a `LocalRead`, then passes one `BouncerData` through a chain of add steps
 * for agents, medians, events and other computers' feeds. Order counts: environments come first
 * because they supply names, the project steps follow the event sources, and the sort by time
 * comes last. A read that fails leaves its part empty instead of failing the load. Separately, a
 * remote run's audit rows become proxy request rows.
 */
#include "desktop/ui/bouncer_pages/bouncer_load.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "common/hidden_chars.hpp"
#include "common/json.hpp"
#include "common/shown_command.hpp"
#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/bouncer_pages/remote_feeds.hpp"
#include "desktop/ui/bouncer_pages/words.hpp"
#include "questions/approval_records/texts.hpp"
#include "questions/connect_card.hpp"
#include "questions/feed.hpp"
#include "questions/redirect_host.hpp"
#include "vault/device_records/cloud_device_records.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::bouncer_load {
namespace {

using namespace bouncer;
using broker::approvals::PendingRun;

// The headline reason of a run that a cloud agent asked for.
constexpr std::uint8_t kCloudAgentReason = 20;
// Fallback name for this computer, used by `load` when the environment list has no entry with the
// `THIS_MAC` scope.
constexpr std::string_view kThisMac = "This computer";

// Collects the uuid of this computer's device in each team it belongs to, and takes the first
// one's name as the device name. Both go to `remote_feeds::environments`. If the connection or the
// memberships cannot be had, both stay empty.
void read_own_device(vault::Vault& vault, LocalRead& out) {
  auto conn = vault.connection();
  if (!conn) return;
  auto memberships = vault::trusted_device::load_memberships(**conn, std::nullopt);
  if (!memberships) return;
  for (const auto& m : *memberships) {
    // The id is cast to unsigned below, where a negative value would wrap to a huge one, so ids of
    // 0 or less are skipped first.
    if (m.device_id <= 0) continue;
    auto device = vault.trusted_device_by_relay_id(m.team_id, static_cast<std::uint64_t>(m.device_id));
    if (!device || !*device) continue;
    out.own_devices.insert((*device)->uuid);
    if (!out.device_name) out.device_name = (*device)->name;
  }
}

// Reads up to `pages` pages of the decision log, newest first, each continuing before the last id
// of the previous one. From those rows it also gathers each agent's distinct project labels. With
// a project chosen, the log query is already limited to its label.
void read_rows(vault::Vault& vault, const std::optional<std::string>& project, std::uint32_t pages,
               LocalRead& out) {
  const std::optional<std::string_view> label = project ? std::optional<std::string_view>(*project) : std::nullopt;
  std::optional<std::int64_t> before;
  for (std::uint32_t page = 0; page < std::max<std::uint32_t>(pages, 1); ++page) {
    auto rows = vault.bouncer_log(before, kLogPage, label);
    if (!rows) break;  // rows read so far stay
    const bool full = rows->size() >= kLogPage;
    // A full page is taken to mean that older rows may exist. If the log ends exactly at a page
    // boundary, the next page comes back empty and sets this to false again; if that next read
    // fails, the true from the page before stays.
    out.more_events = full;
    if (!rows->empty()) before = static_cast<std::int64_t>(rows->back().id);
    for (auto& r : *rows) out.rows.push_back(std::move(r));
    if (!full) break;
  }
  std::map<std::uint64_t, std::size_t> index;
  for (const auto& r : out.rows) {
    if (r.project_label.empty()) continue;
    // `index` maps an agent id to its position in `out.projects`, which keeps agents in the order
    // they first appear. The size is taken before the new entry is appended, so it is the position
    // that entry gets.
    auto [it, fresh] = index.try_emplace(r.agent_id, out.projects.size());
    if (fresh) out.projects.emplace_back(r.agent_id, std::vector<std::string>{});
    auto& labels = out.projects[it->second].second;
    if (std::find(labels.begin(), labels.end(), r.project_label) == labels.end()) labels.push_back(r.project_label);
  }
  if (project) {
    // Asked separately with a limit of one row and no starting id, so it gives the project's
    // latest run however old it is.
    auto last = vault.bouncer_log(std::nullopt, 1, label);
    if (last && !last->empty()) out.project_last_run = std::pair(last->front().at, last->front().agent_name);
  }
}

// The returned pointer looks into `local` and is valid only as long as it is; null means no loaded
// row of that agent had a project label.
const std::vector<std::string>* projects_of(const LocalRead& local, std::uint64_t agent) {
  for (const auto& [id, labels] : local.projects) {
    if (id == agent) return &labels;
  }
  return nullptr;
}

// Makes one line per agent of this vault, joining its statistics by id and its projects from the
// loaded log rows. Revoked agents go to their own list and never count as waiting.
void add_agents(BouncerData& d, const LocalRead& local, const std::vector<vault::agents::AgentSummary>& agents,
                const std::vector<PendingRun>& waiting, const std::string& mac) {
  // Pending runs are matched to agents by name, so the comparison uses the full name, not the
  // clipped one that is shown.
  std::set<std::string> waiting_names;
  for (const auto& r : waiting) waiting_names.insert(r.agent);
  std::map<std::uint64_t, const vault::stats::AgentStats*> by_id;
  if (local.stats) {
    for (const auto& s : local.stats->agents) by_id.emplace(s.agent_id, &s);
  }
  for (const auto& a : agents) {
    AgentLine line;
    const auto found = by_id.find(a.id);
    const vault::stats::AgentStats* row = found == by_id.end() ? nullptr : found->second;
    // An agent without a statistics row gets a count of 0 rather than no figure. `other_mac_agent`
    // differs: there the count stays unset when the feed gives no days.
    line.runs_week = row ? row->runs : 0;
    if (row) line.last_active = row->last_at;
    line.runs_today = row ? row->days[0].runs : 0;
    line.is_cloud = local.cloud_agents.contains(a.id);
    if (line.is_cloud) line.connected_at = a.created_at;
    line.name = clip(a.name);
    line.where_name = mac;
    if (const auto* labels = projects_of(local, a.id)) line.projects = *labels;
    line.scope = THIS_MAC;
    line.agent_ref = AgentRef::local(static_cast<std::int64_t>(a.id));
    line.asked = row ? row->asked : 0;
    line.denied = row ? row->denied : 0;
    line.waits = !a.revoked && waiting_names.contains(a.name);
    (a.revoked ? d.revoked_agents : d.agents).push_back(std::move(line));
  }
}

// Works out each local agent's median answer time and the production uses from the loaded log
// rows. Rows older than `from` are skipped, since the loaded pages can reach back beyond the
// window.
void add_medians_and_production(BouncerData& d, const LocalRead& local, std::uint64_t from, const std::string& mac) {
  std::map<std::uint64_t, std::vector<std::uint64_t>> waits;
  std::map<std::pair<std::string, std::string>, std::uint64_t> production;
  for (const auto& r : local.rows) {
    if (r.at < from) continue;
    // Only questions that the owner answered count towards the median; a run decided without
    // asking, or one with no recorded wait, would distort it.
    if (r.asked && r.decided_by == "owner" && r.wait_ms) waits[r.agent_id].push_back(*r.wait_ms);
    if (r.allowed && r.production) ++production[{clip(r.title), clip(r.agent_name)}];
  }
  for (auto& [agent, list] : waits) {
    std::sort(list.begin(), list.end());
    // Takes the lower middle for an even count, then rounds milliseconds to the nearest second.
    // Waits of 900, 1400, 2600 and 9000 give index 1, so 1400 ms, which is stored as 1 second;
    // 1500 ms would be stored as 2. A list exists only once a wait was added, so it is never empty
    // here.
    const std::uint64_t middle = list[(list.size() - 1) / 2];
    d.answer_medians[AgentRef::local(static_cast<std::int64_t>(agent))] = (middle + 500) / 1000;
  }
  for (const auto& [key, count] : production) d.production_uses.push_back({key.first, key.second, mac, THIS_MAC, count});
  // Highest count first. The stable sort leaves equal counts in the map's order, by title and then
  // agent name.
  std::stable_sort(d.production_uses.begin(), d.production_uses.end(),
                   [](const ProductionUse& a, const ProductionUse& b) { return a.count > b.count; });
}

// Starting point for the events of this computer: callers fill in the origin, outcome and time,
// and the kind stays `Run` unless they set it.
LogEvent local_event(const std::string& mac) {
  LogEvent e;
  e.device_name = mac;
  e.scope = THIS_MAC;
  return e;
}

// Turns each loaded log row into an event. The row id is the origin number, so the event keeps its
// key across reloads.
void add_row_events(BouncerData& d, const LocalRead& local, const std::string& mac) {
  for (const auto& r : local.rows) {
    LogEvent e = local_event(mac);
    e.origin = {EventOrigin::Kind::LogRow, r.id, {}};
    e.run_id = r.relay_run_id;
    e.outcome = LogOutcome::of_decision(r.allowed, r.decided_by,
                                        r.answered_on.empty() ? std::nullopt : std::optional<std::string_view>(r.answered_on));
    e.project = r.project_label;
    e.agent_name = clip(r.agent_name);
    e.items = clip(r.title);
    e.detail = text::shown_command(r.command).whole;
    e.reason = text::escape_hidden(text::trim_white_space(r.note));
    e.time = r.at;
    e.is_cloud = local.cloud_agents.contains(r.agent_id);
    e.production = r.production;
    d.events.push_back(std::move(e));
  }
}

// Lists runs still waiting for an answer as events, so the log shows them beside decided ones.
void add_waiting_events(BouncerData& d, const std::vector<PendingRun>& waiting, std::uint64_t now,
                        const std::string& mac) {
  for (const auto& r : waiting) {
    LogEvent e = local_event(mac);
    e.origin = {EventOrigin::Kind::PendingRun, r.id, {}};
    e.outcome = {LogOutcome::Kind::Waiting, {}};
    // A pending run is stamped with the load time, which puts it near the top once events are
    // sorted and moves it forward at each reload.
    e.time = now;
    e.agent_name = clip(r.agent);
    if (!r.question.items.empty()) e.items = clip(r.question.items.front().name);
    if (r.question.project) e.project = r.question.project->label;
    // Here the headline reason tells whether a cloud agent asked; decided rows look the agent id
    // up in `cloud_agents` instead.
    e.is_cloud = r.question.headline == kCloudAgentReason;
    e.production = r.question.production;
    d.events.push_back(std::move(e));
  }
}

// Reads `d.connects`, so `load` must fill that list before calling this.
void add_connect_events(BouncerData& d, const std::string& mac) {
  for (const auto& c : d.connects) {
    LogEvent e = local_event(mac);
    // Connection requests are identified by text, so the number stays 0 and the request id goes
    // into the origin's text.
    e.origin = {EventOrigin::Kind::ConnectRequest, 0, c.id};
    e.agent_name = fmt::format("{} (new)", c.name);
    e.outcome = {LogOutcome::Kind::Waiting, {}};
    e.time = c.created;
    e.is_cloud = true;
    e.kind = LogKind::Connect;
    d.events.push_back(std::move(e));
  }
}

// Adds owner-activity rows whose operation is a log kind. The one row the logs page was asked to
// show is added too, as a `Run`, even if its operation is no log kind.
void add_activity_events(BouncerData& d, AppHost& app, const std::string& mac) {
  auto rows = app.session().activity(kActivityRows);
  if (!rows) return;
  const std::optional<std::int64_t> shown = app.ui_state().bouncer.shown_activity;
  for (const auto& row : *rows) {
    std::optional<LogKind> kind = log_kind_of_operation(row.operation);
    if (!kind) {
      if (!shown || *shown != row.id) continue;
      kind = LogKind::Run;
    }
    LogEvent e = local_event(mac);
    e.origin = {EventOrigin::Kind::Activity, static_cast<std::uint64_t>(row.id), {}};
    // Times are signed in the activity record but unsigned in events; a negative one becomes 0
    // instead of wrapping to a far future time that would sort first.
    e.time = row.at < 0 ? 0 : static_cast<std::uint64_t>(row.at);
    e.kind = *kind;
    const std::string_view agent = text::trim_white_space(row.agent);
    // Remote access switches belong to no agent, so any agent text on such a row is left out.
    const bool named = *kind == LogKind::Run || *kind == LogKind::Connect || *kind == LogKind::Disconnect;
    if (named && !agent.empty()) e.agent_name = clip(agent);
    e.reason = text::escape_hidden(text::trim_white_space(row.reason));
    switch (*kind) {
      case LogKind::Connect:
        e.outcome = {LogOutcome::Kind::AllowedByYou, {}};
        break;
      case LogKind::Run:
        e.outcome = {row.decision == vault::agents::ActivityDecision::Allow ? LogOutcome::Kind::AllowedByBouncer
                                                                            : LogOutcome::Kind::DeniedByBouncer,
                     {}};
        e.items = clip(row.item);
        break;
      default:
        e.outcome = {LogOutcome::Kind::ByYou, {}};
        break;
    }
    e.is_cloud = *kind == LogKind::Connect || *kind == LogKind::Disconnect;
    d.events.push_back(std::move(e));
  }
}

// Subtraction for unsigned counts that stops at 0, where plain subtraction would wrap to a huge
// number: 5 and 3 give 2, 3 and 5 give 0.
std::uint64_t less_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A Mac's days: as its feed reports them, or, for a chosen project, summed over the agents
// that worked in it.
EnvStats other_mac_stats(const questions::feed::Feed& feed, const std::optional<std::string>& project) {
  EnvStats s;
  // With no project every agent is counted, revoked ones included; otherwise only agents whose
  // project list contains it. An agent's whole day counts, including runs it made in other
  // projects.
  std::vector<const questions::feed::FeedAgent*> counted;
  for (const auto& agent : feed.agents) {
    if (!project || std::ranges::find(agent.projects, *project) != agent.projects.end()) counted.push_back(&agent);
  }
  if (!project) {
    for (const auto& day : feed.week.days) s.days.push_back({day.runs, day.asked});
  } else {
    s.days.assign(questions::feed::kDays, DayPair{});
    for (const auto* agent : counted) {
      // Both bounds are needed because a feed may report fewer or more days than `kDays`; missing
      // days count as 0 and extra ones are ignored.
      for (std::size_t i = 0; i < s.days.size() && i < agent->days.size(); ++i) {
        s.days[i].runs += agent->days[i].runs;
        s.days[i].asked += agent->days[i].asked;
      }
    }
  }
  for (const auto& day : s.days) {
    s.runs += day.runs;
    s.asked += day.asked;
  }
  for (const auto* agent : counted) {
    for (const auto& day : agent->days) s.denied += day.denied;
  }
  // Takes asked runs off the total, then the denials that cannot have come from a question. With
  // 10 runs, 3 asked and 5 denied: 7 less 2 gives 5. With 2 denied, all may have been answers, so
  // 7 remain. The clamping matters because without a project, runs come from the feed's week and
  // denials from its agents, and the two may disagree.
  s.auto_allowed = less_or_zero(less_or_zero(s.runs, s.asked), less_or_zero(s.denied, s.asked));
  // The median and its weight cover the whole feed, even when a project is chosen.
  s.median_answer = feed.week.answer_p50_secs;
  // The feed carries no count of the answers behind its median; the owner's answers of the
  // week stand for it.
  s.answered = feed.week.by_you;
  return s;
}

AgentLine other_mac_agent(const questions::feed::FeedAgent& agent, const DeviceScope& scope, const std::string& mac) {
  AgentLine line;
  // Without days the run counts stay unset, which tells "not reported" from a real 0. The first
  // day is the current one.
  if (!agent.days.empty()) {
    std::uint64_t runs = 0;
    for (const auto& day : agent.days) runs += day.runs;
    line.runs_week = runs;
    line.runs_today = agent.days.front().runs;
  }
  for (const auto& day : agent.days) {
    line.asked += day.asked;
    line.denied += day.denied;
  }
  line.last_active = agent.last_use_at;
  line.connected_at = agent.connected_at;
  line.name = clip(agent.name);
  line.where_name = mac;
  for (const auto& p : agent.projects) line.projects.push_back(clip(p));
  line.scope = scope;
  line.agent_ref = AgentRef::cloud(scope.id, agent.id);
  line.is_cloud = agent.where == "remote";
  return line;
}

LogEvent other_mac_use(const questions::feed::FeedAgent& agent, const questions::feed::FeedUse& use,
                       const DeviceScope& scope, const std::string& mac) {
  // A use's command is shown in full up to this many characters.
  constexpr std::size_t kDetailChars = 600;
  LogEvent e;
  // The origin number is a stamp of the computer, agent, time, item, command and outcome, so the
  // same use gets the same key after each reload. Changing these fields or their order changes the
  // keys.
  e.origin = {EventOrigin::Kind::FeedUse,
              Stamper().add(scope.id).add(agent.id).add(use.at).add(use.item_title).add(use.command).add(use.outcome).finish(),
              {}};
  e.time = use.at;
  e.agent_name = clip(agent.name);
  const std::string_view item = text::trim_white_space(use.item_title);
  e.items = item.empty() ? std::string("A credential") : clip(item);
  e.project = clip(use.project);
  // Hidden characters are escaped before the text is shortened, so the limit applies to the text
  // as it is shown.
  e.detail = broker::approvals::shown_path(text::escape_hidden(use.command), kDetailChars);
  // A timed-out outcome overrides the decided-by word, so the use is classed by the timeout
  // whoever the feed names.
  const std::string_view decided_by = use.outcome == "timed_out" ? std::string_view("timed_out") : use.decided_by;
  e.outcome = LogOutcome::of_decision(use.outcome == "allowed", decided_by,
                                      use.answered_on.empty() ? std::nullopt
                                                              : std::optional<std::string_view>(use.answered_on));
  e.device_name = mac;
  e.scope = scope;
  e.is_cloud = agent.where == "remote";
  return e;
}

// Merges each readable feed into the snapshot: statistics, remote access state, agents and their
// recent uses. Computers without a readable feed are skipped here but may still be among the
// environments.
void add_other_macs(BouncerData& d, const std::vector<remote_feeds::RemoteMac>& macs,
                    const std::optional<std::string>& project) {
  for (const auto& mac : macs) {
    const auto* feed = mac.readable();
    if (!feed) continue;
    const DeviceScope scope = DeviceScope::device(mac.id);
    const auto env = std::ranges::find(d.environments, scope, &Environment::scope);
    // Prefers the name already in the environment list, so one computer has the same name on every
    // page. `d.environments` must therefore be filled first.
    const std::string name = env != d.environments.end() ? env->name : clip(mac.name);
    d.env_stats[scope] = other_mac_stats(*feed, project);
    if (feed->remote_access) {
      if (auto word = remote_access_word(*feed->remote_access)) d.remote_access[scope] = *word;
    }
    for (const auto& agent : feed->agents) {
      (agent.revoked ? d.revoked_agents : d.agents).push_back(other_mac_agent(agent, scope, name));
      // A revoked agent is still listed, but its recent uses are not added to the log.
      if (agent.revoked) continue;
      for (const auto& use : agent.recent) d.events.push_back(other_mac_use(agent, use, scope, name));
    }
  }
}

// Unites the project names from the log rows, the non-revoked agents and the events. Must run
// after the steps that add those, or their projects would be missing.
void add_projects(BouncerData& d, const LocalRead& local) {
  std::set<std::string> all;
  for (const auto& [id, labels] : local.projects) all.insert(labels.begin(), labels.end());
  for (const auto& line : d.agents) all.insert(line.projects.begin(), line.projects.end());
  for (const auto& e : d.events) all.insert(e.project);
  // Events without a project put an empty name into the set. The set itself gives distinct names
  // sorted by bytes, as `BouncerData::projects` requires.
  all.erase(std::string());
  d.projects.assign(all.begin(), all.end());
}

// Finds the chosen project's latest run. This computer's log answers first; only when it has none
// are the gathered events searched, which brings in runs from other computers.
void add_last_project_run(BouncerData& d, const LocalRead& local, const std::optional<std::string>& project) {
  if (!project) return;
  if (local.project_last_run) {
    d.last_project_run = local.project_last_run;
    return;
  }
  const LogEvent* latest = nullptr;
  for (const auto& e : d.events) {
    // Events are not sorted yet, so the whole list is scanned; of two with equal times, the one
    // added later wins.
    if (e.kind == LogKind::Run && e.project == *project && (!latest || e.time >= latest->time)) latest = &e;
  }
  if (latest && latest->agent_name) d.last_project_run = std::pair(latest->time, *latest->agent_name);
}

}  // namespace

// Copies out of the vault what `load` needs. A locked vault gives an empty result, and each part
// is read independently, so one failed read leaves only that part at its default.
LocalRead LocalRead::read(vault::Vault& vault, std::uint64_t window_start, std::uint64_t now,
                          const std::optional<std::string>& project, std::uint32_t pages) {
  LocalRead out;
  if (vault.is_locked()) return out;
  if (auto devices = vault.trusted_devices()) out.trusted_devices = std::move(*devices);
  const std::optional<std::string_view> label = project ? std::optional<std::string_view>(*project) : std::nullopt;
  // The vault's window excludes its end; a run decided in this very second belongs to it.
  if (auto stats = vault.bouncer_stats(window_start, now + 1, label)) out.stats = std::move(*stats);
  read_own_device(vault, out);
  read_rows(vault, project, pages, out);
  if (auto cloud = vault.cloud_agents()) {
    for (const auto& a : *cloud) {
      // Ids of 0 or less are dropped before the cast, as a negative one would become a huge
      // unsigned id.
      if (a.id > 0) out.cloud_agents.insert(static_cast<std::uint64_t>(a.id));
    }
  }
  if (auto setting = vault.cloud_node_setting()) out.route_on = setting->route_on;
  return out;
}

BouncerData load(AppHost& app, const std::vector<PendingRun>& waiting, const std::optional<std::string>& project,
                 std::uint32_t pages) {
  const std::uint64_t now = app.unix_now();
  const std::uint64_t from = window_start(now);
  auto read = app.session().with_vault(
      [&](vault::Vault& vault) { return LocalRead::read(vault, from, now, project, pages); });
  // When the vault cannot be reached, the load goes on with empty local data, so pending runs,
  // connection requests and other computers' feeds still appear.
  const LocalRead local = read ? std::move(*read) : LocalRead{};
  std::vector<vault::agents::AgentSummary> agents;
  if (auto listed = app.session().agents()) agents = std::move(*listed);

  BouncerData d;
  // Counts revoked agents too, as the list is not yet split at this point.
  d.has_agents = !agents.empty();
  d.environments = remote_feeds::environments(local.device_name.value_or(std::string()), local.own_devices,
                                              local.trusted_devices, app.remote_macs());
  std::string mac(kThisMac);
  for (const auto& env : d.environments) {
    if (env.scope == THIS_MAC) {
      mac = env.name;
      break;
    }
  }
  // Without statistics no entry is made for this computer, so missing figures are not mistaken for
  // a week of zeros.
  if (local.stats) {
    EnvStats s;
    s.median_answer = local.stats->median_wait_secs;
    for (const auto& day : local.stats->days) s.days.push_back({day.runs, day.asked});
    s.runs = local.stats->runs;
    s.auto_allowed = local.stats->allowed_unasked;
    s.asked = local.stats->asked;
    s.denied = local.stats->denied;
    s.answered = local.stats->waits;
    d.env_stats[THIS_MAC] = std::move(s);
  }
  add_agents(d, local, agents, waiting, mac);
  add_medians_and_production(d, local, from, mac);
  add_row_events(d, local, mac);
  add_waiting_events(d, waiting, now, mac);
  d.connects = pending_connects(app);
  add_connect_events(d, mac);
  add_activity_events(d, app, mac);
  add_other_macs(d, app.remote_macs(), project);
  add_projects(d, local);
  add_last_project_run(d, local, project);
  d.more_events = local.more_events;
  d.route_on = local.route_on;
  // Newest first, as the queries on the snapshot expect. Events of the same second keep the order
  // they were added: log rows, pending runs, connection requests, activity, then other computers.
  std::stable_sort(d.events.begin(), d.events.end(),
                   [](const LogEvent& a, const LogEvent& b) { return a.time > b.time; });
  return d;
}

// Condenses the state that should trigger a reload into one number, without reading the log. The
// project is not part of it; `refresh` compares that itself.
std::uint64_t change_stamp(AppHost& app, const std::vector<PendingRun>& waiting) {
  Stamper s;
  s.add(app.session().epoch());
  // Each list's length goes in before its ids, so an id moving from the end of one list to the
  // start of the next cannot look like no change.
  s.add(static_cast<std::uint64_t>(waiting.size()));
  for (const auto& r : waiting) s.add(r.id);
  s.add(app.status().counter);
  const auto connects = pending_connects(app);
  s.add(static_cast<std::uint64_t>(connects.size()));
  for (const auto& c : connects) s.add(c.id);
  const auto& macs = app.remote_macs();
  s.add(static_cast<std::uint64_t>(macs.size()));
  for (const auto& mac : macs) s.add(mac.id).add(mac.number);
  return s.finish();
}

// Keeps the cached snapshot or replaces it with a fresh one. The stamp is taken before loading, so
// a change that arrives during the load makes the next stamp differ.
void refresh(AppHost& app, const std::vector<PendingRun>& waiting) {
  const double t = app.now_seconds();
  const std::uint64_t current = change_stamp(app, waiting);
  auto& shared = app.ui_state().bouncer;
  BouncerCache& cache = shared.cache;
  const std::optional<std::string> project = shared.scope.project;
  const double age = t - cache.loaded_at;
  // A snapshot younger than `kFastReload` is kept even if dirty or out of date, which limits how
  // often a load can run. After that it is kept only while clean and unchanged, and never beyond
  // `kSlowReload`. Another project or a clock that went backwards forces a load at once.
  const bool keep = cache.loaded && cache.project == project && age >= 0 &&
                    (age < kFastReload || (age < kSlowReload && !cache.dirty && current == cache.stamp));
  if (!keep) {
    BouncerData fresh = load(app, waiting, project, std::max<std::uint32_t>(cache.pages, 1));
    cache.store(current, project, std::move(fresh), t);
  }
  // Asks for another frame even without user input, so that ages on screen move on and the reload
  // times above are noticed.
  app.repaint_after(std::chrono::seconds(10));
}

// Describes the waiting connection requests, oldest first with the id breaking ties. The fixed
// order also matters to `change_stamp`, which would otherwise change when the same requests arrive
// in another order.
std::vector<ConnectLine> pending_connects(AppHost& app) {
  std::vector<ConnectLine> lines;
  for (const auto& request : app.remote_connects()) {
    const std::string host = node::redirect_host(request.redirect_uri);
    ConnectLine line;
    line.id = request.id;
    line.name = clip(node::connect_name(request));
    line.client = request.match_code;
    line.returns_to = questions::envelope::connect_returns_to(host);
    line.created = request.created_at;
    line.expires = request.expires_at;
    // A redirect address that yields no host is never marked as local.
    line.local_redirect = !host.empty() && questions::envelope::is_local_redirect_host(host);
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end(),
            [](const ConnectLine& a, const ConnectLine& b) { return std::tie(a.created, a.id) < std::tie(b.created, b.id); });
  return lines;
}

// Picks the proxy requests of one run from the audit rows and sorts them oldest first. Entries
// whose detail cannot be read are dropped, and requests of the same second keep their audit order.
std::vector<ProxyRow> proxy_rows(const std::vector<node::backend::AuditRow>& audit, std::uint64_t relay_run_id) {
  std::vector<ProxyRow> rows;
  for (const auto& entry : audit) {
    if (entry.action != "proxy_request" || entry.run_id != relay_run_id) continue;
    if (auto row = ProxyRow::from_audit(entry.detail)) rows.push_back(std::move(*row));
  }
  std::ranges::stable_sort(rows, {}, &ProxyRow::time);
  return rows;
}

std::vector<ProxyRow> proxied_requests(AppHost& app, std::uint64_t relay_run_id) {
  return proxy_rows(app.remote_run_audit(relay_run_id), relay_run_id);
}

}  // namespace tovrel::desktop::ui::bouncer_load

namespace tovrel::desktop::ui::bouncer {

std::optional<ProxyRow> ProxyRow::from_audit(std::string_view detail) {
  auto parsed = json::parse_strict(detail);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json& j = *parsed;
  const auto at = j.find("at");
  const auto method = j.find("method");
  const auto host = j.find("host");
  // The time must be an unsigned JSON number, so a negative, fractional or quoted one rejects the
  // whole row.
  if (at == j.end() || !at->is_number_unsigned() || method == j.end() || !method->is_string() || host == j.end() ||
      !host->is_string())
    return std::nullopt;
  ProxyRow row;
  row.time = at->get<std::uint64_t>();
  // The audit text may be of any length, so the method is cut to 10 and the host to 80 to fit a
  // table row.
  row.method = clip_ascii(method->get_ref<const std::string&>(), 10);
  row.host = clip_ascii(host->get_ref<const std::string&>(), 80);
  // Gives an empty string for a missing key or a value that is not a string, so optional fields
  // cannot reject the row.
  const auto text_of = [&](const char* key) -> std::string {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string outcome = text_of("outcome");
  const auto status = j.find("status");
  // The outcome word takes precedence over a numeric status: a refused request with status 403
  // shows the refusal reason, not "403". Any other outcome, or none, shows the number, or a dash
  // when there is none.
  if (outcome == "refused") {
    row.status = fmt::format("Refused: {}", refusal_words(text_of("code")));
    row.refused = true;
  } else if (outcome == "upstream_failed") {
    row.status = "Host failed";
  } else if (status != j.end() && status->is_number_unsigned()) {
    row.status = std::to_string(status->get<std::uint64_t>());
  } else {
    row.status = "—";
  }
  return row;
}

}  // namespace tovrel::desktop::ui::bouncer
