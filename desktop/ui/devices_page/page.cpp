/*
 * Draws the Devices page from a DevicesView and reports what the owner clicked; it changes neither
 * the model nor the app. draw hands one optional Action by reference to the groups, which run from
 * top to bottom, so a later click in the same frame would replace an earlier one. Rows report a
 * click through a bool, and the group turns it into an action. Revoke and details actions carry an
 * index into the entries of the view drawn, so the caller must resolve them against that same
 * view.
 */
#include "desktop/ui/devices_page/page.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/sync_worker/relay_work.hpp"

namespace tovrel::desktop::ui::devices {
namespace {

using kit::Type;
using settings::rows::Group;

constexpr ImU32 kTile = kit::rgb(0xE8E8EC);

bool small(std::string_view label, std::optional<std::string_view> access = std::nullopt,
           kit::ButtonRole role = kit::ButtonRole::Secondary) {
  return kit::button_named(std::nullopt, label, access, role, 0, kit::ButtonSize::Small).clicked;
}

// The tone colours the route's cap in a device row. The return after the switch covers a value
// outside the enum.
kit::Tone tone_of(Via via) {
  switch (via) {
    case Via::YourMac:
    case Via::Connect: return kit::Tone::Good;
    case Via::Relay: return kit::Tone::Neutral;
    case Via::Tailnet: return kit::Tone::Info;
    case Via::WiFi: return kit::Tone::Warn;
  }
  return kit::Tone::Neutral;
}

// This is what the switch shows, not whether the computer can be reached: a route still starting,
// or stopped by the locked vault, counts as on.
bool route_shown_on(const NodeState& s) {
  return std::holds_alternative<state::StoppedLocked>(s) || std::holds_alternative<state::Starting>(s) ||
         std::holds_alternative<state::On>(s);
}

// A warning line: the icon in the tone's colour, the text, an optional button and an
// optional help button.
void problem_line(std::string_view text, kit::Tone tone, std::optional<std::string_view> button, bool& pressed,
                  Group& g, std::string_view help = {}) {
  // Callers read pressed right after the call, so this relies on the row running its body before
  // it returns.
  g.row([&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    kit::paint_icon(ImGui::GetWindowDrawList(), ImRect(p, ImVec2(p.x + 13, p.y + 13)), kit::Icon::Warning,
                    kit::tone_colours(tone).text);
    // Painting into the draw list does not move the layout cursor. The dummy item takes up the
    // icon's 13 by 13 pixels so that the text starts beside it.
    ImGui::Dummy(ImVec2(13, 13));
    ImGui::SameLine(0, 6);
    kit::label(kit::text(text, Type::Callout).color(kit::tone_colours(tone).text));
    if (button) {
      ImGui::SameLine(0, 6);
      // Without a button, pressed keeps the value it came with, so callers set it to false first.
      pressed = small(*button);
    }
    if (!help.empty()) {
      ImGui::SameLine(0, 6);
      (void)kit::help_button(text, help);
    }
  });
}

// A switch row: the title over its second line; on the right the toggle and, when the row
// has help lines, a help button named after the title. True when the owner flipped it.
bool switch_row(std::string_view title, std::string_view second, bool on, bool enabled, std::string_view help,
                Group& g) {
  bool flipped = false;
  g.line_note(title, std::nullopt, kit::text(second, Type::Callout).color(kit::colour::secondary), [&] {
    // The row lays out from the right: the help button stands rightmost.
    if (!help.empty()) (void)kit::help_button(title, help);
    // The toggle works on a copy. A click therefore changes nothing in the model, and the switch
    // goes on showing the model's value until the app has carried out the action.
    bool shown = on;
    ImGui::BeginDisabled(!enabled);
    const kit::Response r = kit::toggle(shown, title);
    ImGui::EndDisabled();
    // A click counts only on an enabled switch, whatever the toggle reports while disabled.
    flipped = r.clicked && enabled;
    // A screen reader says the second line with the switch.
    if (kit::AccessNode* n = kit::access_node(r.id)) n->description = std::string(second);
  });
  return flipped;
}

// Adds the rows below the tailnet switch. A taken port or an error message replaces the address
// rows and returns early. A changed address is different: it falls through and is shown under the
// new address, and so only while the route is on.
void node_rows(const DevicesView& view, std::optional<Action>& out, Group& g) {
  if (view.problem) {
    bool pressed = false;
    if (const auto* taken = std::get_if<problem::PortTaken>(&*view.problem)) {
      // Before anything is paired another port can be offered: with 8444 taken, the button reads
      // "Use Port 8445" and the action carries 8445. After pairing, the row just asks the owner to
      // quit the other app.
      if (taken->before_pairing) {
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
  if (std::holds_alternative<state::Starting>(view.state)) {
    g.separator();
    g.line("Address", kit::text("Starting\u2026", Type::Body).color(kit::colour::secondary),
           [] { (void)kit::spinner(12); });
    return;
  }
  const auto* on = std::get_if<state::On>(&view.state);
  if (!on) return;
  // The row shows the bare host, while the button copies the full URL with its scheme and port.
  g.line("Address", kit::text(on->address.host, Type::Body).color(kDark).monospace(), [&] {
    if (small("Copy", std::string_view("Copy the address"))) out = action::CopyAddress{on->address.url};
  });
  if (view.problem && std::holds_alternative<problem::AddressChanged>(*view.problem)) {
    bool pressed = false;
    problem_line("The address changed. Paired devices must pair again.", kit::Tone::Bad, "Pair Again\u2026", pressed,
                 g);
    if (pressed) out = action::PairAgain{};
    // The port and the node words are left out until the devices pair again.
    return;
  }
  g.labeled("Port", kit::text(std::to_string(on->port), Type::Body).color(kit::colour::secondary));
  if (on->address.words) {
    g.line("Node Words", kit::text(*on->address.words, Type::Body).color(kDark).monospace(), [] {
      (void)kit::help_button("Node Words",
                             "Safety words to compare: six words from this computer's certificate.\n"
                             "Your iPhone shows them in Settings \u2192 Devices.\n"
                             "Other words there: revoke that iPhone and pair again.\n"
                             "The same words are not proof of this computer. The iPhone checks the whole certificate.");
    });
  }
}

// The blue tile beside the title of a move row, then the title over the row's line.
void move_text(std::string_view title, std::string_view line) {
  // The tile is painted straight into the draw list, so the dummy item below reserves its 22 by 22
  // pixels.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  kit::paint_tile(ImRect(p, ImVec2(p.x + 22, p.y + 22)), kit::Tile{std::nullopt, kit::Icon::Globe, kit::rgb(0x007AFF)});
  ImGui::Dummy(ImVec2(22, 22));
  ImGui::SameLine(0, 10);
  // The group makes both text lines one item, so a button that a caller puts on the same line
  // stands beside the pair and not beside the second line alone.
  ImGui::BeginGroup();
  kit::label(kit::text(title, Type::Body).weighted(560).color(kDark));
  kit::label(kit::text(line, Type::Callout).color(kit::colour::secondary));
  ImGui::EndGroup();
}

// A move row with one button on the right; true when it was clicked.
bool move_row(std::string_view line, std::string_view button, Group& g) {
  bool pressed = false;
  g.row([&] {
    move_text("Approvals go through Tovrel relay", line);
    ImGui::SameLine(0, 10);
    pressed = small(button);
  });
  return pressed;
}

// Offers the ways to move approvals off the relay. Moving here needs the route on as well as the
// model's flag; while the route is off, a possible move to Connect is still offered alone. When
// neither is possible, no row appears.
void move_rows(const DevicesView& view, std::optional<Action>& out, Group& g) {
  constexpr std::string_view kHere = "Move Approvals to This Computer\u2026";
  constexpr std::string_view kConnect = "Move Approvals to Connect\u2026";
  if (view.can_move_here && std::holds_alternative<state::On>(view.state)) {
    if (!view.can_move_to_connect) {
      if (move_row("Move them here to keep them on your tailnet.", kHere, g)) out = action::MoveHere{};
      return;
    }
    // With both moves possible, the text gets a row of its own and the two buttons share the next
    // one.
    g.row([&] { move_text("Approvals go through Tovrel relay", "Move them here: over your tailnet, or through Tovrel Connect."); });
    g.row([&] {
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
      if (small(kConnect)) out = action::MoveToConnect{};
      ImGui::SameLine();
      if (small(kHere)) out = action::MoveHere{};
      // The spacing must be popped inside the row that pushed it, or it would leak into the rows
      // that follow.
      ImGui::PopStyleVar();
    });
    return;
  }
  if (view.can_move_to_connect &&
      move_row("Move them to Tovrel Connect: your iPhone reaches this computer without Tailscale.", kConnect, g)) {
    out = action::MoveToConnect{};
  }
}

void connect_pending_row(std::optional<Action>& out, Group& g) {
  g.row([&] {
    // This row shows a move under way, so it has no choice but to undo it.
    move_text("Moving approvals to Tovrel Connect",
              "The old path stays until the first approval went through Tovrel Connect.");
    ImGui::SameLine(0, 10);
    if (small("Undo", std::string_view("Undo the move to Tovrel Connect"))) out = action::UndoConnectMove{};
  });
}

// Builds the "This computer" group: the tailnet switch, then what fits the node's state, the move
// rows, the old relay entry and last the caller's own rows.
void this_mac_group(const DevicesView& view, std::optional<Action>& out,
                    const std::function<void(Group&)>& more, Group& g) {
  const bool shown_on = route_shown_on(view.state);
  // Starting stays enabled so that a route that does not come up can be switched off again.
  // Without Tailscale, or with the vault locked, the switch cannot be flipped.
  const bool enabled = !view.locked && (std::holds_alternative<state::Off>(view.state) ||
                                        std::holds_alternative<state::Starting>(view.state) ||
                                        std::holds_alternative<state::On>(view.state));
  // Questions that do not go through the relay stay here while the route is off.
  const bool questions_here = view.relay && view.relay->questions != Questions::Joined &&
                              view.relay->questions != Questions::Locked;
  std::string_view second = questions_here ? "Approvals stay on this computer." : "Approvals go through Tovrel relay.";
  // This test has to come first, because shown_on is true for this state too and would claim that
  // devices reach this computer.
  if (std::holds_alternative<state::StoppedLocked>(view.state)) second = "Stopped while the vault is locked.";
  else if (shown_on) second = "Your iPhone and other computers reach this computer directly.";
  if (switch_row("Reachable on Your Tailnet", second, shown_on, enabled,
                 "Your iPhone and other computers reach this computer over Tailscale.\n"
                 "Only devices on your tailnet can connect. Nothing opens to the internet.\n"
                 "Each device still signs in with its own key.\n"
                 "Switching needs the passphrase. It stops when the vault locks.",
                 g)) {
    // The action carries the wanted state, the opposite of what is shown: a click while the route
    // is starting asks for off.
    out = action::SwitchRoute{!shown_on};
  }
  bool pressed = false;
  if (std::holds_alternative<state::NotInstalled>(view.state)) {
    problem_line("Tailscale is not installed.", kit::Tone::Warn, "Get Tailscale\u2026", pressed, g);
    if (pressed) out = action::GetTailscale{};
  } else if (std::holds_alternative<state::NotConnected>(view.state)) {
    problem_line("Tailscale is not connected.", kit::Tone::Warn, "Check Again", pressed, g);
    if (pressed) out = action::CheckAgain{};
  } else if (std::holds_alternative<state::StoppedLocked>(view.state)) {
    // The switch above still shows on here, so this row says that there is no address at the
    // moment.
    g.labeled("Address", kit::text("Off", Type::Body).color(kit::colour::secondary));
  } else {
    // Off, Starting and On are left. Off comes here too, since a problem such as a taken port can
    // be shown without a running route.
    node_rows(view, out, g);
  }
  move_rows(view, out, g);
  if (view.connect_move_pending) connect_pending_row(out, g);
  if (view.old_relay_entry) {
    problem_line("Old entry still on Tovrel relay", kit::Tone::Warn, std::nullopt, pressed, g,
                 "Approvals already go through this computer.\n"
                 "Tovrel relay did not answer the removal of the old devices.");
  }
  // The caller may pass no function, and calling an empty std::function throws.
  if (more) more(g);
}

std::string_view questions_line(Questions questions) {
  switch (questions) {
    case Questions::Joined: return "End-to-end encrypted. The relay sees no command or credential.";
    case Questions::OnOtherDevices: return "Off. Answer on your other devices away from this network.";
    case Questions::NotSetUp: return "Approve on your iPhone on any network. No account needed.";
    case Questions::TeamExists: return "Off. Turning it on joins this vault's questions team.";
    case Questions::Removed: return "This computer was removed. Turning it on needs a new link.";
    case Questions::RemovedForGood: return "This computer was removed from the questions of this vault.";
    // Locked shares the line after the switch with a value outside the enum.
    case Questions::Locked: break;
  }
  return "Unlock the vault to change it.";
}

void relay_group(const RelayView& relay, std::optional<Action>& out, Group& g) {
  const bool joined = relay.questions == Questions::Joined;
  // These two states disable the switch, each with its own line. The other "off" states all send
  // the same request to turn questions on, and differ only in the words under the title.
  const bool enabled = relay.questions != Questions::RemovedForGood && relay.questions != Questions::Locked;
  if (switch_row("Send Questions Through the Relay", questions_line(relay.questions), joined, enabled,
                 "Questions also reach your other devices of this vault.\n"
                 "The relay sees no command and no credential.\n"
                 "Turning it on needs the passphrase. Off needs none.\n"
                 "Relay sync of the vault does not change.",
                 g)) {
    out = action::Questions{!joined};
  }
  // The agents switch belongs to the joined state. For a computer removed for good the switch
  // above is disabled, so a note names the way back in its place.
  if (joined) {
    if (switch_row("Show Agents on My Other Devices", "Only this computer changes them.", relay.feed_on, true,
                   "Your iPhone and your other computers of this vault show this computer's agents.\n"
                   "Only this computer changes them.\n"
                   "Off: Tovrel deletes this computer's feed from the relay.",
                   g)) {
      out = action::Feed{!relay.feed_on};
    }
  } else if (relay.questions == Questions::RemovedForGood) {
    g.note_row("Turn relay sync off, then join the vault again from another computer.");
  }
  // Without a way to reach other computers the separator is left out too, so the group does not
  // end on an empty line.
  if (!relay.other_macs) return;
  g.separator();
  g.line("Other computers", kit::text(*relay.other_macs, Type::Body).color(kit::colour::secondary), [&] {
    // Laid out from the right: help, then "Devices…", then "Add a Computer…".
    (void)kit::help_button("Other computers", "The computers that sync this vault.\nDevices\u2026 lists them; Add a Computer\u2026 links one more.");
    // Both buttons are about relay sync. Without it the row keeps just its text and the help
    // button.
    if (!relay.relay_sync) return;
    if (small("Devices\u2026")) out = action::OpenRelayDevices{};
    if (small("Add a Computer\u2026")) out = action::OpenAddMac{};
  });
}

// Draws one device: its glyph, two lines of text, then its button, last contact and route where it
// has them. pressed is written only when the row has a button.
void device_row(const DeviceEntry& entry, std::uint64_t now, bool& pressed, Group& g) {
  g.row([&] {
    device_glyph(entry.kind);
    ImGui::SameLine(0, 10);
    // The two text lines form one item, so that the button and the route stand beside both.
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 1));
    kit::label(kit::text(entry.name, Type::Body).color(kDark));
    // No target marks this computer itself: it gets the cap here and no button below.
    if (std::holds_alternative<std::monostate>(entry.target)) {
      ImGui::SameLine(0, 6);
      (void)kit::cap_toned("This computer", kit::Tone::Neutral);
    }
    // A failed revoke takes the place of the kind and the roles, so it stays visible until the
    // entry is rebuilt without it.
    if (entry.revoke_failed) kit::label(kit::text("Not revoked. Try Again", Type::Callout).color(kit::colour::error));
    else kit::label(kit::text(entry.subline(), Type::Callout).color(kit::colour::secondary));
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    std::optional<std::string_view> button;
    // The Linux node is tested first, so it keeps its details button even after a failed revoke.
    // Its click opens the details, where the other kinds ask to revoke.
    if (std::holds_alternative<target::LinuxNode>(entry.target)) button = "Details\u2026";
    else if (entry.revoke_failed) button = "Try Again";
    else if (!std::holds_alternative<std::monostate>(entry.target)) button = "Revoke\u2026";
    if (button) {
      ImGui::SameLine(0, 10);
      // Many rows have the same button words. The access name adds the device, as in "Revoke…
      // Phone", which tells them apart without seeing the row.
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
  if (view.entries.size() > 1) {
    ImGui::SameLine();
    // Built once, at the first frame that shows it, and reused after that; its one inserted value
    // is the host of the default relay address.
    static const std::string help = fmt::format(
        "via your computer: straight to this computer over your tailnet.\n"
        "via Tovrel relay: through {}, end-to-end encrypted.\n"
        "via Tovrel Connect: to this computer through Tovrel Connect, pinned to its certificate.\n"
        "Tailnet: your own Linux node.\n"
        "Wi-Fi: the old pairing. It ends soon.",
        origin_host(sync::relay::kDefaultRelayAddress));
    (void)kit::help_button("Devices", help);
  }
  ImGui::SameLine();
  kit::label(kit::text(std::to_string(view.entries.size()), Type::Callout).color(kit::colour::secondary));
  ImGui::PopStyleVar();
}

}  // namespace

void route_line(Via via) { (void)kit::cap_toned(via_word(via), tone_of(via)); }

// Draws a 28 by 28 tile with the kind's shape around its centre, 14 pixels in from each side. A
// phone is an outline 10 wide and 17 high. A watch is 10 by 12, with a short line above and below
// for the strap.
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
      painter->AddRect(ImVec2(c.x - 5, c.y - 6), ImVec2(c.x + 5, c.y + 6), kDark, 3, 0, 1.4f);
      painter->AddLine(ImVec2(c.x - 3, c.y - 8.5f), ImVec2(c.x + 3, c.y - 8.5f), kDark, 1.4f);
      painter->AddLine(ImVec2(c.x - 3, c.y + 8.5f), ImVec2(c.x + 3, c.y + 8.5f), kDark, 1.4f);
      break;
    case Kind::LinuxNode: kit::paint_icon(painter, ImRect(c.x - 8.5f, c.y - 8.5f, c.x + 8.5f, c.y + 8.5f), kit::Icon::Terminal, kDark); break;
  }
  // The shapes above take no layout space by themselves, so this reserves the tile for what
  // follows on the line.
  ImGui::Dummy(ImVec2(28, 28));
}

std::optional<Action> draw(const DevicesView& view, bool can_add, const std::function<void(Group&)>& more_this_mac) {
  std::optional<Action> out;
  settings::rows::group("This computer", [&](Group& g) { this_mac_group(view, out, more_this_mac, g); });
  kit::space(18);
  devices_label(view);
  kit::space(6);
  settings::rows::group_box([&](Group& g) {
    for (std::size_t i = 0; i < view.entries.size(); ++i) {
      // The rows repeat the same button labels, and ImGui builds an item's id from its label and
      // the ID stack. The index keeps the ids of two rows apart.
      ImGui::PushID(static_cast<int>(i));
      bool pressed = false;
      device_row(view.entries[i], view.now, pressed, g);
      ImGui::PopID();
      if (!pressed) continue;
      // This follows the button that device_row chose: "Details…" for a Linux node, a revoke for
      // the rest. A "Try Again" click is a revoke as well.
      if (std::holds_alternative<target::LinuxNode>(view.entries[i].target)) out = action::ShowDetails{i};
      else out = action::RevokeDevice{i};
    }
    // The first entry is this computer, so one entry means that nothing is paired yet.
    if (view.entries.size() <= 1) g.note_row("Add an iPhone to approve runs with Face ID.");
    for (const auto& [text, tone] : view.notes) g.tone_row(text, tone);
  });
  kit::space(12);
  ImGui::BeginDisabled(!can_add);
  const bool add = small("Add an iPhone or a Computer\u2026");
  // The hover test asks about the last item, so it must directly follow the button. The flag is
  // needed because ImGui otherwise reports no hover on a disabled item, and the tooltip would be
  // missing just when adding is not possible.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    kit::set_tooltip("An iPhone answers the questions with Face ID, also away from home.");
  }
  ImGui::EndDisabled();
  if (add && can_add) out = action::AddDevice{};
  // The view has no relay part while no vault is open, and the whole group is then left out.
  if (view.relay) {
    kit::space(18);
    settings::rows::group("Relay", [&](Group& g) { relay_group(*view.relay, out, g); });
  }
  return out;
}

}  // namespace tovrel::desktop::ui::devices
