/*
 * Draws the two remote-access sections for this computer from state that the caller has already
 * worked out. Both blocks put their title and switch through header and their address through
 * address_row, and these two share split_row for the layout. A click is written into the caller's
 * optional action, which otherwise keeps what it held. access_block stops early while a check
 * runs, on a problem or when the route is off, so the address shows in none of those cases.
 */
#include "desktop/ui/agents_page/access_blocks.hpp"

#include <imgui.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::agents_page {
namespace {

constexpr float kHeavier = 560;
constexpr float kToggleWidth = 32;

void said(std::string_view s, kit::Type type, ImU32 colour) {
  kit::describe(kit::label(kit::text(s, type).color(colour)), kit::Role::Label, s);
}

// The 14 by 14 box is reserved even when it is out of view, so the layout stays the same and just
// the painting is skipped. The cursor is left on the same line for the text that follows.
void icon(kit::Icon which, ImU32 colour) {
  const kit::Response r = kit::allocate(ImVec2(14, 14), kit::Sense::Hover);
  if (r.visible) kit::paint_icon(ImGui::GetWindowDrawList(), r.rect, which, colour);
  ImGui::SameLine(0, 8);
}

bool small_button(std::string_view label) {
  return kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small)
      .clicked;
}

// A row with `left` and, at its right edge, `right`, whose width is `right_width`.
void split_row(kit::Section& s, float right_width, const std::function<void()>& left, const std::function<void()>& right) {
  s.row([&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float avail = kit::available_width();
    ImGui::BeginGroup();
    // In a row 400 wide with a 32 wide switch, the text wraps 360 from its start, which leaves a
    // gap of 8. The floor of 1 keeps the wrap position to the right of the start when the row is
    // narrower than the control.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(avail - right_width - 8, 1.0f));
    left();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // EndGroup makes the whole group the last item, so this is the full height of the left side,
    // wrapped lines included. It must be read before anything else is drawn.
    const float h = ImGui::GetItemRectSize().y;
    const ImVec2 after = ImGui::GetCursorScreenPos();
    // The right side starts again at the top of the row and is laid out over the measured height.
    ImGui::SetCursorScreenPos(p);
    kit::begin_line(h, true, 8, p.x, p.x + avail);
    right();
    (void)kit::end_line();
    // Continues below the taller of the two sides; without this, a tall left side would be
    // overlapped by the next row.
    ImGui::SetCursorScreenPos(ImVec2(p.x, std::max(after.y, ImGui::GetCursorScreenPos().y)));
  });
}

void header(kit::Section& s, std::string_view title, std::string_view help, std::string_view toggle_name, bool shown_on,
            bool enabled, const std::function<void()>& under, std::optional<bool>& changed) {
  split_row(
      s, kToggleWidth,
      [&] {
        kit::describe(kit::label(kit::text(title, kit::Type::Body).weighted(kHeavier).color(kit::colour::text)),
                      kit::Role::Label, title);
        ImGui::SameLine(0, 6);
        (void)kit::help_button(title, help);
        // ImGui has already moved down by its item spacing after the title line. Taking that back
        // and adding 1 puts the caption one pixel below the title.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 1);
        under();
      },
      [&] {
        // The toggle edits a copy, so the switch goes on showing the model's state until the
        // action has changed it. `changed` is set when the new value differs from the shown one,
        // and stays empty otherwise.
        bool on = shown_on;
        ImGui::BeginDisabled(!enabled);
        const kit::Response r = kit::toggle(on, toggle_name);
        ImGui::EndDisabled();
        if (r.changed && enabled && on != shown_on) changed = on;
      });
}

void address_row(kit::Section& s, const std::string& address, std::optional<Action>& action) {
  const float copy_width = kit::button_width("Copy", kit::ButtonRole::Secondary);
  split_row(
      s, copy_width,
      [&] {
        said("MCP address", kit::Type::Body, kit::colour::text);
        ImGui::SameLine(0, 12);
        said(address, kit::Type::Plain, kit::colour::text);
      },
      [&] {
        // The longer access name carries the address, so the Copy buttons of the two blocks can be
        // told apart though both read "Copy".
        if (kit::button_named(std::nullopt, "Copy", fmt::format("Copy {}", address), kit::ButtonRole::Secondary, 0,
                              kit::ButtonSize::Small)
                .clicked)
          action = CopyAddress{address};
      });
}

// Chooses red instead of orange for the warning icon and its line.
bool danger(const AccessProblem& p) {
  return p.kind == AccessProblem::Kind::FunnelBlocked || p.kind == AccessProblem::Kind::PortPublic;
}

}  // namespace

void access_block(const AccessView& view, bool lists_cloud, std::optional<Action>& action) {
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    // With a problem that must be mended first, the switch can only go off. Without Tailscale
    // a switched-on relay route still carries cloud agents, so that problem does not hold it.
    bool enabled = !view.checking;
    const bool relay_carries = view.connect && view.connect->switched_on && view.problem &&
                               (view.problem->kind == AccessProblem::Kind::NotInstalled ||
                                view.problem->kind == AccessProblem::Kind::NotConnected);
    // With a blocking problem the switch works just when it is on: on can go to off, off is held.
    // With NotInstalled and a switched-on relay route, relay_carries is true, this line is
    // skipped, and an off switch can still be turned on.
    if (enabled && view.problem && view.problem->blocks_switching_on() && !relay_carries) enabled = view.on;
    std::optional<bool> changed;
    header(
        s, "Remote Access",
        "Tailscale Funnel opens only the MCP endpoint and the proxy.\nCredential values stay on this computer.\nGive a cloud "
        "agent the address. It asks to connect; you approve it in Decisions.\nSwitching on needs the passphrase. Keep "
        "this computer unlocked and awake.",
        "Remote Access", view.on, enabled,
        [] { said("Cloud agents can reach this computer", kit::Type::Caption, kit::colour::secondary); }, changed);
    if (changed) action = RemoteAccess{*changed};
    if (view.checking) {
      s.row([&] {
        (void)kit::spinner(16);
        ImGui::SameLine(0, 8);
        said("Checking Tailscale…", kit::Type::Caption, kit::colour::secondary);
      });
      // Leaves the section's lambda. The header is already drawn with its switch disabled, and a
      // problem that the view still carries is not shown during the check.
      return;
    }
    if (view.problem) {
      const AccessProblem& p = *view.problem;
      const auto fix = p.button();
      // Without a fix the right side has no width, and the text takes the row up to the gap of 8.
      // The right lambda still runs, which is why it tests `fix` again.
      const float right = fix ? kit::button_width(fix->first, kit::ButtonRole::Secondary) : 0;
      split_row(
          s, right,
          [&] {
            icon(kit::Icon::Warning, danger(p) ? kit::rgb(0xFF3B30) : kit::rgb(0xFF9500));
            said(p.line(), kit::Type::Body, danger(p) ? kit::rgb(0xC81E1E) : kit::rgb(0xA65200));
          },
          [&] {
            if (fix && small_button(fix->first)) action = Fix{fix->second};
          });
      // A problem hides the address row even while the switch is on.
      return;
    }
    if (!view.on) return;
    if (view.address) address_row(s, *view.address, action);
    if (view.no_remote_yet && !lists_cloud) {
      s.row([&] {
        icon(kit::Icon::Info, kit::rgb(0x007AFF));
        said("No remote agents yet. Give one this address.", kit::Type::Body, kit::rgb(0x0066D6));
      });
    }
  });
}

// Unlike access_block, the switch here is enabled in each state and nothing returns early: the
// address and the certificate problem depend on their own fields and can show beside any status.
void connect_block(const ConnectState& state, std::optional<Action>& action) {
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    std::optional<bool> changed;
    header(
        s, "Tovrel Connect",
        "Tovrel Connect relays encrypted bytes between this computer and your devices or cloud agents. TLS ends on this "
        "computer.\nYour devices reach this computer without Tailscale. Cloud agents use the address below while remote access "
        "is on.\nCredential values stay on this computer.",
        "Tovrel Connect", state.switched_on, true,
        [&] {
          using S = ConnectState::Status;
          switch (state.status) {
            case S::Off: said("Off", kit::Type::Caption, kit::colour::secondary); break;
            case S::Connecting:
              (void)kit::spinner(16);
              ImGui::SameLine(0, 6);
              said("Connecting…", kit::Type::Caption, kit::colour::secondary);
              break;
            case S::On: said("On", kit::Type::Caption, kit::tone_colours(kit::Tone::Good).text); break;
            case S::Reconnecting:
              // A reason can be a long sentence: it wraps short of the switch.
              kit::described_paragraph(fmt::format("Reconnecting: {}", state.reason), kit::Type::Caption,
                                       kit::colour::warning);
              break;
          }
        },
        changed);
    if (changed) action = ConnectRoute{*changed};
    if (state.address) address_row(s, *state.address, action);
    if (state.certificate_problem) {
      s.row([&] {
        icon(kit::Icon::Warning, kit::rgb(0xFF9500));
        said(fmt::format("No certificate yet: {}.", *state.certificate_problem), kit::Type::Body, kit::colour::warning);
      });
    }
  });
}

}  // namespace tovrel::desktop::ui::agents_page
