/*
 * Lays out one frame of the unlocked window from left to right: sidebar, an optional list column,
 * then the central area, each as a borderless ImGui window at a fixed position. The sidebar draws
 * first and may change the current place, so the rest of the frame reads the place after it. The
 * central area shows a full-width page or a detail column, and passes the shared banners down as a
 * callback so that the page decides where they go.
 */
#include "desktop/ui/shell/shell.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/agents_page/agents.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/bouncer_pages/bouncer_load.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/decisions/bodies.hpp"
#include "desktop/ui/decisions/texts.hpp"
#include "desktop/ui/focus/focus.hpp"
#include "desktop/ui/item_screens/detail_column.hpp"
#include "desktop/ui/item_screens/list_column.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/logs/logs.hpp"
#include "desktop/ui/overview/overview.hpp"
#include "desktop/ui/settings/panels.hpp"
#include "desktop/ui/settings/place.hpp"
#include "desktop/ui/sidebar/sidebar.hpp"
#include "desktop/ui/sync_screens/section.hpp"

namespace tovrel::desktop::ui::shell {
namespace {

bool credential_place(const Place& p) {
  return std::holds_alternative<CredentialList>(p) || std::holds_alternative<SharedVaultPlace>(p);
}

// These places have no list column; the central panel takes that width too.
bool wide_place(const Place& p) {
  return std::holds_alternative<Overview>(p) || std::holds_alternative<Agents>(p) || std::holds_alternative<Logs>(p);
}

// Takes 0xRRGGBB and returns an opaque colour: 0xECECEF gives 236/255, 236/255 and 239/255, about
// 0.93, 0.93 and 0.94.
ImVec4 rgb(std::uint32_t c) {
  return ImVec4(((c >> 16) & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, (c & 0xFF) / 255.0f, 1.0f);
}

// The id must differ for each panel in a frame, because ImGui appends to a window begun twice
// under one name. The body runs between Begin and End, so it must return normally for the style
// stacks to balance.
void panel(const char* id, ImVec2 pos, ImVec2 size, std::uint32_t fill, ImVec2 padding, auto&& body) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  // The colour and the variables are pushed before Begin, which reads them; the three variables
  // and one colour are popped after End to match.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  body();
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

// A hairline on the current panel's right edge, in the panel's own draw list, so that the
// sheets and the floating sidebar drawn after it cover it.
void right_edge() {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
  // The full-screen clip lets the line reach the window's outer edge, past the padding that would
  // otherwise cut it off. The half pixel centres it on the last column: a panel from 0 to 216 gets
  // its line at 215.5.
  list->PushClipRectFullScreen();
  list->AddLine(ImVec2(p.x + s.x - 0.5f, p.y), ImVec2(p.x + s.x - 0.5f, p.y + s.y), IM_COL32(0, 0, 0, 0x17));
  list->PopClipRect();
}

}  // namespace

// The waiting-run banner's content under its notice title: the command and its buttons.
void approval_banner(AppHost& app, const broker::approvals::PendingRun& first, std::size_t others) {
  kit::label_wrapped(kit::text(decisions::shown_command(first.command).text, kit::Type::Plain).color(kit::colour::text));
  if (first.carries_secret) {
    kit::label_wrapped(kit::text(decisions::kCarriesSecret, kit::Type::Caption).color(kit::colour::warning));
  }
  kit::space(2);
  const bool review =
      kit::button_named(std::nullopt, "Review", std::nullopt, kit::ButtonRole::Primary, 0, kit::ButtonSize::Small).clicked;
  // The link appears only when other runs wait: three waiting runs give "2 more waiting".
  bool more = false;
  if (others > 0) {
    ImGui::SameLine(0, 8);
    more = kit::button_named(std::nullopt, fmt::format("{} more waiting", others), std::nullopt, kit::ButtonRole::Link,
                             0, kit::ButtonSize::Small)
               .clicked;
  }
  // Review starts from a clean Decisions state and selects this run, while the link opens
  // Decisions with its state as it was.
  if (review) {
    app.ui_state().decisions.reset();
    app.ui_state().decisions.selected = decisions::Key::run(first.id);
    sidebar::navigate(app, Decisions{});
  } else if (more) {
    sidebar::navigate(app, Decisions{});
  }
}

void banners(AppHost& app, const std::vector<broker::approvals::PendingRun>& waiting) {
  // Decisions already lists the waiting runs, so only the run banner is left out there; the update
  // and sync banners are still called. The empty check also guards front() and the size minus one
  // below.
  if (!std::holds_alternative<Decisions>(app.place()) && !waiting.empty()) {
    const auto& first = waiting.front();
    kit::notice(kit::Tone::Warn, fmt::format("{} waits for your answer", first.agent), std::nullopt,
                [&] { approval_banner(app, first, waiting.size() - 1); });
  }
  updates::banner(app);
  sync::banner(app);
}

void wide_pane(AppHost& app, const std::vector<broker::approvals::PendingRun>& waiting) {
  focus::page_start(app.ui_state().focus);
  const Place& place = app.place();
  if (!std::holds_alternative<Overview>(place) && !std::holds_alternative<Agents>(place) &&
      !std::holds_alternative<Logs>(place))
    return;
  // Refreshed before the page draws, since the badge below reads the connection requests from this
  // cache.
  bouncer_load::refresh(app, waiting);
  const auto page_banners = [&] { banners(app, waiting); };
  if (std::holds_alternative<Overview>(place)) {
    // What waits for the owner: the runs and the remote-access node's connection requests.
    const std::uint64_t badge = waiting.size() + app.ui_state().bouncer.cache.data.connects.size();
    overview::wide_pane(app, badge, page_banners);
  } else if (std::holds_alternative<Agents>(place)) {
    agents::wide_pane(app, page_banners);
  } else {
    logs::wide_pane(app, page_banners);
  }
}

// Widths are worked out from the work area each frame. At 1200 with the full sidebar, the sidebar
// takes 216, the list 300 and the central panel the remaining 684; on a wide page the central
// panel gets 984.
void draw(AppHost& app, const std::vector<broker::approvals::PendingRun>& waiting) {
  UiState& ui = app.ui_state();
  const ImGuiViewport* view = ImGui::GetMainViewport();
  const float w = view->WorkSize.x;
  const bool narrow = w < kWideWindow;
  sidebar::SidebarMode mode;
  float sidebar_w = 216, side_margin = 10;
  // Below kWideWindow the sidebar is a rail whatever the saved choice says, and ui.sidebar_hidden
  // is left untouched, so the choice applies again once the window is wide.
  if (narrow) {
    mode = ui.sidebar_float_open ? sidebar::SidebarMode::RailWithFloat : sidebar::SidebarMode::Rail;
    sidebar_w = 78;
    side_margin = 18;
  } else {
    mode = ui.sidebar_hidden ? sidebar::SidebarMode::Rail : sidebar::SidebarMode::Full;
    if (ui.sidebar_hidden) {
      sidebar_w = 78;
      side_margin = 18;
    }
    // Cleared in a wide window, so a sidebar that floated earlier does not reappear when the
    // window narrows again.
    ui.sidebar_float_open = false;
  }
  // Between 1000 and 1040 the sidebar may be full while the list is still the narrow 236, which
  // leaves the central panel more room.
  const float list_w = w < 1040 ? 236 : 300;
  const ImVec2 origin = view->WorkPos;
  const float h = view->WorkSize.y;
  panel("tovrel-sidebar", origin, ImVec2(sidebar_w, h), 0xECECEF, ImVec2(side_margin, 10),
        [&] {
          sidebar::panel_body(app, mode, narrow, waiting);
          right_edge();
        });
  float x = origin.x + sidebar_w;
  // Read after the sidebar panel, so a click there changes the layout in the same frame.
  const bool list = !wide_place(app.place());
  if (list) {
    panel("tovrel-list", ImVec2(x, origin.y), ImVec2(list_w, h), 0xFFFFFF, ImVec2(0, 0), [&] {
      if (std::holds_alternative<Settings>(app.place())) settings::list_column(app);
      if (credential_place(app.place())) items::list_column(app);
      if (std::holds_alternative<Decisions>(app.place())) decisions::list_column(app, waiting);
      right_edge();
    });
    x += list_w;
  }
  // Read again after the list column, which may have changed the place.
  const bool settings_place = std::holds_alternative<Settings>(app.place());
  const ImVec2 central_padding =
      list && !settings_place && !credential_place(app.place()) ? ImVec2(24, 16) : ImVec2(0, 0);
  panel("tovrel-central", ImVec2(x, origin.y), ImVec2(origin.x + w - x, h), 0xF6F6F7, central_padding, [&] {
    if (!list) {
      wide_pane(app, waiting);
      return;
    }
    if (settings_place) {
      focus::page_start(ui.focus);
      settings::detail_column(app);
      return;
    }
    focus::page_start(ui.focus);
    if (std::holds_alternative<Decisions>(app.place())) {
      decisions::detail_column(app, waiting, [&] { banners(app, waiting); });
      return;
    }
    items::detail_column(app, [&] { banners(app, waiting); });
  });
  // The mode was fixed at the start of the frame, so opening or closing the floating sidebar shows
  // from the next frame. The rail keeps its 78 pixels underneath and the central panel does not
  // move.
  if (mode == sidebar::SidebarMode::RailWithFloat) {
    panel("tovrel-sidebar-float", origin, ImVec2(216, h), 0xECECEF, ImVec2(10, 10),
          [&] { sidebar::panel_body(app, sidebar::SidebarMode::Full, true, waiting); });
    // Without key repeat, so holding Escape counts as one press.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ui.sidebar_float_open = false;
  }
}

}  // namespace tovrel::desktop::ui::shell
