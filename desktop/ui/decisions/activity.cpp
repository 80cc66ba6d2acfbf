/*
 * Gathers a week of agent activity from this computer and the vault's other computers, then
 * filters, sums and draws it. Loading reads the local session and the remote feeds once into plain
 * lists, in which each entry carries its source; an empty source stands for this computer. The
 * queries and the drawing work on those lists and a scope, so changing the scope needs no new
 * load. A computer without a readable feed is kept in a list of its own with the reason, so that
 * it is not mistaken for one with no activity.
 */
#include "desktop/ui/decisions/activity.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/bouncer_pages/remote_feeds.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/tiles.hpp"
#include "owner/store_session/agents.hpp"
#include "questions/approval_records/texts.hpp"
#include "vault/items_store/item_times.hpp"

namespace tovrel::desktop::ui::decisions_activity {
namespace {

// Sums stop at the 64-bit maximum instead of wrapping, so huge counts from a feed cannot turn into
// a small total.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

constexpr std::size_t kNameLength = 40;

// Prefers the name listed for the computer, then the one inside its feed, then a fixed phrase. A
// name of white space alone counts as missing. Both real names pass through `shown_path` with the
// same length limit.
std::string shown_name(const remote_feeds::RemoteMac& mac) {
  const std::string_view trimmed = text::trim_white_space(mac.name);
  if (!trimmed.empty()) return broker::approvals::shown_path(trimmed, kNameLength);
  if (const auto* feed = mac.readable()) return broker::approvals::shown_path(feed->mac.name, kNameLength);
  return "another computer";
}

void add_other_mac(VaultActivity& a, const remote_feeds::RemoteMac& mac) {
  const std::string name = shown_name(mac);
  const auto* feed = mac.readable();
  if (!feed) {
    // Relies on `readable()` returning null only when the feed holds a `NoFeed` value; with any
    // other content `std::get` throws.
    const bool sync_first = std::get<remote_feeds::NoFeed>(mac.feed) == remote_feeds::NoFeed::SyncFirst;
    a.unavailable.push_back({name, sync_first ? fmt::format("Sync this vault to see the activity of {}.", name)
                                              : fmt::format("Update Tovrel to see the activity of {}.", name)});
    return;
  }
  // The id is kept beside the name because names can repeat: scopes compare the id, and the name
  // is only for display.
  const Source source = std::pair(mac.id, name);
  a.devices.push_back(DeviceWeek{std::pair(feed->week.by_you, feed->week.automatic), source});
  if (feed->truncated) a.older.push_back(source);
  // A problem does not exclude the feed's numbers: they are added as usual and the problem becomes
  // a note next to them. It is stored as a plain number, which `feed_notes` compares with 1.
  if (mac.problem) a.problems.emplace_back(source, static_cast<std::uint8_t>(*mac.problem));
  for (const auto& agent : feed->agents) {
    a.agent_weeks.push_back(AgentWeek{broker::approvals::shown_path(agent.name, kNameLength), source, agent.uses_this_week});
  }
}

}  // namespace

std::string source_name(const Source& source) { return source ? source->second : std::string("This computer"); }

// An entry of this computer has no id to compare, so it matches only the scopes `All` and
// `ThisMac`. For a single other computer the source must exist before its id is read.
bool source_matches(const Source& source, const DeviceScope& scope) {
  switch (scope.kind) {
    case DeviceScope::Kind::All: return true;
    case DeviceScope::Kind::ThisMac: return !source;
    default: return source && source->first == scope.id;
  }
}

// Adds up the entries in scope that have counts: (3, 10) and (2, 5) give (5, 15). The result stays
// empty when none has any, so callers can tell unknown from a true zero.
std::optional<std::pair<std::uint64_t, std::uint64_t>> VaultActivity::week(const std::vector<DeviceWeek>& devices,
                                                                           const DeviceScope& scope) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> sum;
  for (const auto& d : devices) {
    if (!d.counts || !source_matches(d.source, scope)) continue;
    if (!sum) sum = std::pair<std::uint64_t, std::uint64_t>(0, 0);
    sum->first = add_saturating(sum->first, d.counts->first);
    sum->second = add_saturating(sum->second, d.counts->second);
  }
  return sum;
}

// Filters by scope before sorting and cutting, so a busy agent on another computer cannot push one
// in scope off the list. An agent used on two computers gives two entries, which are not added
// together.
std::vector<AgentWeek> VaultActivity::top_agents(const VaultActivity& activity, const DeviceScope& scope) {
  std::vector<AgentWeek> out;
  for (const auto& a : activity.agent_weeks) {
    if (a.uses >= 1 && source_matches(a.source, scope)) out.push_back(a);
  }
  // More uses come first and equal counts go by name. Entries equal in both keep their load order,
  // which puts this computer ahead of the others.
  std::stable_sort(out.begin(), out.end(), [](const AgentWeek& a, const AgentWeek& b) {
    if (a.uses != b.uses) return a.uses > b.uses;
    return a.name < b.name;
  });
  if (out.size() > kTopAgents) out.resize(kTopAgents);
  return out;
}

std::vector<std::string> VaultActivity::feed_notes(const VaultActivity& activity, const DeviceScope& scope) {
  std::vector<std::string> out;
  for (const auto& [source, problem] : activity.problems) {
    if (!source_matches(source, scope)) continue;
    // Only the value 1 asks for an update; every other problem is answered with the advice to
    // sync.
    out.push_back(problem == 1 ? fmt::format("Update Tovrel to see the activity of {}.", source_name(source))
                               : fmt::format("Sync this vault to see the activity of {}.", source_name(source)));
  }
  for (const auto& source : activity.older) {
    if (source_matches(source, scope)) out.push_back(fmt::format("Some older uses are on {} only.", source_name(source)));
  }
  return out;
}

VaultActivity load(AppHost& app) {
  VaultActivity a;
  // This computer's entry is added even when its counts cannot be read. It then has no numbers and
  // is listed as "No counts" instead of vanishing.
  DeviceWeek mine;
  if (auto counts = app.session().week_counts()) mine.counts = std::pair(counts->owner_interactions, counts->quiet_allows);
  a.devices.push_back(mine);
  if (auto agents = app.session().agents_activity(static_cast<std::uint32_t>(kAgentsRead))) {
    for (const auto& agent : *agents) a.agent_weeks.push_back(AgentWeek{agent.agent.name, std::nullopt, agent.uses_this_week});
  }
  for (const auto& mac : app.remote_macs()) add_other_mac(a, mac);
  return a;
}

// The compact form ends after the two tiles. The "All clear" line needs both the full form and a
// quiet state, and the sections below belong to the full form alone.
void week_summary(const VaultActivity& activity, const DeviceScope& scope, bool quiet, bool compact) {
  if (!compact && quiet) {
    // The mark takes its place in the line, so the words start after it.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    kit::begin_line(16, false, 6, at.x, at.x + kit::available_width());
    const kit::Response mark = kit::allocate(ImVec2(16, 16), kit::Sense::Hover);
    if (mark.visible) {
      kit::paint_icon(ImGui::GetWindowDrawList(), mark.rect, kit::Icon::CheckCircle, IM_COL32(52, 199, 89, 255));
    }
    kit::label(kit::text("All clear", kit::Type::Body).weighted(560).color(kDark));
    kit::end_line();
    kit::space(14);
  }
  kit::space(2);
  kit::label(kit::text("This week", kit::Type::Heading).color(kDark));
  kit::space(6);
  // Unknown counts become zeros here because the tiles need a number; the rows under
  // "Environments" keep the difference visible.
  const auto counts = VaultActivity::week(activity.devices, scope).value_or(std::pair<std::uint64_t, std::uint64_t>(0, 0));
  // Splits the width into two tiles with the 8 of the gap taken off first, rounded down so that
  // both fit: a width of 301 gives 146 each.
  const float w = std::floor((kit::available_width() - 8) / 2);
  // Each tile is wrapped in a group so that ImGui treats it as one item; `SameLine` then places
  // the second beside the whole first tile and not beside its last label.
  ImGui::BeginGroup();
  kit::stat_tile("By you", std::to_string(counts.first), "Questions and checks you answered", w);
  ImGui::EndGroup();
  ImGui::SameLine(0, 8);
  ImGui::BeginGroup();
  kit::stat_tile("Automatic", std::to_string(counts.second), "Allowed without a question", w);
  ImGui::EndGroup();
  kit::space(20);
  if (compact) return;
  kit::section(std::string_view("Environments"), std::nullopt, [&](kit::Section& s) {
    for (const auto& d : activity.devices) {
      if (!source_matches(d.source, scope)) continue;
      const std::string value = d.counts ? fmt::format("{} by you · {} automatic", d.counts->first, d.counts->second)
                                         : std::string("No counts");
      s.labeled(source_name(d.source), kit::text(value, kit::Type::Body).color(kGrey));
    }
    // These entries hold a name and a reason but no id, so they cannot be matched to a single
    // computer and appear only when the scope covers all.
    if (scope.is_all()) {
      for (const auto& u : activity.unavailable) {
        s.status(u.name, std::string_view(u.why), kit::text("No counts", kit::Type::Body).color(kGrey));
      }
    }
  });
  kit::space(20);
  const auto top = VaultActivity::top_agents(activity, scope);
  kit::section(std::string_view("Most active"), std::nullopt, [&](kit::Section& s) {
    for (const auto& a : top) {
      const std::string uses = a.uses == 1 ? std::string("1 use") : fmt::format("{} uses", a.uses);
      s.labeled(a.name, kit::text(fmt::format("{} · {}", uses, source_name(a.source)), kit::Type::Body).color(kGrey));
    }
    if (top.empty()) {
      s.separator();
      s.row([] { kit::paragraph("No agent used a credential this week.", kit::Type::Caption, kGrey); });
    }
  });
  kit::space(20);
}

// A signal without an entry in the table is shown under its own name, so a new one still appears.
std::string brain_line(std::string_view signal, double value) {
  static const std::map<std::string_view, std::string_view> words = {
      {"leak", "shows a secret"}, {"writes", "changes state"}, {"remote", "remote"},
      {"destroy", "destroys data"}, {"task_match", "fits the task"}, {"rule_break", "breaks your rule"},
  };
  const auto it = words.find(signal);
  // Rounds before formatting because the format alone takes exact halves to the even digit: 0.125
  // becomes 12.5 and is shown as 13%, where the format by itself would give 12%.
  return fmt::format("{} {:.0f}%", it != words.end() ? it->second : signal, std::round(value * 100));
}

}  // namespace tovrel::desktop::ui::decisions_activity
