/*
 * Draws two steps of an approvals move as sheet content: the step that shows the link to scan and
 * tracks progress, and the closing step once the move is over. Both are rebuilt from their
 * arguments in each frame and remember nothing. A click comes back as a StepAction in the frame
 * where it happened, and an empty result means that no button was pressed, so acting on it is left
 * to the caller.
 */
#include "desktop/ui/devices/approval_moves.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/devices/page.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/qr.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"

namespace tovrel::desktop::ui::devices::approvals {
namespace {

using kit::Type;
using settings::rows::Group;

constexpr ImU32 kInk = kit::rgb(0x1D1D1F);
constexpr ImU32 kGreen = kit::rgb(0x34C759);
constexpr ImU32 kBlue = kit::rgb(0x007AFF);
constexpr ImU32 kPending = kit::rgb(0xE8E8EC);
constexpr ImU32 kBusy = kit::rgb(0x0066D6);

// Decides three things in a step row: the circle's fill, whether it holds a tick or the number,
// and the title's colour.
enum class StepState { Done, Current, Pending };

// The two strokes share the point 0.1r left of and 0.35r below the centre, so they join into one
// tick. The offsets scale with r but the stroke width does not: at r = 9 the tick spans 4.05 left
// to 4.5 right of the centre.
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
    const ImU32 fill = state == StepState::Done ? kGreen : state == StepState::Current ? kBlue : kPending;
    painter->AddCircleFilled(c, 9, fill);
    if (state == StepState::Done) {
      check_mark(painter, c, 9);
    } else {
      const std::string digit = std::to_string(number);
      const ImVec2 size = ImGui::CalcTextSize(digit.c_str());
      // AddText takes the top left corner, so half the measured size is taken off to centre the
      // digit in the circle.
      painter->AddText(ImVec2(c.x - size.x / 2, c.y - size.y / 2),
                       state == StepState::Current ? IM_COL32_WHITE : kit::colour::secondary, digit.c_str());
    }
    // Painting on the draw list does not move the layout cursor. This reserves the circle's 18 by
    // 18 box; without it the title would be laid out over the marker.
    ImGui::Dummy(ImVec2(18, 18));
    ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    kit::label(kit::text(title, Type::Body).weighted(560).color(state == StepState::Pending ? kit::colour::secondary : kInk));
    if (detail) kit::label(kit::text(*detail, Type::Callout).color(kit::colour::secondary));
    ImGui::EndGroup();
    // Step 2 can be current too, but it waits for a person to scan. Only step 3 is work that runs
    // by itself, so only it gets the spinner.
    if (state == StepState::Current && number == 3) {
      ImGui::SameLine(0, 8);
      (void)kit::spinner(12);
    }
  });
}

}  // namespace

std::optional<StepAction> move_step(std::string_view device_name, bool moving, const LinkStep& link) {
  std::optional<StepAction> out;
  kit::sheet_title("Move Approvals to This Mac", std::string_view("Your iPhone pairs again, with this Mac."));
  const std::string scan = fmt::format("Scan with {}", device_name);
  settings::rows::group_box([&](Group& g) {
    move_step_row(1, StepState::Done, "Approvals team made here", std::nullopt, g);
    move_step_row(2, moving ? StepState::Done : StepState::Current, scan,
                  moving ? std::nullopt : std::optional<std::string_view>("Then check the words on both."), g);
    move_step_row(3, moving ? StepState::Current : StepState::Pending, "Remove from Tovrel relay", std::nullopt, g);
  });
  kit::space(10);
  // An absent `remaining` is neither live nor expired: no code and no expiry text are drawn, and
  // Cancel is still offered. A value of 30 is live, and 0 is expired.
  const bool live = link.remaining && *link.remaining > 0;
  const bool expired = link.remaining && *link.remaining == 0;
  // The test of `n` keeps an empty code from being drawn.
  if (!moving && live && link.qr && link.qr->n > 0) {
    (void)kit::draw_qr(*link.qr, "Device link QR code", 180);
    kit::space(6);
  } else if (!moving && expired) {
    kit::label(kit::text("The link expired.", Type::Caption).color(kit::colour::secondary));
  }
  route_line(Via::YourMac);
  if (link.error) kit::paragraph(*link.error, Type::Caption, kit::colour::error);
  if (moving) return std::nullopt;  // no buttons: a click cannot cancel a move that runs
  kit::space(8);
  kit::sheet_buttons([] {}, [&] {
    // New Link takes the place of Cancel once the link has expired, so the two are not offered
    // together.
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

std::optional<StepAction> moved_step(const std::vector<std::string>& watches, bool emptied) {
  std::optional<StepAction> out;
  kit::space(6);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 15, p.y + 15), 15, kGreen);
  check_mark(ImGui::GetWindowDrawList(), ImVec2(p.x + 15, p.y + 15), 15);
  // Reserves the space of the circle painted above, whose radius of 15 gives a box of 30 by 30.
  ImGui::Dummy(ImVec2(30, 30));
  kit::space(6);
  kit::label(kit::text("Approvals Moved", Type::Heading).color(kInk));
  kit::space(4);
  kit::label(kit::text("Questions now go through this Mac.", Type::Callout).color(kInk));
  kit::space(10);
  settings::rows::group_box([&](Group& g) {
    if (emptied) {
      g.row([&] { kit::label(kit::text("Removed from Tovrel relay", Type::Body).color(kInk)); });
    }
    g.line("This Mac", std::nullopt, [] { route_line(Via::YourMac); });
  });
  // One line for each watch that must pair again; an empty list adds nothing, not even the
  // spacing.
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
