// The Logs place: the bouncer's log events newest first, grouped by local day, with a kind,
// agent and text filter on top of the bouncer scope, and under an opened run the command
// another computer reported and the HTTPS requests the remote-access node proxied for it.
// The page turns its clicks into at most one action per frame and carries it out after
// drawing. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/ui/bouncer_pages/bouncer.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::logs {

// The page's memory, kept by the window for the app's lifetime.
struct State {
  std::optional<std::uint64_t> selected;  // the selected row's event key
  bool pending_select = false;            // select the activity `pending_id` once it is listed
  std::uint64_t pending_id = 0;
  bouncer::LogFilter filter;
  std::uint64_t expanded = 0;                            // the key of the row whose detail is open
  std::optional<std::vector<bouncer::ProxyRow>> proxies;  // present while a detail is open

  bool detail_open(std::uint64_t key) const { return proxies.has_value() && expanded == key; }
  void clear_selection() {
    selected.reset();
    proxies.reset();
    pending_select = false;
  }
};

enum class Fill : std::uint8_t { Rows, FilteredEmpty, Empty };

struct LogsView {
  std::vector<std::pair<std::string, std::vector<const bouncer::LogEvent*>>> day_groups;
  bool several_macs = false;
  bool can_load_more = false;
  Fill fill = Fill::Empty;
};

struct Toggle {
  std::optional<std::uint64_t> run_id;
  std::uint64_t key = 0;
};
struct LoadMore {};
struct ClearFilters {};
using Click = std::variant<Toggle, LoadMore, ClearFilters>;

// This frame's view of the cached data.
LogsView build_view(const bouncer::BouncerData& data, const bouncer::ActivityScope& scope,
                    const bouncer::LogFilter& filter, std::uint64_t now, std::int64_t offset);
// The whole page; `banners` draws the window's banners under the filters.
void wide_pane(AppHost& app, const std::function<void()>& banners);
// The body; the click of this frame, the last one drawn.
std::optional<Click> draw(const LogsView& view, const State& state, const std::vector<bouncer::Environment>& environments,
                          std::uint64_t now, std::int64_t offset);
// The filter row; true when the kind, the agent or the text changed.
bool filter_bar(bouncer::LogFilter& filter, const std::vector<std::string_view>& agents);
std::vector<std::string_view> titles(bool several_macs);
// The detail under an opened run row.
void expansion(const bouncer::LogEvent& event, const std::vector<bouncer::ProxyRow>& proxies, std::int64_t offset);
// Opens the page's filter on one agent; the caller navigates.
void show_agent(AppHost& app, const std::optional<std::string>& agent);
// Readies the page for one activity event (a clicked notification's): filters, selection
// and another computer's scope are let go, and the event is selected once it is listed.
void show_activity(AppHost& app, std::optional<std::uint64_t> activity);
// Carries out a click (public for the pages that raise the same actions).
void apply(AppHost& app, const Click& click);

}  // namespace tovrel::desktop::ui::logs
