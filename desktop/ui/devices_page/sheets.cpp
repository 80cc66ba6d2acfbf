/*
 * Lays out one frame of a device sheet per call and hands back the press made in that frame, if
 * there was one. The button lambdas run while the sheet is drawn and write into a local optional
 * that the function returns, so revoking, copying and pairing are left to the caller. State that
 * outlasts a frame is the caller's too: the revoke sheet gets its watches by mutable reference,
 * and the answer about an older device goes out through one. The revoke, Linux and Wi-Fi sheets
 * push an item spacing first and pop it before they return; the add steps use the spacing they
 * find.
 */
#include "desktop/ui/devices_page/sheets.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "desktop/ui/devices_page/page.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"

namespace tovrel::desktop::ui::devices {
namespace {

using kit::Type;
using settings::rows::Group;

// Pushes exactly one style variable, so a sheet that calls this must reach one `PopStyleVar` on
// every path. A return added in between would leak the spacing into whatever is drawn next.
void spacing() { ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6)); }

// True only in the frame the click lands, so callers store the outcome at once.
bool pressed(std::string_view label, kit::ButtonRole role) {
  return kit::button_named(std::nullopt, label, label, role, 0, kit::ButtonSize::Regular).clicked;
}

// The head of a result step: a green circle with a check, the title and its lines (a muted
// line is grey).
void result_head(std::string_view title, std::initializer_list<std::pair<std::string_view, bool>> lines) {
  kit::space(6);
  // Drawing through the draw list does not move the layout cursor. The position is therefore read
  // first, and the 30 by 30 `Dummy` below reserves the room the circle (centre 15, radius 15) has
  // filled.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddCircleFilled(ImVec2(p.x + 15, p.y + 15), 15, kGreen);
  kit::paint_icon(painter, ImRect(p.x + 7.5f, p.y + 7.5f, p.x + 22.5f, p.y + 22.5f), kit::Icon::Check, kit::colour::white);
  ImGui::Dummy(ImVec2(30, 30));
  kit::space(6);
  // The result is what the sheet says to its reader: the accessibility list reads it too.
  kit::describe(kit::label(kit::text(title, Type::Heading).color(kDark)), kit::Role::Label, title);
  kit::space(4);
  for (const auto& [line, muted] : lines) {
    // Lets a caller pass a conditional line as an empty string: it takes no room, not even a blank
    // paragraph.
    if (line.empty()) continue;
    kit::described_paragraph(line, Type::Callout, muted ? kit::colour::secondary : kDark);
  }
  kit::space(10);
}

}  // namespace

// Minutes are not wrapped into hours and seconds are padded to two digits: 125 gives "2:05" and
// 3600 gives "60:00".
std::string countdown(std::uint64_t seconds) { return fmt::format("{}:{:02}", seconds / 60, seconds % 60); }

// Takes the sheet by mutable reference because the toggles work on the `ticked` flag of each
// watch. The caller finds the chosen watches there when this returns 1.
std::optional<int> revoke_sheet(sheet::Revoke& sheet) {
  std::optional<int> choice;
  spacing();
  // Both parts are needed: the subtitle dereferences `syncs` only when this is true, so a Mac
  // without a value there gets the plain wording.
  const bool mac_syncs = sheet.entry.kind == Kind::Mac && sheet.syncs;
  const std::string title = fmt::format("Revoke {}?", sheet.entry.name);
  const std::string subtitle = mac_syncs ? fmt::format("It stops syncing {} and seeing approvals.", *sheet.syncs)
                                         : std::string("It can no longer see or answer questions.");
  kit::sheet_title(title, std::string_view(subtitle));
  if (!sheet.watches.empty()) {
    settings::rows::group_box([&](Group& g) {
      for (auto& watch : sheet.watches) {
        // The index goes on the ID stack so that two watches with the same name, and so the same
        // label, keep separate toggles.
        ImGui::PushID(static_cast<int>(watch.index));
        (void)g.toggle(fmt::format("Also revoke {}", watch.name), watch.ticked);
        ImGui::PopID();
      }
    });
    kit::space(8);
  }
  kit::paragraph(mac_syncs ? "Its copy of the vault stays on that computer." : "To use it again, pair it again.", Type::Caption,
                 kit::colour::secondary);
  kit::space(12);
  kit::sheet_buttons([] {}, [&] {
    // Cancel is the default button, the one Return presses, so revoking takes a click on the red
    // button itself.
    if (kit::alert_default_button("Cancel").clicked) choice = 0;
    ImGui::SameLine();
    if (pressed("Revoke", kit::ButtonRole::Danger)) choice = 1;
  });
  ImGui::PopStyleVar();
  return choice;
}

std::optional<int> linux_sheet(const sheet::Linux& sheet) {
  std::optional<int> choice;
  spacing();
  const std::string subline = sheet.entry.subline();
  kit::sheet_title(sheet.entry.name, std::string_view(subline));
  // Null when the entry's target is of another kind; the address row then shows an empty text.
  const auto* node = std::get_if<target::LinuxNode>(&sheet.entry.target);
  settings::rows::group_box([&](Group& g) {
    g.labeled("Kind", kit::text("Linux node", Type::Body).color(kit::colour::secondary));
    g.separator();
    g.line("Route", std::nullopt, [] { route_line(Via::Tailnet); });
    g.labeled("Address", kit::text(node ? origin_host(node->url) : std::string(), Type::Body).color(kDark).monospace());
  });
  kit::space(8);
  kit::paragraph(fmt::format("Revoke: this computer stops syncing {} through it. Its copy stays there.", sheet.syncs),
                 Type::Caption, kit::colour::secondary);
  kit::space(12);
  kit::sheet_buttons([] {}, [&] {
    if (kit::alert_default_button("Done").clicked) choice = 0;
    ImGui::SameLine();
    if (pressed("Revoke\u2026", kit::ButtonRole::Danger)) choice = 1;
  });
  ImGui::PopStyleVar();
  return choice;
}

std::optional<int> wifi_notice(const sheet::WifiNotice& sheet) {
  std::optional<int> choice;
  spacing();
  // Same pattern as in `result_head`: the icon is painted at the cursor, then an item of its size
  // moves the layout past it.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  kit::paint_icon(ImGui::GetWindowDrawList(), ImRect(p.x, p.y, p.x + 28, p.y + 28), kit::Icon::Warning, kit::rgb(0xFF9500));
  ImGui::Dummy(ImVec2(28, 28));
  kit::space(6);
  kit::label(kit::text("Wi-Fi Pairing Is Ending", Type::Title).color(kDark));
  kit::space(4);
  kit::paragraph(sheet.via_tailnet ? "The iPhone app now reaches this computer through your tailnet."
                                   : "The iPhone app now reaches this computer through Tovrel relay.",
                 Type::Callout, kit::colour::secondary);
  kit::paragraph("Wi-Fi pairing ends in two versions.", Type::Callout, kit::colour::secondary);
  kit::sheet_buttons([] {}, [&] {
    // The results are 0 and 2, with 1 left out, so the caller must compare the values and not
    // treat them as positions in the row.
    if (pressed("OK", kit::ButtonRole::Secondary)) choice = 0;
    ImGui::SameLine();
    if (pressed("Open Devices", kit::ButtonRole::Primary)) choice = 2;
  });
  ImGui::PopStyleVar();
  return choice;
}

std::string shown_link(std::string_view link) {
  const auto mark = link.find('#');
  if (mark == std::string_view::npos) return std::string(link);
  // The `+ 1` keeps the mark itself: "host/add#abc" becomes "host/add#…". Only the first mark
  // counts, so a second one falls into the part that is cut.
  return std::string(link.substr(0, mark + 1)) + "\u2026";
}

std::optional<StepAction> link_step(const LinkStep& step) {
  std::optional<StepAction> out;
  // There are three states, not two. Without `remaining` no link exists yet and both flags are
  // false: the step then shows the scan title, the route and Cancel. Zero means expired, and
  // anything above zero is live.
  const bool live = step.remaining && *step.remaining > 0;
  const bool expired = step.remaining && *step.remaining == 0;
  kit::sheet_title("Add a Device", std::string_view(expired ? "The link expired." : "Scan with the Tovrel app on the iPhone."));
  if (live) {
    // An expired link is never drawn: the caller hands no modules then.
    if (step.qr && step.qr->n > 0) (void)kit::draw_qr(*step.qr, "Device link QR code", 180);
    kit::space(6);
    route_line(step.via);
    kit::space(10);
    settings::rows::group_box([&](Group& g) {
      if (step.shown) {
        g.line("Link", kit::text(*step.shown, Type::Callout).color(kDark), [&] {
          const auto copy = kit::button_named(std::nullopt, "Copy", std::string_view("Copy the link"),
                                              kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small);
          // The reader hears the link as the row shows it, never its secret part.
          if (auto* node = kit::access_node(copy.id)) node->description = *step.shown;
          // Only the press is reported. The text this step holds is the shortened form, so the
          // caller has to supply the full link for the clipboard.
          if (copy.clicked) out = StepAction::Copy;
        });
      }
      // `live` already implies that `remaining` has a value, which is what allows the dereference
      // here.
      g.labeled("Expires In", kit::text(countdown(*step.remaining), Type::Body).color(kDark));
    });
    if (step.shown) {
      kit::space(6);
      kit::described_paragraph("On a computer, paste the link instead.", Type::Caption, kit::colour::secondary);
    }
  } else {
    route_line(step.via);
    kit::space(8);
  }
  if (step.error) {
    kit::paragraph(*step.error, Type::Caption, kit::colour::error);
    if (pressed("New Link", kit::ButtonRole::Secondary)) out = StepAction::NewLink;
  }
  kit::space(12);
  kit::sheet_buttons([] {}, [&] {
    // Once the link has expired, New Link takes the place of Cancel in the row. Cancel is drawn
    // while the link lives and while none has arrived yet.
    if (expired) {
      if (pressed("New Link", kit::ButtonRole::Primary)) out = StepAction::NewLink;
    } else if (kit::alert_default_button("Cancel").clicked) {
      out = StepAction::Cancel;
    }
  });
  return out;
}

// Opens no port itself; it only reports `Listen`. A failed start comes back as `error` on a later
// frame, and both buttons stay, so the owner can try again or leave.
std::optional<StepAction> listen_step(std::uint16_t port, const std::optional<std::string>& error) {
  std::optional<StepAction> out;
  kit::sheet_title("Add a Device", std::string_view("Pair an iPhone over Wi-Fi."));
  kit::described_paragraph(fmt::format("To pair, this computer turns on its iPhone listener and listens on port {} on "
                                       "every network it is on.",
                                       port),
                           Type::Callout, kDark);
  kit::space(4);
  kit::described_paragraph("Cancel turns it off again. Once an iPhone is paired, the listener stays on for it; "
                           "\u201cListen on This Network\u201d in Settings \u203a Devices turns it off.",
                           Type::Caption, kit::colour::secondary);
  if (error) {
    kit::space(4);
    kit::described_paragraph(*error, Type::Caption, kit::colour::error);
  }
  kit::space(12);
  // Return cancels: the listener opens a port, so it starts only on a click of its own.
  kit::sheet_buttons([] {}, [&] {
    if (kit::alert_default_button("Cancel").clicked) out = StepAction::Cancel;
    ImGui::SameLine();
    if (pressed("Turn On Listener", kit::ButtonRole::Primary)) out = StepAction::Listen;
  });
  return out;
}

std::optional<StepAction> join_step(std::string_view name, Kind kind, Via via, bool busy) {
  std::optional<StepAction> out;
  const std::string title = fmt::format("{} Wants to Join", name);
  // A watch is confirmed under the word "iPhone"; every kind other than phone and watch reads
  // "computer".
  const std::string subtitle = fmt::format("Confirm only if the {} shows these words.",
                                           kind == Kind::Iphone || kind == Kind::Watch ? "iPhone" : "computer");
  kit::sheet_title(title, std::string_view(subtitle));
  kit::space(10);
  settings::rows::group_box([&](Group& g) {
    g.labeled("Kind", kit::text(kind_word(kind), Type::Body).color(kit::colour::secondary));
    g.line("Route", std::nullopt, [&] { route_line(via); });
  });
  kit::space(12);
  // The scope is opened even when `busy` is false, so `EndDisabled` below must run
  // unconditionally.
  ImGui::BeginDisabled(busy);
  kit::sheet_buttons([&] {
    // Refuse sits alone in the first button group, apart from Confirm in the second. `busy` is
    // tested again beside the click, so no second answer is reported while the first is being
    // carried out, however the button treats the disabled scope.
    if (pressed("Refuse", kit::ButtonRole::SecondaryDanger) && !busy) out = StepAction::Refuse;
  }, [&] {
    if (pressed("Confirm\u2026", kit::ButtonRole::Primary) && !busy) out = StepAction::Confirm;
  });
  ImGui::EndDisabled();
  return out;
}

// Short form for a device that replaces nothing: `older` stays empty, so the question is not drawn
// and `unasked` is never written.
std::optional<StepAction> added_step(std::string_view name) {
  std::optional<OlderAnswer> unasked;
  AddedStep step;
  step.name = name;
  return added_step(step, unasked);
}

std::optional<StepAction> added_step(const AddedStep& step, std::optional<OlderAnswer>& answer) {
  std::optional<StepAction> out;
  // The flag in each pair marks a muted line. Without a node route the second text is empty and
  // `result_head` leaves it out.
  result_head(fmt::format("{} Added", step.name),
              {{step.watch ? "It allows access requests once, on a wrist." : "It approves runs through this computer.", false},
               {step.node_route ? "The iPhone needs Tailscale on to reach this computer." : "", true}});
  if (step.older) {
    const std::string_view kind = step.older->watch ? "Apple Watch" : "iPhone";
    kit::described_paragraph(fmt::format("An older {} '{}' is still paired. Remove it?", kind, step.older->name),
                             Type::Callout, kDark);
    // `answer` is written only on a press and otherwise keeps what the caller passed in. It is
    // separate from the returned action, so Done can be pressed with the question still open.
    if (pressed("Remove", kit::ButtonRole::Secondary)) answer = OlderAnswer::Remove;
    ImGui::SameLine();
    if (pressed("Keep", kit::ButtonRole::Secondary)) answer = OlderAnswer::Keep;
    kit::space(8);
  }
  kit::sheet_buttons([] {}, [&] {
    if (pressed("Done", kit::ButtonRole::Primary)) out = StepAction::Done;
  });
  return out;
}

}  // namespace tovrel::desktop::ui::devices
