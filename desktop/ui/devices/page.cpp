/*
 * Draws the devices page from a DevicesView: the group for this Mac with its tailnet switch,
 * problems and approval moves, then the device list, then the add button. It changes no state
 * itself. One optional Action is handed down through the row helpers, a click fills it, and draw
 * returns it to the caller; a later write in the same frame would replace an earlier one. Helpers
 * that only report a click leave it to their callers to choose the action.
 */
#include "desktop/ui/devices/page.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::devices {
namespace {

using kit::Type;
using settings::rows::Group;

constexpr ImU32 kTile = kit::rgb(0xE8E8EC);
constexpr ImU32 kDark = kit::rgb(0x1D1D1F);

// True only in the frame of the click. Callers pass `access` where the visible label alone does
// not say what the button acts on, as with Copy.
bool small(std::string_view label, std::optional<std::string_view> access = std::nullopt,
           kit::ButtonRole role = kit::ButtonRole::Secondary) {
  return kit::button_named(std::nullopt, label, access, role, 0, kit::ButtonSize::Small).clicked;
}

kit::Tone tone_of(Via via) {
  // There is no default case, so compiler warnings can point at a route added later without a
  // tone. The return after the switch covers values outside the enumerators.
  switch (via) {
    case Via::YourMac:
    case Via::Connect: return kit::Tone::Good;
    case Via::Relay: return kit::Tone::Neutral;
    case Via::Tailnet: return kit::Tone::Info;
    case Via::WiFi: return kit::Tone::Warn;
  }
  return kit::Tone::Neutral;
}

// StoppedLocked counts as on: the route is still switched on and merely stopped while the vault is
// locked, so the toggle keeps its position.
bool route_shown_on(const NodeState& s) {
  return std::holds_alternative<state::StoppedLocked>(s) || std::holds_alternative<state::Starting>(s) ||
         std::holds_alternative<state::On>(s);
}

// A warning line: the icon in the tone's colour, the text, and an optional button.
void problem_line(std::string_view text, kit::Tone tone, std::optional<std::string_view> button, bool& pressed,
                  Group& g) {
  // `pressed` is written only when a button is drawn. Callers must set it to false first, or a
  // line without a button would leave it undefined.
  g.row([&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    kit::paint_icon(ImGui::GetWindowDrawList(), ImRect(p, ImVec2(p.x + 13, p.y + 13)), kit::Icon::Warning,
                    kit::tone_colours(tone).text);
    ImGui::Dummy(ImVec2(13, 13));
    ImGui::SameLine(0, 6);
    kit::label(kit::text(text, Type::Callout).color(kit::tone_colours(tone).text));
    if (button) {
      ImGui::SameLine(0, 6);
      pressed = small(*button);
    }
  });
}

void node_rows(const DevicesView& view, std::optional<Action>& out, Group& g) {
  // A taken port or a message replaces all the address rows. An AddressChanged problem falls
  // through both tests, because its warning belongs under the address and is drawn only in the On
  // state.
  if (view.problem) {
    bool pressed = false;
    if (const auto* taken = std::get_if<problem::PortTaken>(&*view.problem)) {
      if (taken->before_pairing) {
        // The same value goes into the label and the action, so the port requested is the one the
        // user read.
        const std::uint16_t next = next_port(taken->port);
        problem_line(fmt::format("Another app uses port {}.", taken->port), kit::Tone::Warn,
                     fmt::format("Use Port {}", next), pressed, g);
        if (pressed) out = action::UsePort{next};
      } else {
        problem_line(fmt::format("Another app uses port {}. Quit it.", taken->port), kit::Tone::Warn, std::nullopt,
                     pressed, g);
      }
      return;
    }
    if (const auto* message = std::get_if<problem::Message>(&*view.problem)) {
      problem_line(message->text, kit::Tone::Warn, "Check Again", pressed, g);
      if (pressed) out = action::CheckAgain{};
      return;
    }
  }
  // There is no address to show yet, so a placeholder and a spinner stand in for it and the port
  // and node words are left out.
  if (std::holds_alternative<state::Starting>(view.state)) {
    g.separator();
    g.line("Address", kit::text("Starting\u2026", Type::Body).color(kit::colour::secondary),
           [] { (void)kit::spinner(12); });
    return;
  }
  const auto* on = std::get_if<state::On>(&view.state);
  // Off ends here with no rows beneath the switch.
  if (!on) return;
  // The row shows the host alone, while Copy hands over the full url.
  g.line("Address", kit::text(on->address.host, Type::Body).color(kDark).monospace(), [&] {
    if (small("Copy", std::string_view("Copy the address"))) out = action::CopyAddress{on->address.url};
  });
  // The new address stays visible above the warning, but the early return drops the port and node
  // words until the problem is gone.
  if (view.problem && std::holds_alternative<problem::AddressChanged>(*view.problem)) {
    bool pressed = false;
    problem_line("The address changed. Paired devices must pair again.", kit::Tone::Bad, "Pair Again\u2026", pressed,
                 g);
    if (pressed) out = action::PairAgain{};
    return;
  }
  g.labeled("Port", kit::text(std::to_string(on->port), Type::Body).color(kit::colour::secondary));
  if (on->address.words) g.labeled("Node Words", kit::text(*on->address.words, Type::Body).color(kDark).monospace());
}

// The blue tile beside the title of a move row, then the title over the row's line.
void move_text(std::string_view title, std::string_view line) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  kit::paint_tile(ImRect(p, ImVec2(p.x + 22, p.y + 22)), kit::Tile{std::nullopt, kit::Icon::Globe, kit::rgb(0x007AFF)});
  ImGui::Dummy(ImVec2(22, 22));
  ImGui::SameLine(0, 10);
  // The group turns the two labels into one item, so a button that a caller places with SameLine
  // lands beside the whole block and not after the second line of text.
  ImGui::BeginGroup();
  kit::label(kit::text(title, Type::Body).weighted(560).color(kDark));
  kit::label(kit::text(line, Type::Callout).color(kit::colour::secondary));
  ImGui::EndGroup();
}

// A move row with one button on the right; true when it was clicked.
bool move_row(std::string_view line, std::string_view button, Group& g) {
  // Filled inside the row's lambda and returned after it, so the caller can pick the action that
  // fits its button.
  bool pressed = false;
  g.row([&] {
    move_text("Approvals go through Tovrel relay", line);
    ImGui::SameLine(0, 10);
    pressed = small(button);
  });
  return pressed;
}

void move_rows(const DevicesView& view, std::optional<Action>& out, Group& g) {
  constexpr std::string_view kHere = "Move Approvals to This Mac\u2026";
  constexpr std::string_view kConnect = "Move Approvals to Connect\u2026";
  // Moving here needs a running node, so it is offered only in the On state. With both targets
  // open, the text and the two buttons take separate rows; with one, the button sits at the end of
  // the text row. If can_move_here is set while the node is Off, only the Connect row can appear.
  if (view.can_move_here && std::holds_alternative<state::On>(view.state)) {
    if (!view.can_move_to_connect) {
      if (move_row("Move them here to keep them on your tailnet.", kHere, g)) out = action::MoveHere{};
      return;
    }
    g.row([&] { move_text("Approvals go through Tovrel relay", "Move them here: over your tailnet, or through Tovrel Connect."); });
    g.row([&] {
      // Pushed and popped inside the same lambda, so the tighter spacing reaches these two buttons
      // and nothing after them.
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
      if (small(kConnect)) out = action::MoveToConnect{};
      ImGui::SameLine();
      if (small(kHere)) out = action::MoveHere{};
      ImGui::PopStyleVar();
    });
    return;
  }
  if (view.can_move_to_connect &&
      move_row("Move them to Tovrel Connect: your iPhone reaches this Mac without Tailscale.", kConnect, g)) {
    out = action::MoveToConnect{};
  }
}

void connect_pending_row(std::optional<Action>& out, Group& g) {
  g.row([&] {
    move_text("Moving approvals to Tovrel Connect",
              "The old path stays until the first approval went through Tovrel Connect.");
    ImGui::SameLine(0, 10);
    if (small("Undo", std::string_view("Undo the move to Tovrel Connect"))) out = action::UndoConnectMove{};
  });
}

void this_mac_group(const DevicesView& view, std::optional<Action>& out,
                    const std::function<void(Group&)>& more, Group& g) {
  const bool shown_on = route_shown_on(view.state);
  // The switch works only in Off, Starting and On. A missing or unconnected Tailscale, a node
  // stopped by the lock, or a locked view greys it out.
  const bool enabled = !view.locked && (std::holds_alternative<state::Off>(view.state) ||
                                        std::holds_alternative<state::Starting>(view.state) ||
                                        std::holds_alternative<state::On>(view.state));
  std::string_view second = "Approvals go through Tovrel relay.";
  // StoppedLocked must be tested first: shown_on is true for it as well, and the second branch
  // would claim that this Mac can be reached. The default sentence remains for Off, NotInstalled
  // and NotConnected.
  if (std::holds_alternative<state::StoppedLocked>(view.state)) second = "Stopped while the vault is locked.";
  else if (shown_on) second = "Your iPhone and Macs reach this Mac directly.";
  // A copy for this frame only. The position is derived from the view again in the next frame, so
  // a click shows lastingly only once the state itself has changed.
  bool on = shown_on;
  g.line_note("Reachable on Your Tailnet", std::nullopt, kit::text(second, Type::Callout).color(kit::colour::secondary),
              [&] {
                ImGui::BeginDisabled(!enabled);
                const bool flipped = kit::toggle(on, "Reachable on Your Tailnet").clicked;
                ImGui::EndDisabled();
                // The request is built from shown_on and not from the toggle's copy, so it does
                // not depend on what the toggle did to `on`. In the Off state shown_on is false
                // and a click asks for SwitchRoute{true}.
                if (flipped && enabled) out = action::SwitchRoute{!shown_on};
              });
  bool pressed = false;
  if (std::holds_alternative<state::NotInstalled>(view.state)) {
    problem_line("Tailscale is not installed.", kit::Tone::Warn, "Get Tailscale\u2026", pressed, g);
    if (pressed) out = action::GetTailscale{};
  } else if (std::holds_alternative<state::NotConnected>(view.state)) {
    problem_line("Tailscale is not connected.", kit::Tone::Warn, "Check Again", pressed, g);
    if (pressed) out = action::CheckAgain{};
  } else if (std::holds_alternative<state::StoppedLocked>(view.state)) {
    // node_rows is not called in this branch, so a problem in the view is not shown while the node
    // is stopped by the lock.
    g.labeled("Address", kit::text("Off", Type::Body).color(kit::colour::secondary));
  } else {
    node_rows(view, out, g);
  }
  // Runs in each state, since a move to Connect does not need the node; move_rows tests for On
  // itself where it matters.
  move_rows(view, out, g);
  if (view.connect_move_pending) connect_pending_row(out, g);
  // Calling an empty std::function throws, so a caller with no extra rows may pass an empty one.
  if (more) more(g);
}

void device_row(const DeviceEntry& entry, std::uint64_t now, bool& pressed, Group& g) {
  g.row([&] {
    device_glyph(entry.kind);
    ImGui::SameLine(0, 10);
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 1));
    kit::label(kit::text(entry.name, Type::Body).color(kDark));
    // A monostate target marks the computer the page runs on. It gets the capsule, and without a
    // failed revocation it gets no button.
    if (std::holds_alternative<std::monostate>(entry.target)) {
      ImGui::SameLine(0, 6);
      (void)kit::cap_toned("This Mac", kit::Tone::Neutral);
    }
    if (entry.revoke_failed) kit::label(kit::text("Not revoked. Try Again", Type::Callout).color(kit::colour::error));
    else kit::label(kit::text(entry.subline(), Type::Callout).color(kit::colour::secondary));
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    std::optional<std::string_view> button;
    // The order matters: a Linux node keeps Details even after a failed revocation, and the
    // failure is tested before the plain Revoke case, so a retry is not labelled as a first
    // attempt.
    if (std::holds_alternative<target::LinuxNode>(entry.target)) button = "Details\u2026";
    else if (entry.revoke_failed) button = "Try Again";
    else if (!std::holds_alternative<std::monostate>(entry.target)) button = "Revoke\u2026";
    if (button) {
      ImGui::SameLine(0, 10);
      // Puts the device into the access name, so that equal buttons in different rows can be told
      // apart: an entry named Studio gives "Revoke… Studio".
      const std::string access = fmt::format("{} {}", *button, entry.name);
      pressed = small(*button, std::string_view(access));
    }
    if (entry.last_contact) {
      ImGui::SameLine(0, 10);
      kit::label(kit::text(last_contact(*entry.last_contact, now), Type::Body).color(kit::colour::secondary));
    }
    if (entry.via) {
      ImGui::SameLine(0, 10);
      route_line(*entry.via);
    }
  });
}

void devices_label(const DevicesView& view) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
  kit::label(kit::text("Devices", Type::Callout).weighted(600).color(kit::colour::secondary));
  // The explanation of the routes appears from the second entry on; with one entry or none there
  // is just the heading and the count.
  if (view.entries.size() > 1) {
    ImGui::SameLine();
    (void)kit::help_button("Devices",
                           "via your Mac: straight to this Mac over your tailnet.\n"
                           "via Tovrel relay: through the relay, end-to-end encrypted.\n"
                           "via Tovrel Connect: to this Mac through Tovrel Connect, pinned to its certificate.\n"
                           "Tailnet: your own Linux node.\n"
                           "Wi-Fi: the old pairing. It ends soon.");
  }
  ImGui::SameLine();
  kit::label(kit::text(std::to_string(view.entries.size()), Type::Callout).color(kit::colour::secondary));
  ImGui::PopStyleVar();
}

}  // namespace

void route_line(Via via) { (void)kit::cap_toned(via_word(via), tone_of(via)); }

// Every shape is centred in a 28 by 28 square, and the Dummy after the switch reserves that square
// for each kind alike, so the text beside it starts at the same place in every row.
void device_glyph(Kind kind) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(p, ImVec2(p.x + 28, p.y + 28), kTile, 7);
  // The kit has no phone or watch outline; the kinds differ by the shape drawn in the square.
  const ImVec2 c(p.x + 14, p.y + 14);
  switch (kind) {
    case Kind::Mac: kit::paint_icon(painter, ImRect(c.x - 8.5f, c.y - 8.5f, c.x + 8.5f, c.y + 8.5f), kit::Icon::Laptop, kDark); break;
    case Kind::Iphone: painter->AddRect(ImVec2(c.x - 5, c.y - 8.5f), ImVec2(c.x + 5, c.y + 8.5f), kDark, 2.5f, 0, 1.4f); break;
    case Kind::Watch:
      // The watch body reaches 6 above and below the centre and the strap lines lie at 8.5, which
      // leaves a gap of 2.5 on both sides.
      painter->AddRect(ImVec2(c.x - 5, c.y - 6), ImVec2(c.x + 5, c.y + 6), kDark, 3, 0, 1.4f);
      painter->AddLine(ImVec2(c.x - 3, c.y - 8.5f), ImVec2(c.x + 3, c.y - 8.5f), kDark, 1.4f);
      painter->AddLine(ImVec2(c.x - 3, c.y + 8.5f), ImVec2(c.x + 3, c.y + 8.5f), kDark, 1.4f);
      break;
    case Kind::LinuxNode: kit::paint_icon(painter, ImRect(c.x - 8.5f, c.y - 8.5f, c.x + 8.5f, c.y + 8.5f), kit::Icon::Terminal, kDark); break;
  }
  ImGui::Dummy(ImVec2(28, 28));
}

std::optional<Action> draw(const DevicesView& view, bool can_add, const std::function<void(Group&)>& more_this_mac) {
  std::optional<Action> out;
  settings::rows::group("This Mac", [&](Group& g) { this_mac_group(view, out, more_this_mac, g); });
  kit::space(18);
  devices_label(view);
  kit::space(6);
  settings::rows::group_box([&](Group& g) {
    for (std::size_t i = 0; i < view.entries.size(); ++i) {
      // The rows repeat the same button labels. The index keeps their ImGui IDs apart; without it
      // a click could be credited to the wrong row.
      ImGui::PushID(static_cast<int>(i));
      bool pressed = false;
      device_row(view.entries[i], view.now, pressed, g);
      ImGui::PopID();
      // Must come after PopID, or skipping the rest of the loop would leave the ID stack
      // unbalanced.
      if (!pressed) continue;
      // The action carries a position in view.entries, so the caller must resolve it against the
      // same list in the same order. Try Again ends up in RevokeDevice too, as only Linux nodes
      // are told apart here.
      if (std::holds_alternative<target::LinuxNode>(view.entries[i].target)) out = action::ShowDetails{i};
      else out = action::RevokeDevice{i};
    }
    // A single entry still counts as having no phone yet, so the hint stays until a second one is
    // listed.
    if (view.entries.size() <= 1) g.note_row("Add an iPhone to approve runs with Face ID.");
    for (const auto& [text, tone] : view.notes) g.tone_row(text, tone);
  });
  kit::space(12);
  ImGui::BeginDisabled(!can_add);
  const bool add = small("Add an iPhone or a Mac\u2026");
  // Refers to the item drawn last, so it must directly follow the button. ImGui reports no hover
  // on disabled items by default; the flag keeps the tooltip available when can_add is false.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("An iPhone answers the questions with Face ID, also away from home.");
  }
  ImGui::EndDisabled();
  if (add && can_add) out = action::AddDevice{};
  return out;
}

}  // namespace tovrel::desktop::ui::devices
