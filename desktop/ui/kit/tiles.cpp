/*
 * Draws the summary pieces of a page afresh in each frame and keeps no state between frames; a
 * click is reported by the call that drew the button. Text is usually measured as a galley first,
 * since its width decides where the cursor or the pen goes, and then drawn through the kit's
 * widgets or straight into the window's draw list. Pushed style values are popped and opened lines
 * are ended within the same function, and a new early return must keep it so, or later widgets
 * inherit the spacing or the line.
 */
#include "desktop/ui/kit/tiles.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

// The look shared by the tiles. The insets come in the order left, right, top, bottom.
FrameLook card(float l, float r, float t, float b) {
  FrameLook look;
  look.fill = colour::white;
  look.stroke = rgb(0xE4E4E9);
  look.stroke_width = 1;
  look.radius = 10;
  look.left = l;
  look.right = r;
  look.top = t;
  look.bottom = b;
  return look;
}

// A label centred in the available width.
Response centred(const Styled& s) {
  const Galley g = galley(s);
  const float w = available_width();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // With 300 available and a text of 100 the label starts 100 further right. A text wider than the
  // space starts at the left edge instead of being pushed out of it.
  ImGui::SetCursorScreenPos(ImVec2(p.x + std::max((w - g.width()) / 2, 0.0f), p.y));
  return label(s);
}

// Centres the wrapped text as one block: the text is measured as it would wrap within the allowed
// width, and the cursor moves by half of what is left over. With 600 available, a limit of 380 and
// a measured width of 300, the block starts 150 in.
void centred_wrapped(const Styled& s, float max_width) {
  const float w = available_width();
  const float inner = std::min(w, max_width);
  const Galley g = galley(s);
  const ImVec2 size = g.font->CalcTextSizeA(s.size, FLT_MAX, inner, s.str.data(), s.str.data() + s.str.size());
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(p.x + std::max((w - size.x) / 2, 0.0f), p.y));
  ImGui::BeginGroup();
  // The extra pixel is slack, so that rounding does not break a line that just fits; the limit
  // still holds.
  with_width(std::min(size.x + 1, inner), [&] { label_wrapped(s); });
  ImGui::EndGroup();
}

}  // namespace

void stat_tile(std::string_view label_text, std::string_view value, std::string_view note, float width) {
  frame(card(14, 14, 12, 12), [&] {
    // Pushed and popped inside the callback, so the tighter spacing applies to the tile's content
    // only.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
    label_wrapped(text(label_text, Type::Callout).color(colour::secondary));
    label_wrapped(text(value, Type::LargeTitle).color(colour::text));
    label_cut(text(note, Type::Caption).color(colour::secondary), available_width());
    ImGui::PopStyleVar();
  }, width);
}

Response figure_tile(std::string_view caption, std::string_view figure, std::optional<std::string_view> unit, float width) {
  const ImRect rect = frame(card(14, 14, 11, 12), [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 1));
    label_cut(text(caption, Type::Callout).color(colour::secondary), available_width());
    const ImVec2 p = ImGui::GetCursorScreenPos();
    begin_line(30, false, 4, p.x, p.x + available_width());
    label(text(figure, Type::Title).sized(22).weighted(600).color(colour::text));
    if (unit) label(text(*unit, Type::Body).weighted(560).color(colour::secondary));
    end_line();
    ImGui::PopStyleVar();
  }, width);
  // One hover response laid over the whole finished tile gives it a single accessible name:
  // caption "Runs", figure "12" and unit "today" read as "Runs, 12, today". Having only
  // Sense::Hover, it never joins the focus chain.
  Response r = interact(rect, auto_id(), Sense::Hover);
  std::string name = fmt::format("{}, {}", caption, figure);
  if (unit) name += fmt::format(", {}", *unit);
  describe(r, Role::Label, std::move(name));
  return r;
}

int empty_block(std::string_view title, std::optional<std::string_view> body, std::optional<std::string_view> first,
                std::optional<std::string_view> second) {
  int result = 0;
  frame(card(16, 16, 22, 22), [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 3));
    centred(text(title, Type::Heading).color(colour::text));
    if (body) centred_wrapped(text(*body, Type::Callout).color(colour::secondary), available_width());
    ImGui::PopStyleVar();
    if (first || second) {
      space(9);
      // The buttons' start must be known before they are drawn, so their widths are estimated as
      // text width plus 32 each.
      float estimate = 0;
      for (const auto& l : {first, second}) {
        if (l) estimate += galley(text(*l, Type::Body)).width() + 32;
      }
      // Half of the spare width, rounded to 1/32 of a pixel: 49.85 becomes 1595 / 32 = 49.84375.
      // Buttons wider than the space start at the left edge.
      const float lead = std::round(std::max((available_width() - estimate) / 2, 0.0f) * 32) / 32;
      const ImVec2 p = ImGui::GetCursorScreenPos();
      begin_line(28, false, 8, p.x + lead, p.x + available_width());
      if (first && button_named(std::nullopt, *first, std::nullopt, ButtonRole::Primary, 0, ButtonSize::Regular).clicked) result = 1;
      // Separate tests, not an else: both buttons must be drawn in every frame, whatever the first
      // one reports.
      if (second && button_named(std::nullopt, *second, std::nullopt, ButtonRole::Link, 0, ButtonSize::Regular).clicked) result = 2;
      end_line();
    }
  });
  space(16);
  return result;
}

bool empty_state(Icon icon, std::string_view title, std::string_view body, std::optional<std::string_view> button) {
  bool clicked = false;
  space(48);
  // Measured before the cursor is moved, and used again to centre the button further down.
  const float w = available_width();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(p.x + (w - 34) / 2, p.y));
  const Response sq = allocate(ImVec2(34, 34), Sense::Hover);
  // Only the painting depends on visibility; the space is allocated either way, so the layout
  // stays the same while scrolling.
  if (sq.visible) paint_icon(ImGui::GetWindowDrawList(), sq.rect, icon, ImGui::GetColorU32(colour::hint));
  space(10);
  describe(centred(text(title, Type::Heading).color(colour::text)), Role::Label, title);
  space(2);
  centred_wrapped(text(body, Type::Callout).color(colour::secondary), 380);
  if (button) {
    space(12);
    const float bw = galley(text(*button, Type::Body)).width() + 24;
    const ImVec2 b = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(b.x + std::max((w - bw) / 2, 0.0f), b.y));
    clicked = button_named(std::nullopt, *button, std::nullopt, ButtonRole::Primary, 0, ButtonSize::Regular).clicked;
  }
  space(48);
  return clicked;
}

// The run count is the sum of both parts: a bar "Mon" with 3 allowed and 2 asked reads "Mon: 5
// runs, 2 asked you".
std::string day_chart_description(const std::vector<ChartBar>& bars) {
  std::string out = "Runs per day";
  for (const auto& b : bars) out += fmt::format(". {}: {} runs, {} asked you", b.label, b.allowed + b.asked, b.asked);
  return out;
}

// Draws a legend and then one stacked bar per entry, allowed runs below and asked ones on top, all
// scaled to the largest total.
void day_chart(const std::vector<ChartBar>& bars) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = available_width();
  begin_line(12, false, 5, p.x, p.x + w);
  // These two colours are repeated where the bars are filled below and must stay equal to them.
  for (auto [swatch, words] : {std::pair{rgb(0x0A6CFF), "Allowed by bouncer"}, std::pair{rgb(0xE8890C), "Asked you"}}) {
    const Response s = allocate(ImVec2(10, 10), Sense::Hover);
    if (s.visible) ImGui::GetWindowDrawList()->AddRectFilled(s.rect.Min, s.rect.Max, ImGui::GetColorU32(swatch), 3);
    label(text(words, Type::Callout).color(colour::secondary));
    hspace(9);
  }
  end_line();
  space(6);
  Response area = allocate(ImVec2(w, 150), Sense::Hover);
  // Described before the early return, so a chart that is empty or scrolled out of view still has
  // its accessible text.
  describe(area, Role::Label, day_chart_description(bars));
  if (!area.visible || bars.empty()) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float L = area.rect.Min.x, R = area.rect.Max.x, T = area.rect.Min.y, B = area.rect.Max.y;
  // Starting at 1 keeps the division below defined when all counts are zero.
  std::uint64_t m = 1;
  for (const auto& b : bars) m = std::max(m, b.allowed + b.asked);
  const float y0 = B - 18;
  // Pixels per run. 18 are kept below the baseline for the day labels and 16 above the highest bar
  // for its total. With the area from 0 to 150 and a maximum of 4, the baseline is 132 and a run
  // is 116 / 4 = 29 high; 3 allowed and 1 asked fill 132 up to 45, then 45 up to 16.
  const float u = (y0 - (T + 16)) / static_cast<float>(m);
  const float slot = (R - L) / static_cast<float>(bars.size());
  const float bw = std::min(slot * 0.5f, 36.0f);
  dl->AddLine(ImVec2(L, y0), ImVec2(R, y0), ImGui::GetColorU32(rgb(0xE8E8EC)), 1.0f);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto& b = bars[i];
    const float x = L + slot * (static_cast<float>(i) + 0.5f);
    const std::uint64_t total = b.allowed + b.asked;
    if (b.allowed > 0) {
      dl->AddRectFilled(ImVec2(x - bw / 2, y0 - static_cast<float>(b.allowed) * u), ImVec2(x + bw / 2, y0),
                        ImGui::GetColorU32(rgb(0x0A6CFF)), 2);
    }
    if (b.asked > 0) {
      dl->AddRectFilled(ImVec2(x - bw / 2, y0 - static_cast<float>(total) * u),
                        ImVec2(x + bw / 2, y0 - static_cast<float>(b.allowed) * u), ImGui::GetColorU32(rgb(0xE8890C)), 2);
    }
    // The total is drawn for a day without runs too, as a 0 just above the baseline.
    const Galley t = galley(text(fmt::format("{}", total), Type::Caption).weighted(560));
    t.paint(dl, ImVec2(x - t.width() / 2, y0 - static_cast<float>(total) * u - 2 - t.height()), premul(0, 0, 0, 0xB8));
    const Galley l = galley(text(b.label, Type::Caption));
    l.paint(dl, ImVec2(x - l.width() / 2, y0 + 3), colour::secondary);
  }
}

void group_heading(std::string_view title, std::optional<std::uint64_t> count, std::optional<std::string_view> note) {
  space(14);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = available_width();
  begin_line(18, false, 6, p.x, p.x + w);
  hspace(2);
  label(text(title, Type::Callout).weighted(560).color(colour::secondary));
  if (count) label(text(fmt::format("{}", *count), Type::Callout).color(colour::secondary));
  // Where the title and count end. It has to be read before end_line, while line_available still
  // measures this line.
  const float used_to = p.x + w - line_available();
  end_line();
  if (note) {
    // Back to the start of the same row: the note is laid out from the right edge in the space
    // that the title left, and is cut to fit it.
    ImGui::SetCursorScreenPos(p);
    begin_line(18, true, 6, used_to, p.x + w);
    label_cut(text(*note, Type::Callout).color(colour::secondary), std::max(p.x + w - used_to, 0.0f));
    end_line();
  }
  space(4);
}

// Paints into a band chosen by the caller and neither moves the cursor nor adds an accessibility
// node.
void paint_group_header(const ImRect& band, std::string_view title, std::optional<std::uint64_t> count) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The channels equal the alpha, so in straight alpha this is white at 240.
  dl->AddRectFilled(band.Min, band.Max, ImGui::GetColorU32(premul(0xF0, 0xF0, 0xF0, 0xF0)));
  const Galley t = galley(text(title, Type::Caption).weighted(600));
  t.paint(dl, ImVec2(band.Min.x + 8, band.Max.y - 4 - t.height()), colour::secondary);
  if (count) {
    const Galley c = galley(text(fmt::format("{}", *count), Type::Caption));
    c.paint(dl, ImVec2(band.Max.x - 8 - c.width(), band.Max.y - 4 - c.height()), colour::secondary);
  }
}

void environment_header(std::string_view name, bool writable, std::optional<std::string_view> note) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  begin_line(20, false, 7, p.x, p.x + available_width());
  hspace(2);
  label(text(name, Type::Emphasis).color(colour::text));
  if (!writable) cap("Read-only", false);
  if (note && !note->empty()) label(text(*note, Type::Callout).color(colour::secondary));
  end_line();
  space(4);
}

Response vault_header(std::string_view name, std::string_view status, Tone status_tone, ImU32 colour_, float width) {
  Response r = allocate(ImVec2(width, 40), Sense::Click);
  describe(r, Role::ComboBox, fmt::format("Vault {}, {}", name, status));
  // Comes before the visibility check, so that focus arriving while the header is out of view
  // scrolls it in.
  if (r.gained_focus) scroll_to(r.rect);
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float L = r.rect.Min.x, R = r.rect.Max.x, cy = r.rect.GetCenter().y;
  const bool popup_open = ImGui::IsPopupOpen(r.id, ImGuiPopupFlags_None);
  if (popup_open || r.pressed) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(rgb(0xDEDEE4)), 8);
  else if (r.hovered) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(rgb(0xE8E8EC)), 8);
  if (r.has_focus) focus_ring_inside(r.rect, 8);
  dl->AddCircleFilled(ImVec2(L + 17, cy), 11, ImGui::GetColorU32(colour_));
  const Galley initial = galley(text(initial_of(name, "V"), Type::Caption).weighted(600));
  initial.paint(dl, ImVec2(L + 17 - initial.width() / 2, cy - initial.height() / 2), colour::white);
  const float x = L + 36;
  // Keeps 20 free on the right for the arrows: a width of 200 leaves 200 - 20 - 36 = 144 for the
  // name and status, which are cut to it.
  const float tw = std::max(R - 20 - x, 0.0f);
  const Galley n = galley_cut(text(name, Type::Body), tw);
  const Galley s = galley_cut(text(status, Type::Caption), tw);
  const float top = cy - (n.height() + s.height()) / 2;
  n.paint(dl, ImVec2(x, top), colour::text);
  s.paint(dl, ImVec2(x, top + n.height()), tone_colours(status_tone).text);
  const float mx = R - 10;
  const ImVec2 up[] = {{mx - 3.2f, cy - 1.6f}, {mx, cy - 4.2f}, {mx + 3.2f, cy - 1.6f}};
  const ImVec2 down[] = {{mx - 3.2f, cy + 1.6f}, {mx, cy + 4.2f}, {mx + 3.2f, cy + 1.6f}};
  dl->AddPolyline(up, 3, ImGui::GetColorU32(colour::secondary), 0, 1.3f);
  dl->AddPolyline(down, 3, ImGui::GetColorU32(colour::secondary), 0, 1.3f);
  return r;
}

}  // namespace tovrel::desktop::ui::kit
