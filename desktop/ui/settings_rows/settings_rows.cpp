/*
 * Lays out settings cards in immediate mode: section and group draw a heading and a card, then
 * hand the card body a Group whose methods add rows. Most row kinds go through Group::row, which
 * draws the dividing line and the padding, and the one-line kinds then use one_line_widget.
 * Callbacks run while the row is being drawn, so results such as clicks and toggles come back in
 * the same frame. The row count inside Group is the only state, and it lasts as long as one card.
 */
#include "desktop/ui/settings_rows/settings_rows.hpp"

#include <algorithm>
#include <cmath>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"

namespace tovrel::desktop::ui::settings::rows {
namespace {

using namespace kit;

constexpr float row_height = 24;

}  // namespace

void group_label(std::string_view heading) {
  space(18);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(p.x + 2, p.y));
  label(text(heading, Type::Callout).weighted(600).color(colour::secondary));
  space(6);
}

// Each card gets a new Group, so its row count starts at 0 and its first row has no line above it.
void group_box(const std::function<void(Group&)>& body) {
  shadow_card(premul(0, 0, 0, 0x0A), [&] {
    Group g;
    body(g);
  });
}

void group(std::optional<std::string_view> heading, const std::function<void(Group&)>& body) {
  // Without a heading the same 18 units of space are added that group_label starts with, so cards
  // keep their distance.
  if (heading) group_label(*heading);
  else space(18);
  group_box(body);
}

void section(std::optional<std::string_view> heading, std::optional<std::string_view> note,
             const std::function<void(Group&)>& body) {
  group(heading, body);
  if (note) footnote_colored(*note, colour::secondary);
}

void footnote(std::string_view str) { footnote_colored(str, colour::secondary); }

void footnote_colored(std::string_view str, ImU32 c) {
  space(6);
  padded(4, 4, 0, 0, 6, [&] { paragraph(str, Type::Callout, c); }, row_height);
}

void one_line_widget(const Styled& label_text, const Styled& detail, const std::function<void()>& widget) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float avail = available_width();
  const float w = galley(label_text).width();
  // The label gets its natural width but at most 60% of the line, which leaves room for the
  // widget. With 400 available, a label of 300 is cut to 240 and one of 100 keeps 100.
  const float c = std::max(std::min(w, 0.6f * avail), 0.0f);
  // The right side is laid out first, starting 10 past the label. The widget takes its place at
  // the edge, and the detail is cut to whatever is left.
  begin_line(row_height, true, 8, p.x + c + 2 + 8, p.x + avail);
  if (widget) widget();
  if (!detail.str.empty()) label_cut(detail, std::max(line_available(), 0.0f));
  end_line();
  // Back to the start of the same line for the label; without this it would land below the widget.
  ImGui::SetCursorScreenPos(p);
  begin_line(row_height, false, 8, p.x, p.x + c);
  label_cut(label_text, c);
  end_line();
}

// Puts the buttons beside the text if there is room and on a line below it if not. With no buttons
// it draws only the text and returns nothing.
std::optional<std::size_t> text_buttons(const Styled& str, const std::vector<std::pair<std::string_view, ButtonRole>>& buttons) {
  if (buttons.empty()) {
    label_wrapped(str);
    return std::nullopt;
  }
  float needed = 0;
  for (const auto& [l, role] : buttons) needed += button_width(l, role) + 8;
  const float avail = available_width();
  std::optional<std::size_t> clicked;
  auto draw_buttons = [&](float line_w) {
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      if (small_button_fit(buttons[i].first, buttons[i].second, line_w).clicked) clicked = i;
    }
  };
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Side by side needs 200 units for the text on top of the buttons. Two buttons of 90 need 2 *
  // (90 + 8) = 196, so the switch comes at a width of 396.
  if (avail >= needed + 200) {
    begin_line(row_height, true, 8, p.x, p.x + avail);
    draw_buttons(avail);
    // The width still free after the buttons marks where the text must stop. It has to be read
    // before end_line closes the line.
    const float left_edge = p.x + line_available();
    end_line();
    ImGui::SetCursorScreenPos(p);
    ImGui::BeginGroup();
    // The text wraps 8 short of the buttons, and the floor of 1 keeps the width positive.
    with_width(std::max(left_edge - p.x - 8, 1.0f), [&] { label_wrapped(str); });
    ImGui::EndGroup();
    return clicked;
  }
  label_wrapped(str);
  const ImVec2 q = ImGui::GetCursorScreenPos();
  begin_line(row_height, true, 8, q.x, q.x + avail);
  draw_buttons(avail);
  end_line();
  return clicked;
}

// Counts a row and draws a line above it, except for the first. Three rows give two lines and a
// count of 3. Call it once per row, before the content.
void Group::separator() {
  if (rows_ == 0) {
    rows_ = 1;
    return;
  }
  inset_hairline(rgb(0xEBEBED));
  ++rows_;
}

void Group::row(const std::function<void()>& content) {
  separator();
  padded(12, 12, 7, 7, 3, content, row_height);
}

void Group::line(std::string_view label_text, std::optional<Styled> detail, const std::function<void()>& widget) {
  row([&] { one_line_widget(text(label_text, Type::Body).color(colour::text), detail.value_or(Styled{}), widget); });
}

void Group::line_note(std::string_view label_text, std::optional<Styled> detail, std::optional<Styled> note,
                      const std::function<void()>& widget) {
  row([&] {
    one_line_widget(text(label_text, Type::Body).color(colour::text), detail.value_or(Styled{}), widget);
    if (note) label_wrapped(*note);
  });
}

void Group::labeled(std::string_view label_text, const Styled& value) { line(label_text, value, nullptr); }

// Passes on the response of the switch itself, not of the row. The local is captured by reference,
// which works because the row runs its callback before it returns.
Response Group::toggle(std::string_view label_text, bool& on) {
  Response out;
  line(label_text, std::nullopt, [&] { out = kit::toggle(on, label_text); });
  return out;
}

// Draws the label first and measures it, then gives the input the rest of the width from 8 past
// the label. The group lets an input of several items count as one block.
Response Group::field(std::string_view label_text, const std::function<Response()>& input) {
  Response out;
  row([&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float avail = available_width();
    begin_line(row_height, false, 8, p.x, p.x + avail);
    const Response l = label(text(label_text, Type::Body).color(colour::text));
    end_line();
    const float x = l.rect.Max.x + 8;
    ImGui::SetCursorScreenPos(ImVec2(x, p.y));
    ImGui::BeginGroup();
    with_width(std::max(p.x + avail - x, 1.0f), [&] { out = input(); });
    ImGui::EndGroup();
    // An input without an accessible name takes the row label as its name. One that has its own
    // name keeps it, and the row label becomes its description.
    if (AccessNode* n = access_node(out.id); n && n->label.empty()) n->label = std::string(label_text);
    else if (n) n->description = std::string(label_text);
  });
  return out;
}

void Group::note_row(std::string_view str) {
  row([&] { paragraph(str, Type::Callout, colour::secondary); });
}

void Group::tone_row(std::string_view str, Tone tone) {
  row([&] { paragraph(str, Type::Callout, tone_colours(tone).text); });
}

void Group::tone_icon_row(std::string_view str, Tone tone) {
  row([&] { tone_note_icon(str, tone, Type::Callout); });
}

// Calls separator itself instead of going through row, because the clickable area brings its own
// padding. The 7 above and below matches row, so both kinds have the same spacing.
Response Group::clickable_row(std::string_view access_label, const std::function<void()>& content) {
  separator();
  ClickableLook look;
  look.top = look.bottom = 7;
  look.hover = rgb(0xF6F6F8);
  look.press = rgb(0xDEDEE3);
  return clickable_area(access_label, look, [&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    begin_line(row_height, false, 8, p.x, p.x + available_width());
    content();
    end_line();
  });
}

Response Group::link(std::string_view label_text) {
  return clickable_row(label_text, [&] { label(text(label_text, Type::Body).color(colour::link)); });
}

}  // namespace tovrel::desktop::ui::settings::rows
