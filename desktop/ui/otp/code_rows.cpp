/*
 * Draws the one-time code rows and turns a click into an action for the caller. code_rows reads
 * the time once, and for each hidden code line state_of looks up the seed in the session and
 * yields nothing, a computed code or a parse error; code_row then draws the buttons and, when
 * there is a seed, a second row with show_code or the error text. Clicks on the buttons only fill
 * CodeRows::action, which takes effect when answer is called with the item. While a code is drawn,
 * show_code schedules the next repaint.
 */
#include "desktop/ui/otp/code_rows.hpp"

#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "owner/flows/owner_request.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "owner/store_session/item_reading.hpp"

namespace tovrel::desktop::ui::otp {
namespace {

constexpr std::string_view kConfirm = "Confirm with the passphrase.";
constexpr float kBarMaxWidth = 220;

bool pill(std::string_view text, const std::string& access, const std::string& tooltip) {
  const kit::Response r = detail_rows::pill_button(text, access);
  if (r.hovered) kit::set_tooltip("%s", tooltip.c_str());
  return r.clicked;
}

bool is_code_line(const owner::owner_store::DetailLine& line) { return line.hidden && line.code; }

// A row is masked exactly when the session gives no seed for its field, so no separate visibility
// flag is kept here. A seed that does not parse gives the error instead of a code.
CodeState state_of(AppHost& app, std::uint64_t item, const std::string& field, std::uint64_t now) {
  const SecretText* seed = app.session().code_seed(item, field);
  if (!seed) return std::monostate{};
  auto totp = vault::otp::Totp::parse(seed->view());
  if (!totp) return totp.error();
  auto code = totp->code_at(now);
  totp->secret.clear();  // the parsed secret leaves memory at once
  return ShownCode{std::move(code.digits), code.seconds_left, totp->period};
}

}  // namespace

std::string clipboard_note() {
  return fmt::format("Tovrel clears a copied code from the clipboard after {} to {} seconds if it still holds the code.",
                     kClearAtLeast, kClearAtMost);
}

// The 30 seconds is literal text here and in show_button's tooltip, so both must be edited if that
// duration changes.
std::optional<std::string> CodeRows::note() const {
  if (!shown) return std::nullopt;
  return fmt::format("The code is visible for 30 seconds, or until you hide it or lock the vault. {}", clipboard_note());
}

// Hide takes effect at once because it reveals nothing; Show and Copy only hand a request to the
// owner check. The action names a field alone, so item must be the credential the rows were drawn
// for.
void CodeRows::answer(AppHost& app, std::uint64_t item) const {
  if (!action) return;
  switch (action->kind) {
    case CodeAction::Kind::Show: app.prepare_owner(owner_check::req::ShowCode{action->field, item}, true); break;
    case CodeAction::Kind::Hide:
      app.session().hide_code(item, action->field);
      app.set_ok("The code is hidden.");
      break;
    case CodeAction::Kind::Copy: app.prepare_owner(owner_check::req::CopyCode{action->field, item}, true); break;
  }
}

SecretText split_code(std::string_view digits) {
  // Adding 1 before halving rounds up: 7 digits give 4 and 3, 6 give 3 and 3. An empty code would
  // come out as a single space.
  const std::size_t first = (digits.size() + 1) / 2;
  SecretText out;
  out.append(digits.substr(0, first));
  out.append(" ");
  out.append(digits.substr(first));
  return out;
}

float bar_share(std::uint64_t seconds_left, std::uint64_t period) {
  // The floor of 1 keeps a zero period from dividing by zero.
  const double p = static_cast<double>(std::max<std::uint64_t>(period, 1));
  return static_cast<float>(std::min(1.0, static_cast<double>(seconds_left) / p));
}

std::chrono::nanoseconds repaint_delay(std::chrono::nanoseconds unix_now) {
  // At 1000.25 s the remainder is 0.25 s, so the delay is 0.75 + 0.04 = 0.79 s. The slack puts the
  // repaint past the second's edge; a frame drawn just before it would still show the old count.
  const auto into = unix_now % std::chrono::seconds(1);
  return std::chrono::seconds(1) - into + kRepaintSlack;
}

bool show_button(std::string_view label) {
  return pill("Show", fmt::format("Show the code of {}", label), fmt::format("{} The code is visible for 30 seconds.", kConfirm));
}

bool hide_button(std::string_view label) { return pill("Hide", fmt::format("Hide the code of {}", label), "Hide this code"); }

bool copy_button(std::string_view label) {
  return pill("Copy", fmt::format("Copy the code of {}", label),
              fmt::format("{} Clipboard clears after {} to {} seconds if unchanged.", kConfirm, kClearAtLeast, kClearAtMost));
}

void show_code(AppHost& app, const ShownCode& code) {
  const bool hurry = code.seconds_left < kHurry;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  kit::begin_line(32, false, 8, p.x, p.x + kit::available_width());
  // Painted straight from the wiped buffer: no plain copy of the code is made for it.
  const SecretText split = split_code(code.digits.view());
  ImFont* font = kit::font_for(400, true);
  const float size = 26;
  // The text is passed as a begin and end pair, so it needs no terminator; split must live until
  // AddText has run, since both pointers refer to its buffer.
  const char* begin = split.view().data();
  const char* end = begin + split.size();
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, begin, end);
  const kit::Response r = kit::allocate(extent, kit::Sense::Hover);
  if (r.visible) ImGui::GetWindowDrawList()->AddText(font, size, r.rect.Min, ImGui::GetColorU32(kit::colour::text), begin, end);
  kit::describe(r, kit::Role::Label,
                fmt::format("One-time code {}, {} seconds left", code.digits.view(), code.seconds_left));
  kit::label(kit::text(fmt::format("{} s", code.seconds_left), kit::Type::Callout)
                 .color(hurry ? kit::colour::warning : kit::colour::secondary));
  kit::end_line();
  const ImVec2 q = ImGui::GetCursorScreenPos();
  const float w = std::min(kit::available_width(), kBarMaxWidth);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(q, ImVec2(q.x + w, q.y + 3), ImGui::GetColorU32(kit::rgb(0xE8E8EC)), 2);
  // With 15 of 30 seconds left and the full 220 width, 110 is filled. At zero the coloured part is
  // skipped.
  const float filled = w * bar_share(code.seconds_left, code.period);
  if (filled > 0) {
    dl->AddRectFilled(q, ImVec2(q.x + filled, q.y + 3), ImGui::GetColorU32(hurry ? kit::rgb(0xFF9500) : kit::rgb(0x007AFF)), 2);
  }
  // Draw list calls do not move the cursor, so this reserves the bar's space in the layout.
  ImGui::Dummy(ImVec2(w, 3));
  // repaint_delay needs the fraction of the current second, hence the clock is read here in
  // nanoseconds.
  const auto unix_now = std::chrono::system_clock::now().time_since_epoch();
  app.repaint_after(repaint_delay(std::chrono::duration_cast<std::chrono::nanoseconds>(unix_now)));
}

std::optional<CodeAction> code_row(AppHost& app, detail_rows::Group& group, const owner::owner_store::DetailLine& line,
                                   const CodeState& state) {
  std::optional<CodeAction> action;
  const bool none = std::holds_alternative<std::monostate>(state);
  group.separator();
  group.line([&] {
    kit::label(kit::text(line.label, kit::Type::Body).color(kit::colour::text));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    kit::begin_line(24, true, 10, p.x, p.x + kit::line_available());
    if (none) {
      if (show_button(line.label)) action = CodeAction{CodeAction::Kind::Show, line.field};
      if (copy_button(line.label)) action = CodeAction{CodeAction::Kind::Copy, line.field};
      detail_rows::mask();
    } else {
      if (hide_button(line.label)) action = CodeAction{CodeAction::Kind::Hide, line.field};
      // With a parse error there is no code to copy, so only Hide is offered.
      if (std::holds_alternative<ShownCode>(state) && copy_button(line.label)) {
        action = CodeAction{CodeAction::Kind::Copy, line.field};
      }
    }
    kit::end_line();
  });
  if (!none) {
    group.row([&] {
      if (const auto* error = std::get_if<vault::otp::OtpError>(&state)) {
        kit::paragraph(vault::otp::error_text(*error), kit::Type::Caption, kit::colour::error);
      } else {
        show_code(app, std::get<ShownCode>(state));
      }
    });
  }
  return action;
}

CodeRows code_rows(AppHost& app, detail_rows::Group& group, const owner::owner_store::OwnerDetails& details) {
  CodeRows out;
  // One reading serves all rows, so their countdowns agree within a frame.
  const std::uint64_t now = app.unix_now();
  const auto item = static_cast<std::uint64_t>(details.id);
  for (const auto& line : details.details) {
    if (!is_code_line(line)) continue;
    const CodeState state = state_of(app, item, line.field, now);
    if (std::holds_alternative<ShownCode>(state)) out.shown = true;
    if (auto action = code_row(app, group, line, state)) out.action = std::move(action);
  }
  return out;
}

void exposed_content(const owner::owner_store::DetailLine& line) {
  kit::label(kit::text(line.label, kit::Type::Callout).color(kit::colour::secondary));
  detail_rows::mask();
  kit::paragraph("Tovrel hides this setup key. Edit the credential to store it as a one-time password.",
                 kit::Type::Caption, kit::colour::secondary);
}

}  // namespace tovrel::desktop::ui::otp
