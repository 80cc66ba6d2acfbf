// The Overview place: the last seven days of the bouncer in five figures, a chart of runs
// per day, what needs the owner, the agents and, with more than one Mac, the environments.
// It keeps nothing between frames: the view is built from the cached bouncer data each
// frame, and at most one click action is carried out after drawing. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/ui/bouncer_pages/bouncer.hpp"
#include "desktop/ui/kit/tiles.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::overview {

struct EnvRow {
  std::string title;
  std::string detail;
  bouncer::DeviceScope scope;
  bool this_mac = false;
  bool stale = false;
};

struct OverviewView {
  bouncer::Totals totals;
  std::vector<kit::ChartBar> day_bars;  // oldest first, today last
  std::vector<bouncer::Attention> attention_items;
  std::vector<bouncer::AgentLine> agent_lines;
  std::vector<EnvRow> environment_rows;
  std::optional<bouncer::OverviewEmpty> empty;
  bool several_macs = false;
  bool remote_access_on = false;

  static OverviewView of(const bouncer::BouncerData& data, const bouncer::ActivityScope& scope, std::uint64_t now,
                         std::int64_t offset);
};

struct ConnectAgent {};
struct TurnOnRemoteAccess {};
struct ShowAllProjects {};
struct Open {
  bouncer::Attention item;
};
struct OpenAgent {
  bouncer::DeviceScope scope;
  std::optional<bouncer::AgentRef> agent;
};
struct ScopeTo {
  bouncer::DeviceScope scope;
};
using Action = std::variant<ConnectAgent, TurnOnRemoteAccess, ShowAllProjects, Open, OpenAgent, ScopeTo>;

// "{}%" of count over runs, rounded half away from zero.
std::string percent(std::uint64_t count, std::uint64_t runs);

// The whole page. `waiting` is the decisions badge count (first in "Needs attention" when
// not 0); `banners` draws the window's banners at the top of the body.
void wide_pane(AppHost& app, std::uint64_t waiting, const std::function<void()>& banners);
std::optional<Action> draw(const OverviewView& view, std::uint64_t now, std::int64_t offset);
void figures(const bouncer::Totals& totals);
void attention(const std::vector<bouncer::Attention>& items, std::int64_t offset, std::optional<Action>& action);
void environments(const std::vector<EnvRow>& rows, std::optional<Action>& action);
void agents(const OverviewView& view, std::uint64_t now, std::int64_t offset, std::optional<Action>& action);
// Carries the action out.
void perform(AppHost& app, const Action& action);

}  // namespace tovrel::desktop::ui::overview
