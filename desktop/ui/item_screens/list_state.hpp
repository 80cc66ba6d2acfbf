// What the credentials list remembers between frames besides the search text, the
// multi-selection and the selected credential (kept where the whole window sees them):
// its filter, its scope switch, the Shift-range anchor, a one-time scroll request, the
// focused row and the cached duplicate sets.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "desktop/ui/duplicates/duplicate_sets.hpp"

namespace tovrel::desktop::ui::items {

enum class ListFilter : std::uint8_t { All, Conflicts, Archived, Duplicates };

struct ListState {
  ListFilter filter = ListFilter::All;
  bool whole_vault = false;  // with a folder chosen: list every credential instead
  std::optional<std::uint64_t> selection_anchor;
  std::optional<std::uint64_t> scroll_request;
  std::optional<std::uint64_t> list_focus;  // the toolkit id of the focused row
  bool search_focused = false;
  duplicates::ListCache duplicate_cache;
};

}  // namespace tovrel::desktop::ui::items
