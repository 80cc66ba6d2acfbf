/*
 * Draws the three approval-move steps for this computer: scanning the link while progress is
 * shown, the summary after the move, and the notice that the relay still holds the old entry.
 * Which step is shown is the caller's choice, as no step leads to another here. Each one is
 * redrawn from its arguments in every frame and returns the button clicked in that frame, if there
 * was one. The small helpers above them paint markers on the window's draw list and then reserve
 * the space by hand.
 */
#include "desktop/ui/devices_page/approval_moves.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/devices_page/page.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/qr.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"

namespace tovrel::desktop::ui::devices::approvals {
namespace {

using kit::Type;
using settings::rows::Group;

constexpr ImU32 kInk = kit::rgb(0x1D1D1F);
constexpr ImU32 kGreen = kit::rgb(0x34C759);
constexpr ImU32 kBlue = kit::rgb(0x007AFF);
constexpr ImU32 kPending = kit::rgb(0xE8E8EC);
constexpr ImU32 kOrange = kit::rgb(0xFF9500);

// Passed in by move_step for each row; a row does not work out its own state from its number.
enum class StepState { Done, Current, Pending };

// Draws the tick from two lines that meet at the point 0.1r left of and 0.35r below the centre.
// For r = 15 that is 1.5 left and 5.25 down; the line width stays 1.6 at any radius.
void check_mark(ImDrawList* painter, ImVec2 c, float r) {
  painter->AddLine(ImVec2(c.x - r * 0.45f, c.y), ImVec2(c.x - r * 0.1f, c.y + r * 0.35f), IM_COL32_WHITE, 1.6f);
  painter->AddLine(ImVec2(c.x - r * 0.1f, c.y + r * 0.35f), ImVec2(c.x + r * 0.5f, c.y - r * 0.35f), IM_COL32_WHITE,
                   1.6f);
}

// One numbered row of the move: a marker circle, the title and an optional detail.
void move_step_row(int number, StepState state, std::string_view title, std::optional<std::string_view> detail,
                   Group& g) {
  g.row([&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 c(p.x + 9, p.y + 9);
    // Green for done, blue for current, and pale grey for anything still to come.
    const ImU32 fill = state == StepState::Done ? kGreen : state == StepState::Current ? kBlue : kPending;
    painter->AddCircleFilled(c, 9, fill);
    if (state == StepState::Done) {
      check_mark(painter, c, 9);
    } else {
      const std::string digit = std::to_string(number);
      const ImVec2 size = ImGui::CalcTextSize(digit.c_str());
      // The digit turns white on the blue circle and stays in the secondary colour on the pale
      // one, where white would hardly be readable.
      painter->AddText(ImVec2(c.x - size.x / 2, c.y - size.y / 2),
                       state == StepState::Current ? IM_COL32_WHITE : kit::colour::secondary, digit.c_str());
    }
    ImGui::Dummy(ImVec2(18, 18));
    ImGui::SameLine(0, 8);
    // Makes the title and the optional detail one layout item, so the spinner of step 3 is placed
    // beside the block and not after its last label.
    ImGui::BeginGroup();
    kit::label(kit::text(title, Type::Body).weighted(560).color(state == StepState::Pending ? kit::colour::secondary : kInk));
    if (detail) kit::label(kit::text(*detail, Type::Callout).color(kit::colour::secondary));
    ImGui::EndGroup();
    if (state == StepState::Current && number == 3) {
      ImGui::SameLine(0, 8);
      (void)kit::spinner(12);
    }
  });
}

// A green check glyph before `text`.
void checked_line(std::string_view text) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetTextLineHeight();
  // Centres the 14 high icon on the text line. With h = 18 it runs from 2 to 16 below the top;
  // with h below 14 it would stick out equally above and below.
  kit::paint_icon(ImGui::GetWindowDrawList(), ImRect(p.x, p.y + (h - 14) / 2, p.x + 14, p.y + (h + 14) / 2),
                  kit::Icon::Check, kGreen);
  // Reserves the full line height and not the icon's 14, so the label beside it starts on the same
  // line.
  ImGui::Dummy(ImVec2(14, h));
  ImGui::SameLine(0, 6);
  kit::label(kit::text(text, Type::Body).color(kInk));
}

}  // namespace

// Says that the move itself succeeded and only the removal from the relay got no answer, so Later
// is a valid way out. Without `try_again` it is also the only one.
std::optional<StepAction> old_entry_step(bool try_again) {
  std::optional<StepAction> out;
  kit::space(6);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  kit::paint_icon(ImGui::GetWindowDrawList(), ImRect(p.x, p.y, p.x + 30, p.y + 30), kit::Icon::Warning, kOrange);
  ImGui::Dummy(ImVec2(30, 30));
  kit::space(6);
  kit::label(kit::text("Old Entry Still on Relay", Type::Heading).color(kInk));
  kit::space(4);
  kit::label_wrapped(kit::text("Approvals already use this computer.", Type::Callout).color(kInk));
  kit::label_wrapped(kit::text("Tovrel relay did not answer the removal.", Type::Callout).color(kit::colour::secondary));
  kit::space(10);
  kit::space(4);
  kit::sheet_buttons([] {}, [&] {
    // Later is the primary button when it stands alone and steps back to secondary when Try Again
    // is there, so the sheet has exactly one primary button in both forms.
    const auto role = try_again ? kit::ButtonRole::Secondary : kit::ButtonRole::Primary;
    if (kit::button_named(std::nullopt, "Later", "Later", role, 0, kit::ButtonSize::Regular).clicked) out = StepAction::Later;
    // Leaves only the button lambda; the step still returns a click on Later.
    if (!try_again) return;
    ImGui::SameLine();
    if (kit::button_named(std::nullopt, "Try Again", "Try Again", kit::ButtonRole::Primary, 0, kit::ButtonSize::Regular)
            .clicked) {
      out = StepAction::TryAgain;
    }
  });
  return out;
}

// `moving` selects the form. While false, the rows read done, current, pending; once true, they
// read done, done, current, and the code, the expiry text and the buttons all disappear.
std::optional<StepAction> move_step(std::string_view device_name, bool moving, const LinkStep& link) {
  std::optional<StepAction> out;
  kit::sheet_title("Move Approvals to This Computer", std::string_view("Your iPhone pairs again, with this computer."));
  const std::string scan = fmt::format("Scan with {}", device_name);
  settings::rows::group_box([&](Group& g) {
    move_step_row(1, StepState::Done, "Approvals team made here", std::nullopt, g);
    move_step_row(2, moving ? StepState::Done : StepState::Current, scan,
                  moving ? std::nullopt : std::optional<std::string_view>("Then check the words on both."), g);
    move_step_row(3, moving ? StepState::Current : StepState::Pending, "Remove from Tovrel relay", std::nullopt, g);
  });
  kit::space(10);
  // Both flags are false when `remaining` is absent, so a link without a countdown shows neither a
  // code nor the expiry text, and the sheet offers Cancel.
  const bool live = link.remaining && *link.remaining > 0;
  const bool expired = link.remaining && *link.remaining == 0;
  // A live countdown is not enough to draw: the code must be present and have a size above zero.
  if (!moving && live && link.qr && link.qr->n > 0) {
    (void)kit::draw_qr(*link.qr, "Device link QR code", 180);
    kit::space(6);
  } else if (!moving && expired) {
    kit::label(kit::text("The link expired.", Type::Caption).color(kit::colour::secondary));
  }
  route_line(Via::YourMac);
  // Drawn before the return below, so an error shows in the moving form as well.
  if (link.error) kit::paragraph(*link.error, Type::Caption, kit::colour::error);
  if (moving) return std::nullopt;  // no buttons: a click cannot cancel a move that runs
  kit::space(8);
  kit::sheet_buttons([] {}, [&] {
    // One button at a time: New Link after expiry, otherwise Cancel.
    if (expired) {
      if (kit::button_named(std::nullopt, "New Link", "New Link", kit::ButtonRole::Primary, 0, kit::ButtonSize::Regular)
              .clicked) {
        out = StepAction::NewLink;
      }
    } else if (kit::alert_default_button("Cancel").clicked) {
      out = StepAction::Cancel;
    }
  });
  return out;
}

// `names` and `watches` may both be empty, and each then adds no lines. `emptied` adds the removal
// row only when the old entry has left the relay, so the summary does not claim it otherwise.
std::optional<StepAction> moved_step(const std::vector<std::string>& names, bool emptied,
                                     const std::vector<std::string>& watches) {
  std::optional<StepAction> out;
  kit::space(6);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 15, p.y + 15), 15, kGreen);
  check_mark(ImGui::GetWindowDrawList(), ImVec2(p.x + 15, p.y + 15), 15);
  ImGui::Dummy(ImVec2(30, 30));
  kit::space(6);
  kit::label(kit::text("Approvals Moved", Type::Heading).color(kInk));
  kit::space(4);
  kit::label(kit::text("Questions now go through this computer.", Type::Callout).color(kInk));
  kit::space(10);
  settings::rows::group_box([&](Group& g) {
    // Every moved device gets the same route capsule, since approvals now reach each of them
    // through this computer's node.
    for (const auto& name : names) g.line(name, std::nullopt, [] { route_line(Via::YourMac); });
    if (emptied) g.row([&] { checked_line("Removed from Tovrel relay"); });
  });
  for (const auto& name : watches) {
    kit::space(8);
    kit::label(kit::text(fmt::format("Pair {} again from the iPhone.", name), Type::Callout).color(kBusy));
  }
  kit::space(8);
  kit::sheet_buttons([] {}, [&] {
    if (kit::button_named(std::nullopt, "Done", "Done", kit::ButtonRole::Primary, 0, kit::ButtonSize::Regular).clicked) {
      out = StepAction::Done;
    }
  });
  return out;
}

}  // namespace tovrel::desktop::ui::devices::approvals
