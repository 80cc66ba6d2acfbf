/*
 * Turns column weights and typed cells into painted table rows. paint_table_row takes the row's
 * space as one widget, gives a clickable row its accessible label through cell_words, then gets
 * the column spans from column_edges and paints each cell inside a clip of its span. The spans
 * depend just on the weights and the row's own left and right, so nothing is kept between rows.
 * The header goes through the same painter with caption cells, and table_group draws the card
 * around the rows its callback emits.
 */
#include "desktop/ui/kit/tables.hpp"

#include <algorithm>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/icons.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

// Horizontal space between neighbouring columns. column_edges takes n - 1 of these out of the
// width before sharing the rest.
constexpr float gap = 10;

// Ink for a status cell's words. Tones other than Good and Warn keep the plain text colour, so
// there the dot alone shows the tone.
ImU32 status_text(Tone t) {
  if (t == Tone::Good) return rgb(0x1D8036);
  if (t == Tone::Warn) return rgb(0xA65200);
  return colour::text;
}

// Paints `str` on a rounded fill starting at `left` and centred on `cy`, with 6 of padding at each
// side and 1 above and below. Returns the full width.
float paint_pill(ImDrawList* dl, std::string_view str, float left, float cy, ImU32 fill, ImU32 ink) {
  const Galley g = galley(text(str, Type::Caption).weighted(560));
  const ImRect r(left, cy - g.height() / 2 - 1, left + g.width() + 12, cy - g.height() / 2 - 1 + g.height() + 2);
  dl->AddRectFilled(r.Min, r.Max, ImGui::GetColorU32(fill), 5);
  g.paint(dl, ImVec2(r.GetCenter().x - g.width() / 2, r.GetCenter().y - g.height() / 2), ink);
  return r.GetWidth();
}

// Must use the same text style and the same 12 of padding as paint_pill, because paint_cell
// reserves room with this before it paints the pill.
float pill_width(std::string_view str) { return galley(text(str, Type::Caption).weighted(560)).width() + 12; }

// `x` and `r` are the column's edges and `cy` the row's middle. The minimum widths of 10 below can
// reach past a very narrow column; the caller's clip cuts that off.
void paint_cell(ImDrawList* dl, const Cell& cell, const TableColumn& col, float x, float r, float cy) {
  const float w = r - x;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, CellText>) {
          const Galley g = galley_cut(c.text, std::max(w, 0.0f));
          g.paint(dl, ImVec2(col.right_aligned ? r - g.width() : x, cy - g.height() / 2), colour::text);
        } else if constexpr (std::is_same_v<T, CellAgent>) {
          dl->AddCircleFilled(ImVec2(x + 11, cy), 11, ImGui::GetColorU32(agent_color(c.agent)));
          const Galley i = galley(text(initial_of(c.agent), Type::Body).sized(10.5f).weighted(600));
          i.paint(dl, ImVec2(x + 11 - i.width() / 2, cy - i.height() / 2), colour::white);
          if (c.remote) {
            // 22 * 0.54 gives 11.88, so the inset is 5.94 - 2.376 = 3.564, which puts the badge's
            // centre near the lower right of the 22-wide disc.
            const float d = std::max(22 * 0.54f, 11.0f);
            const float inset = d / 2 - 0.2f * d;
            paint_cloud_badge(dl, ImVec2(x + 22 - inset, cy + 11 - inset), d);
          }
          // The disc takes 22, followed by a space of 9.
          const float tx = x + 31;
          const float tw = std::max(r - tx, 10.0f);
          const Galley t = galley_cut(text(c.title, Type::Body), tw);
          t.paint(dl, ImVec2(tx, cy - t.height() / 2), colour::text);
          // The title has priority: the pill is painted when it fits whole beside it. With 150 of
          // room and a pill of 50, a title of 90 needs 146 and gets the pill, one of 100 needs 156
          // and does not. The row's label says "Remote" in both cases.
          if (c.remote && t.width() + pill_width("Remote") + 6 <= tw) {
            paint_pill(dl, "Remote", tx + t.width() + 6, cy, premul(0x00, 0x0C, 0x1A, 0x1A), rgb(0x0066D6));
          }
        } else if constexpr (std::is_same_v<T, CellProduction>) {
          // Here the pill has priority: its width and a space of 6 are taken off first, and the
          // text is cut to what remains.
          const Galley g = galley_cut(c.text, std::max(w - pill_width("Production") - 6, 10.0f));
          g.paint(dl, ImVec2(x, cy - g.height() / 2), colour::text);
          paint_pill(dl, "Production", x + g.width() + 6, cy, premul(0x16, 0x05, 0x04, 0x1A), rgb(0xC42B22));
        } else if constexpr (std::is_same_v<T, CellStatus>) {
          dl->AddCircleFilled(ImVec2(x + 3.5f, cy), 3.5f, ImGui::GetColorU32(tone_colours(c.tone).mark));
          const Galley g = galley_cut(text(c.text, Type::Body), std::max(w - 13, 10.0f));
          g.paint(dl, ImVec2(x + 13, cy - g.height() / 2), status_text(c.tone));
        } else {
          // Keeps 20 free at the right: 12 for the chevron and 8 between it and the text.
          const Galley g = galley_cut(c.text, std::max(w - 20, 10.0f));
          g.paint(dl, ImVec2(x, cy - g.height() / 2), colour::text);
          paint_icon(dl, ImRect(r - 12, cy - 6, r, cy + 6), c.expanded ? Icon::ChevronDown : Icon::ChevronRight,
                     ImGui::GetColorU32(colour::hint));
        }
      },
      cell);
}

}  // namespace

std::string cell_words(const Cell& cell) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        // The badge and pill are just painted, so the word is added here for assistive tools.
        if constexpr (std::is_same_v<T, CellAgent>) return c.remote ? c.title + ", Remote" : c.title;
        else if constexpr (std::is_same_v<T, CellStatus>) return c.text;
        else return c.text.str;
      },
      cell);
}

// Weights 1 and 3 over a row from 0 to 234: the content runs from 12 to 222, less one gap leaves
// 200, giving (12, 62) and (72, 222). A row too narrow for its gaps gets zero-width columns.
std::vector<std::pair<float, float>> column_edges(const std::vector<TableColumn>& columns, float left, float right) {
  std::vector<std::pair<float, float>> out;
  const std::size_t n = columns.size();
  if (n == 0) return out;
  const float content_left = left + 12, content_right = right - 12;
  const float space = std::max(content_right - content_left - gap * static_cast<float>(n - 1), 0.0f);
  float sum = 0;
  for (const auto& c : columns) sum += c.weight;
  // Keeps the division below defined when the weights add up to zero.
  sum = std::max(sum, 0.01f);
  float x = content_left;
  for (const auto& c : columns) {
    const float w = space * c.weight / sum;
    out.emplace_back(x, x + w);
    x += w + gap;
  }
  return out;
}

Response paint_table_row(const std::vector<TableColumn>& columns, const std::vector<Cell>& cells, Sense sense, bool first,
                         float height, bool selected) {
  Response r = allocate(ImVec2(available_width(), height), sense);
  if (sense == Sense::Click) {
    std::string label;
    for (const auto& c : cells) {
      const std::string w = cell_words(c);
      if (w.empty()) continue;
      if (!label.empty()) label += ", ";
      label += w;
    }
    // Done before the visibility test below, so that a row scrolled out of view still has its
    // label and is scrolled to when it gains focus.
    AccessNode& n = describe(r, Role::SelectableItem, std::move(label));
    n.selected = selected;
    if (r.gained_focus) scroll_to(r.rect);
  }
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (!first) {
    // Dividing by the framebuffer scale makes the line one physical pixel thick: 0.5 units at
    // scale 2.
    dl->AddLine(ImVec2(r.rect.Min.x + 12, r.rect.Min.y), ImVec2(r.rect.Max.x, r.rect.Min.y), ImGui::GetColorU32(rgb(0xE8E8EC)),
                1.0f / std::max(ImGui::GetIO().DisplayFramebufferScale.y, 1.0f));
  }
  const ImRect bg(r.rect.Min.x + 4, r.rect.Min.y + 1, r.rect.Max.x - 4, r.rect.Max.y - 1);
  if (selected) dl->AddRectFilled(bg.Min, bg.Max, ImGui::GetColorU32(rgb(0xE8F2FF)), 6);
  else if (sense == Sense::Click && r.hovered) dl->AddRectFilled(bg.Min, bg.Max, ImGui::GetColorU32(rgb(0xF6F6F8)), 6);
  if (r.has_focus) focus_ring_inside(bg, 6);
  const auto edges = column_edges(columns, r.rect.Min.x, r.rect.Max.x);
  const float cy = r.rect.GetCenter().y;
  // `edges` has one entry per column, so surplus cells are left unpainted and missing ones leave
  // their columns blank.
  const std::size_t n = std::min(cells.size(), columns.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto [x, right] = edges[i];
    dl->PushClipRect(ImVec2(x, r.rect.Min.y), ImVec2(right, r.rect.Max.y), true);
    paint_cell(dl, cells[i], columns[i], x, right, cy);
    dl->PopClipRect();
  }
  return r;
}

// Hover sense keeps the header out of the label and highlight steps of paint_table_row, and
// passing `first` leaves out the separator line.
void table_header(const std::vector<TableColumn>& columns, const std::vector<std::string_view>& titles) {
  std::vector<Cell> cells;
  for (auto t : titles) cells.emplace_back(CellText{text(t, Type::Caption).weighted(560).color(colour::secondary)});
  (void)paint_table_row(columns, cells, Sense::Hover, true, 28, false);
}

void table_group(const std::function<void()>& content) {
  FrameLook look;
  look.fill = colour::white;
  look.stroke = rgb(0xE4E4E9);
  look.stroke_width = 1;
  look.radius = 10;
  look.top = look.bottom = 1;
  frame(look, [&] {
    // Zero vertical spacing makes the rows touch, so each separator lies right on the boundary
    // between two rows. It is set inside the frame and undone there, so it affects the rows alone.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    content();
    ImGui::PopStyleVar();
  });
  space(4);
}

}  // namespace tovrel::desktop::ui::kit
