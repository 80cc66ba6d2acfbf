/*
 * Turns collected activity data and the local vault's records into ready-worded values for the
 * Agents place to show. AgentsView::of builds the list, one section per environment in scope, and
 * gets each row from AgentRow::of and each section's status words from env_detail. build_page
 * builds a single agent's page from its collected line, the optional local facts and the feeds of
 * other Macs; read_facts produces those facts, so it has to run first. The builders keep no state
 * between calls and take `now` and `offset` from the caller, so one drawing should pass the same
 * pair throughout.
 */
#include "desktop/ui/agents_page/agents_page.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/bouncer_pages/words.hpp"
#include "questions/approval_records/texts.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/device_records/cloud_device_records.hpp"
#include "vault/items_store/items.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::agents_page {
namespace {

using bouncer::AgentLine;
using bouncer::AgentRef;

// Agents with fewer weekly runs than this never get the asks-often mark, so one question in two
// runs does not count as 50%.
constexpr std::uint64_t kAsksOftenMinRuns = 10;
// Inclusive limit: an age of exactly 600 still reads as seen now, and 601 gets the worded age.
constexpr std::uint64_t kSeenNow = 600;
// First age that counts as stale: 86400 is still recent, 86401 is not. The section's words and its
// dimming both use this limit, so they change together.
constexpr std::uint64_t kStaleReport = 86401;
constexpr std::string_view kDot = " \u00b7 ";

// Rounds to a whole percent with halves going up: 1 of 8 is 12.5 and gives "13%". `runs` must not
// be zero, which both callers check first. Nothing caps the result at 100.
std::string percent(std::uint64_t count, std::uint64_t runs) {
  return fmt::format("{}%", std::llround(static_cast<double>(count) * 100.0 / static_cast<double>(runs)));
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

// The week's run count is optional. Both an unknown count and a count of zero show a dash for the
// asked share, which also keeps the division in percent valid.
AgentRow AgentRow::of(const AgentLine& line, std::uint64_t now, std::int64_t offset) {
  AgentRow r;
  r.name = line.name;
  r.projects = line.projects.empty() ? std::string("—") : joined(line.projects);
  r.status = line.status_text(now, offset);
  r.runs_today = line.runs_today_text();
  r.asks = line.runs_week && *line.runs_week > 0 ? percent(line.asked, *line.runs_week) : std::string("—");
  r.agent_ref = line.agent_ref;
  r.is_cloud = line.is_cloud;
  // Marks agents that asked in at least a quarter of their weekly runs. With 10 runs the bar is
  // 2.5, so 3 questions are enough and 2 are not. Cloud agents are left out, since every run of
  // theirs asks.
  r.asks_often = !line.is_cloud && line.runs_week && *line.runs_week >= kAsksOftenMinRuns &&
                 static_cast<double>(*line.runs_week) * 0.25 <= static_cast<double>(line.asked);
  // Waiting outranks being active. The good tone depends on the exact words status_text returns,
  // so a change to that wording has to be made here too.
  r.tone = line.waits ? kit::Tone::Warn : r.status == "Active now" ? kit::Tone::Good : kit::Tone::Neutral;
  return r;
}

// Gives the small status text beside a section title, with its parts joined by a dot. This
// computer gets none, and an environment that could not be read gets only "Never reported",
// without any remote access words.
std::string env_detail(const bouncer::Environment& env, std::optional<bouncer::RemoteAccessWord> word,
                       std::uint64_t now, std::int64_t offset) {
  if (env.scope == bouncer::THIS_MAC) return {};
  if (env.unreadable) return "Never reported";
  std::vector<std::string> parts;
  if (env.last_report) {
    // The times are unsigned, so a report stamped later than `now` would wrap to a huge age; it is
    // treated as age 0 instead.
    const std::uint64_t age = now > *env.last_report ? now - *env.last_report : 0;
    parts.push_back(age < kStaleReport ? bouncer::report_age(*env.last_report, now, offset)
                                       : fmt::format("Last report {}", bouncer::day_month(*env.last_report, offset)));
  }
  if (word == bouncer::RemoteAccessWord::Off) parts.emplace_back("Remote access off");
  if (word == bouncer::RemoteAccessWord::Problem) parts.emplace_back("Remote access needs attention");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(kDot)) + p;
  return out;
}

AgentsView AgentsView::of(const bouncer::BouncerData& data, const bouncer::ActivityScope& scope, std::uint64_t now,
                          std::int64_t offset, std::optional<AccessView> access) {
  AgentsView view;
  view.access = std::move(access);
  // Without a project in the scope each agent passes; otherwise the project must be among the
  // agent's own.
  const auto in_project = [&](const AgentLine& line) {
    return !scope.project ||
           std::find(line.projects.begin(), line.projects.end(), *scope.project) != line.projects.end();
  };
  for (const bouncer::Environment* env : data.environments_in(scope.device)) {
    EnvSection s;
    for (const auto& line : data.agents) {
      if (line.scope == env->scope && in_project(line)) s.rows.push_back(AgentRow::of(line, now, offset));
    }
    for (const auto& line : data.revoked_agents) {
      if (line.scope == env->scope && in_project(line)) s.revoked.push_back(AgentRow::of(line, now, offset));
    }
    // Revoked agents are listed but not counted. Sections erased further down have no rows, so the
    // total stays right after the erase.
    view.agent_count += s.rows.size();
    // A section explains its emptiness only when no project filter is set, because under a filter
    // one message for the whole view is used instead. Another Mac that carries a hint gets no
    // empty text, and its last flag is true only when the scope names a particular device.
    if (s.rows.empty() && s.revoked.empty() && !scope.project) {
      if (env->scope == bouncer::THIS_MAC) s.empty = SectionEmpty{SectionEmpty::Kind::ThisMacEmpty, {}, false};
      else if (env->unreadable) s.empty = SectionEmpty{SectionEmpty::Kind::NoReport, {}, false};
      else if (!env->hint) s.empty = SectionEmpty{SectionEmpty::Kind::OtherMacEmpty, env->name, !scope.device.is_all()};
    }
    const auto word = data.remote_access.find(env->scope);
    s.detail = env_detail(*env, word == data.remote_access.end() ? std::nullopt : std::optional(word->second), now, offset);
    // Uses the same limit as env_detail. The check that `now` is not before the report keeps the
    // unsigned subtraction from wrapping, so a report from the future is not dimmed.
    s.dimmed = env->unreadable || (env->last_report && now >= *env->last_report && now - *env->last_report >= kStaleReport);
    s.title = env->name;
    s.hint = env->hint;
    s.scope = env->scope;
    s.this_mac = env->scope == bouncer::THIS_MAC;
    view.sections.push_back(std::move(s));
  }
  if (scope.project) {
    // Has to be worked out before the erase below, while the sections still show whether anything
    // matched. Revoked agents count as a match, so a project with only revoked agents gets no
    // empty message.
    const bool any = std::any_of(view.sections.begin(), view.sections.end(),
                                 [](const EnvSection& s) { return !s.rows.empty() || !s.revoked.empty(); });
    if (!any) view.empty = SectionEmpty{SectionEmpty::Kind::ProjectEmpty, *scope.project, false};
    // This computer's section stays while it carries the remote-access blocks.
    const bool keep_this_mac = view.access.has_value();
    std::erase_if(view.sections, [&](const EnvSection& s) {
      return s.rows.empty() && s.revoked.empty() && !(keep_this_mac && s.this_mac);
    });
  }
  return view;
}

// A run with a detail uses it as a monospace title and moves the credentials to the second line,
// leaving the project out. Without one, the credentials become the title and the project goes
// below. The outcome's words end the second line either way.
RunLine RunLine::of(const bouncer::LogEvent& e) {
  RunLine r;
  r.outcome = e.outcome;
  const std::string words = e.outcome.text();
  if (!e.detail.empty()) {
    r.title = e.detail;
    r.detail = e.items && !e.items->empty() ? fmt::format("{}{}{}", *e.items, kDot, words) : words;
    r.monospace = true;
  } else {
    r.title = e.items && !e.items->empty() ? *e.items : std::string("A credential");
    r.detail = e.project.empty() ? words : fmt::format("{}{}{}", e.project, kDot, words);
  }
  r.time = e.time;
  return r;
}

namespace {

// Another Mac's agent carries the note written for it on that Mac.
std::string feed_note(std::span<const remote_feeds::RemoteMac> macs, const AgentRef& ref) {
  const auto mac = std::ranges::find(macs, ref.environment, &remote_feeds::RemoteMac::id);
  const auto* feed = mac != macs.end() ? mac->readable() : nullptr;
  if (!feed) return {};
  const auto agent = std::ranges::find(feed->agents, ref.agent, &questions::feed::FeedAgent::id);
  if (agent == feed->agents.end()) return {};
  return broker::approvals::shown_path(text::trim_white_space(agent->note), broker::approvals::kNoLimit);
}

}  // namespace

// Needs at least one source: the local facts or the collected line. With neither it returns
// nullopt, and the rest relies on this when it reads `line` without a check wherever facts are
// absent. Where both exist, the facts decide the name, the cloud flag and whether the agent is
// revoked.
std::optional<AgentPage> build_page(const bouncer::BouncerData& data, const AgentRef& ref,
                                    const std::optional<LocalFacts>& facts, std::span<const remote_feeds::RemoteMac> macs,
                                    std::uint64_t now, std::int64_t offset) {
  const AgentLine* line = data.agent(ref);
  if (!facts && !line) return std::nullopt;
  AgentPage p;
  p.agent_ref = ref;
  const bool local = ref.kind == AgentRef::Kind::Local;
  const bouncer::DeviceScope scope = local ? bouncer::THIS_MAC : bouncer::DeviceScope::device(ref.environment);
  const auto env = std::find_if(data.environments.begin(), data.environments.end(),
                                [&](const bouncer::Environment& e) { return e.scope == scope; });
  p.where_name = env != data.environments.end() ? env->name : line ? line->where_name : std::string("This computer");
  p.name = facts ? bouncer::clip(facts->name) : line->name;
  p.is_cloud = facts ? facts->is_cloud : line->is_cloud;
  if (facts) {
    p.revoked = facts->revoked;
  } else {
    p.revoked = std::any_of(data.revoked_agents.begin(), data.revoked_agents.end(),
                            [&](const AgentLine& l) { return l.agent_ref == ref; });
  }
  // Picks the first that applies: last activity, then the local creation time, then the collected
  // connection time. An unconfirmed agent without activity gets none, and the subtitle is then
  // just the place name.
  std::optional<std::string> seen;
  if (line && line->last_active) {
    const std::uint64_t age = now > *line->last_active ? now - *line->last_active : 0;
    const std::string words = bouncer::ago(*line->last_active, now, offset);
    seen = age <= kSeenNow ? std::string("last seen now") : local ? fmt::format("last seen {}", words) : words;
  } else if (facts) {
    // Registered, but not connected until the owner confirms its first token.
    if (!facts->unconfirmed) seen = fmt::format("connected {}", bouncer::ago(facts->created_at, now, offset));
  } else if (line && line->connected_at) {
    seen = fmt::format("connected {}", bouncer::ago(*line->connected_at, now, offset));
  }
  p.subtitle = seen ? fmt::format("{}{}{}", p.where_name, kDot, *seen) : p.where_name;

  if (p.is_cloud) p.facts.emplace_back("An MCP client on the internet. Every run asks you.");
  std::optional<std::uint64_t> connected = facts ? std::optional(facts->created_at) : line ? line->connected_at : std::nullopt;
  // Clears the date after the choice above, so an unconfirmed agent does not fall back to the
  // line's connection time.
  if (facts && facts->unconfirmed) connected.reset();
  if (connected) {
    const bool touch = facts && p.is_cloud && facts->via_oauth;
    p.facts.push_back(fmt::format("Connected {}{}.", bouncer::day_month_year(*connected, offset),
                                  touch ? " with the passphrase" : ""));
  }
  if (facts) {
    if (!facts->token_expires) {
      if (p.is_cloud) p.facts.emplace_back("Its access renews while it stays connected.");
    } else if (*facts->token_expires > now) {
      p.facts.push_back(fmt::format("Access valid until {}.", bouncer::day_month_year(*facts->token_expires, offset)));
    } else {
      p.facts.push_back(fmt::format("Its token expired {}.", bouncer::day_month_year(*facts->token_expires, offset)));
    }
  }
  if (line && line->projects.empty()) p.facts.emplace_back("No project.");

  // When the weekly count is unknown, the first three tiles all show a dash, even if the line
  // holds asked or denied numbers. The zeros passed below are therefore never shown as figures.
  // With 12 runs and 3 questions, the second tile reads 3 with a share of 25%.
  const bool figures = line && line->runs_week;
  const auto value = [&](std::uint64_t v) { return figures ? std::to_string(v) : std::string("—"); };
  p.tiles.push_back({"Runs", value(figures ? *line->runs_week : 0), std::nullopt});
  std::optional<std::string> share;
  if (figures && *line->runs_week > 0) share = percent(line->asked, *line->runs_week);
  p.tiles.push_back({"Asked you", value(line ? line->asked : 0), share});
  p.tiles.push_back({"Denied", value(line ? line->denied : 0), std::nullopt});
  if (local) {
    const auto median = data.answer_medians.find(ref);
    p.tiles.push_back({"Median answer",
                       median == data.answer_medians.end() ? std::string("—") : bouncer::duration_words(median->second),
                       std::nullopt});
  }
  if (line) {
    for (const bouncer::LogEvent* e : data.runs_of(*line, 5, now)) p.runs.push_back(RunLine::of(*e));
  }
  // Revoked agents are excluded, so one with an old token still gets the expiry sentence above but
  // not this flag.
  p.token_expired = facts && !facts->revoked && facts->token_expires && *facts->token_expires <= now;
  if (local && facts) p.can_see = facts->can_see;
  if (!local) p.note = feed_note(macs, ref);
  return p;
}

}  // namespace tovrel::desktop::ui::agents_page

namespace tovrel::desktop::ui::agents {

using agents_page::SeeRow;
using agents_page::SeeRule;

// Gathers what the vault knows about one agent. Each lookup may fail by itself; the rest of the
// facts are still filled in.
agents_page::LocalFacts read_facts(vault::Vault& vault, const vault::agents::AgentSummary& agent) {
  agents_page::LocalFacts f;
  const auto id = static_cast<std::int64_t>(agent.id);
  f.agent_id = id;
  f.name = agent.name;
  f.created_at = agent.created_at;
  f.revoked = agent.revoked;
  // Only an expiry from 1 to kLastExpiry is kept. Anything outside leaves the field unset, which
  // build_page reads as having no end date.
  if (agent.token_expires_at >= 1 && agent.token_expires_at <= agents_page::kLastExpiry) f.token_expires = agent.token_expires_at;
  auto link = vault.cloud_agent_link(id);
  if (link && *link) {
    f.is_cloud = true;
    f.via_oauth = (*link)->connected_with == vault::cloud::ConnectedWith::Oauth;
  } else if (auto ids = vault.cloud_agent_ids()) {
    f.is_cloud = ids->contains(id);
  }
  std::map<std::int64_t, vault::ItemRef> titles;
  if (auto refs = vault.item_refs()) titles = std::move(*refs);
  const auto name_of = [&](std::uint64_t item) {
    const auto found = titles.find(static_cast<std::int64_t>(item));
    return found == titles.end() ? std::string("A deleted credential") : bouncer::clip(found->second.title);
  };
  auto visible = vault.visible_items_for_agent(id);
  // An empty list differs from no list: it adds no rows and does not set `all`.
  if (visible && *visible) {
    for (const std::uint64_t item : **visible) f.can_see.rows.push_back({name_of(item), item, SeeRule::Visible});
    // Sorted ignoring case; names that compare equal keep the vault's order.
    std::stable_sort(f.can_see.rows.begin(), f.can_see.rows.end(),
                     [](const SeeRow& a, const SeeRow& b) { return text::to_lower(a.name) < text::to_lower(b.name); });
  } else {
    f.can_see.all = true;
  }
  if (id > 0) {
    if (auto exceptions = vault.query_exceptions(vault::exceptions::kExceptionsByAgent, id)) {
      std::vector<SeeRow> rules;
      for (const auto& e : *exceptions) {
        if (e.kind == vault::exceptions::ExceptionKind::Never) rules.push_back({name_of(e.item_id), e.item_id, SeeRule::Never});
        else if (e.kind == vault::exceptions::ExceptionKind::AlwaysAsk)
          rules.push_back({name_of(e.item_id), e.item_id, SeeRule::AlwaysAsk});
      }
      // Never rules come first, then AlwaysAsk, each by name. The test on differing rules is a
      // valid ordering only while these two are the only kinds collected; a third kind needs a
      // real rank.
      std::stable_sort(rules.begin(), rules.end(), [](const SeeRow& a, const SeeRow& b) {
        if (a.rule != b.rule) return a.rule == SeeRule::Never;
        return text::to_lower(a.name) < text::to_lower(b.name);
      });
      // Appended after the visible rows without merging, so one credential can appear both as
      // visible and under its rule.
      f.can_see.rows.insert(f.can_see.rows.end(), rules.begin(), rules.end());
    }
  }
  if (auto note = vault.agent_note(id); note && !note->empty()) f.note = std::move(*note);
  return f;
}

// Falls back to a neutral phrase when the list can't be read or lacks the id, so the result always
// fits into a sentence.
std::string agent_name(AppHost& app, std::int64_t agent) {
  if (auto listed = app.session().agents()) {
    for (const auto& a : *listed) {
      if (static_cast<std::int64_t>(a.id) == agent) return a.name;
    }
  }
  return "this agent";
}

}  // namespace tovrel::desktop::ui::agents
