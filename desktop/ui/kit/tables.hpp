// Tables: a white card holding a header row and body rows whose proportional columns all
// divide the row's width by the same rule, so that they line up without a shared layout
// pass. Each row is one widget; its cells are painted, each clipped to its column.
// GUI thread only.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

struct TableColumn {
  float weight = 1;
  bool right_aligned = false;
};

struct CellText {
  Styled text;
};
struct CellAgent {
  std::string agent;
  std::string title;
  bool remote = false;
};
struct CellProduction {
  Styled text;
};
struct CellStatus {
  std::string text;
  Tone tone = Tone::Neutral;
};
struct CellExpander {
  Styled text;
  bool expanded = false;
};
using Cell = std::variant<CellText, CellAgent, CellProduction, CellStatus, CellExpander>;

// The words a cell gives to its row's accessible label.
std::string cell_words(const Cell& cell);
// The columns' left and right edges for a row from `left` to `right`.
std::vector<std::pair<float, float>> column_edges(const std::vector<TableColumn>& columns, float left, float right);

Response paint_table_row(const std::vector<TableColumn>& columns, const std::vector<Cell>& cells, Sense sense, bool first,
                         float height, bool selected);
void table_header(const std::vector<TableColumn>& columns, const std::vector<std::string_view>& titles);
void table_group(const std::function<void()>& content);

}  // namespace tovrel::desktop::ui::kit
