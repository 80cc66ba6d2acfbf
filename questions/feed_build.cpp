/*
 * Builds one feed snapshot from the vault: this computer's state, the week's totals and an entry
 * for each agent. build_feed first reads the tables shared by all agents, then fetches each
 * agent's facts and joins them to those tables by agent or item id, and finally sorts the agents
 * and fills in the header. A vault read that fails ends the build with its error, so no partial
 * feed comes out. The helpers keep counts, text and lists within the feed's limits.
 */
#include "questions/feed_build.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "questions/feed_names.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/device_records/cloud_device_records.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/items_store/items.hpp"
#include "vault/learning_store/stats.hpp"
#include "vault/records_usage/overview.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/records_usage/usage_text.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::feed {

// Shared by the whole process and read once per build. The relaxed load carries no ordering, so a
// writer can't use this flag to publish other data.
std::atomic<bool> REMOTE_ACCESS_PROBLEM{false};

namespace {

constexpr std::uint64_t kWeekSeconds = 604800;

std::uint64_t cap(std::uint64_t count) { return std::min(count, kMaxCount); }

using ItemRefs = std::map<std::int64_t, vault::ItemRef>;

// The item's uuid and shown title, or null and empty for an item that is gone.
std::pair<std::optional<std::string>, std::string> item_of(const ItemRefs& items, std::int64_t item_id) {
  const auto it = items.find(item_id);
  if (it == items.end()) return {std::nullopt, std::string()};
  return {it->second.uuid, vault::usage::clean(it->second.title, kMaxTitleBytes)};
}

// Clamps at the largest signed value; a plain cast of a larger time would turn negative.
std::int64_t signed_time(std::uint64_t t) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(t, std::numeric_limits<std::int64_t>::max()));
}

std::uint64_t unsigned_time(std::int64_t t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

// The command goes through the vault's command mask, while the other free text goes through clean.
// A use whose item is gone is still listed, with no uuid and an empty title.
FeedUse use_of(const vault::usage::ItemUse& use, const ItemRefs& items, const vault::usage::CommandMask& mask) {
  FeedUse out;
  out.at = unsigned_time(use.at);
  std::tie(out.item, out.item_title) = item_of(items, use.item_id);
  out.action = std::string(vault::action_kind_text(use.action_kind));
  out.project = vault::usage::clean(use.project_label, kMaxProjectBytes);
  out.command = mask.summary(use.command_summary, kMaxCommandBytes);
  out.outcome = std::string(vault::usage::outcome_text(use.outcome));
  out.decided_by = std::string(vault::usage::decider_text(use.decided_by));
  out.answered_on = vault::usage::clean(use.answered_on, kMaxAnsweredOnBytes);
  return out;
}

// The id as a number for ordering; one that is not canonical sorts last.
std::uint64_t id_order(const std::string& id) {
  return envelope::parse_decimal(id).value_or(std::numeric_limits<std::uint64_t>::max());
}

// Used agents come first, the latest use leading; ties and never-used agents go by numeric id.
// Agent 4 used at 80, agent 3 at 50 and agents 10 and 9 never used give 4, 3, 9, 10, where
// comparing ids as text would put 10 before 9.
void sort_agents(std::vector<FeedAgent>& agents) {
  std::stable_sort(agents.begin(), agents.end(), [](const FeedAgent& a, const FeedAgent& b) {
    if (a.last_use_at.has_value() != b.last_use_at.has_value()) return a.last_use_at.has_value();
    if (a.last_use_at && *a.last_use_at != *b.last_use_at) return *a.last_use_at > *b.last_use_at;
    return id_order(a.id) < id_order(b.id);
  });
}

}  // namespace

std::string_view host_of(std::string_view stored_name) {
  std::string lower(stored_name);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // The order of the tests decides for names that hold several words: "Claude in T3" gives "t3".
  // The results are literals, so the returned view doesn't depend on the local copy.
  if (lower.find("codex") != std::string::npos) return "codex";
  if (lower.find("t3") != std::string::npos) return "t3";
  if (lower.find("claude") != std::string::npos) return "claude";
  return "other";
}

std::vector<std::string> projects_of(const std::vector<std::string>& projects) {
  std::vector<std::string> out;
  for (const auto& project : projects) {
    if (out.size() == kMaxProjects) break;
    std::string cleaned = vault::usage::clean(project, kMaxProjectBytes);
    // Compared after cleaning, so labels that become equal once cleaned or cut appear once.
    // Skipped labels don't use up a place under kMaxProjects.
    if (cleaned.empty() || std::find(out.begin(), out.end(), cleaned) != out.end()) continue;
    out.push_back(std::move(cleaned));
  }
  return out;
}

vault::Result<Feed> build_feed(vault::Vault& vault, const MacIdentity& mac, std::uint64_t seq, std::uint64_t now) {
  // A rolling seven days back from now, not a calendar week. The test keeps the unsigned
  // subtraction from wrapping when now is smaller than a week.
  const std::uint64_t week_start = now < kWeekSeconds ? 0 : now - kWeekSeconds;

  auto week = vault.week_counts(signed_time(now));
  if (!week) return std::unexpected(week.error());
  // One past now, except at the largest value, where adding 1 would wrap to 0.
  const std::uint64_t window_end = now == std::numeric_limits<std::uint64_t>::max() ? now : now + 1;
  auto stats = vault.bouncer_stats(week_start, window_end, std::nullopt);
  if (!stats) return std::unexpected(stats.error());
  std::map<std::uint64_t, std::vector<FeedAgentDay>> agent_days;
  for (const auto& agent : stats->agents) {
    std::vector<FeedAgentDay> days;
    for (const auto& d : agent.days) days.push_back(FeedAgentDay{cap(d.runs), cap(d.asked), cap(d.denied)});
    agent_days[agent.agent_id] = std::move(days);  // a later entry wins
  }
  auto cloud_agents = vault.cloud_agent_ids();
  if (!cloud_agents) return std::unexpected(cloud_agents.error());
  auto node = vault.cloud_node_setting();
  if (!node) return std::unexpected(node.error());
  auto items = vault.item_refs();
  if (!items) return std::unexpected(items.error());
  auto mask = vault.vault_command_mask();
  if (!mask) return std::unexpected(mask.error());
  auto agents = vault.list_agents();
  if (!agents) return std::unexpected(agents.error());

  Feed feed;
  for (const auto& summary : *agents) {
    auto facts = vault.agent_facts(static_cast<std::int64_t>(summary.id), signed_time(now));
    if (!facts) return std::unexpected(facts.error());
    FeedAgent a;
    a.id = std::to_string(summary.id);
    a.name = feed_agent_name(summary.name);
    // Judged from the stored name, not from the feed's version of it in a.name.
    a.host = std::string(host_of(summary.name));
    const bool remote = cloud_agents->contains(static_cast<std::int64_t>(summary.id));
    a.where = remote ? "remote" : "mac";
    if (remote) a.connected_at = summary.created_at;
    a.revoked = summary.revoked;
    a.token_expires_at = summary.token_expires_at;
    std::uint64_t this_week = 0;
    for (const auto& use : facts->uses) {
      const std::uint64_t at = unsigned_time(use.at);
      // Takes the maximum, so it doesn't rely on the order of the uses. An agent without uses
      // keeps this empty, which sort_agents needs to put it last.
      a.last_use_at = std::max(a.last_use_at.value_or(0), at);
      // The start is included: with now at 1,000,000 the week starts at 395,200, and a use at that
      // second counts.
      if (at >= week_start) ++this_week;
    }
    a.uses_this_week = cap(this_week);
    const auto days = agent_days.find(summary.id);
    // An agent that the statistics don't mention gets kDays default entries instead of an empty
    // list.
    a.days = days != agent_days.end() ? days->second : std::vector<FeedAgentDay>(kDays);
    a.projects = projects_of(facts->projects);
    a.note = vault::usage::clean(facts->note, kMaxNoteBytes);
    a.restricted = facts->restricted;
    for (std::size_t i = 0; i < facts->actions.size() && i < kMaxActionKinds; ++i) {
      const auto& kind = facts->actions[i];
      a.actions.push_back(FeedActionUse{std::string(vault::action_kind_text(kind.action_kind)), cap(kind.allowed),
                                        cap(kind.not_allowed), projects_of(kind.projects)});
    }
    for (const auto& e : facts->exceptions) {
      FeedException out;
      std::tie(out.item, out.item_title) = item_of(*items, static_cast<std::int64_t>(e.item_id));
      out.kind = std::string(vault::exceptions::as_str(e.kind));
      out.created_at = e.created_at;
      a.exceptions.push_back(std::move(out));
    }
    // Exceptions whose item is gone have an empty title and so come first; equal title and kind
    // keep the vault's order.
    std::stable_sort(a.exceptions.begin(), a.exceptions.end(), [](const FeedException& x, const FeedException& y) {
      return std::tie(x.item_title, x.kind) < std::tie(y.item_title, y.kind);
    });
    // Only this list is cut to kMaxRecent; the last use and the week's count above were taken over
    // all the uses.
    for (std::size_t i = 0; i < facts->uses.size() && i < kMaxRecent; ++i) {
      a.recent.push_back(use_of(facts->uses[i], *items, *mask));
    }
    feed.agents.push_back(std::move(a));
  }
  sort_agents(feed.agents);

  feed.v = 2;
  std::string mac_name = vault::usage::clean(mac.name, kMaxNameBytes);
  feed.mac = FeedMac{mac.device_id, mac_name.empty() ? std::string("Computer") : std::move(mac_name)};
  feed.seq = seq;
  feed.generated_at = now;
  feed.truncated = false;
  // A route that is switched off wins over the problem flag, so "problem" appears only while the
  // route is on.
  feed.remote_access = !node->route_on                                               ? "off"
                       : REMOTE_ACCESS_PROBLEM.load(std::memory_order_relaxed) ? "problem"
                                                                                     : "on";
  feed.week.by_you = cap(week->owner_interactions);
  feed.week.automatic = cap(week->quiet_allows);
  for (const auto& d : stats->days) feed.week.days.push_back(FeedDay{cap(d.runs), cap(d.asked)});
  // Left unset without a median, so that no data can't be read as a wait of 0 seconds.
  if (stats->median_wait_secs) feed.week.answer_p50_secs = cap(*stats->median_wait_secs);
  return feed;
}

}  // namespace tovrel::questions::feed
