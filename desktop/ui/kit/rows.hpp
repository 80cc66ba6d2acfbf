// Painted navigation and list rows: `list_row` (48 pt, the credential and settings lists),
// `rail_row` (34 pt, the narrow rail), `sidebar_row` (28 pt), `sidebar_section` (a 30-pt
// heading with an optional add button) and `sidebar_name` (their accessible names). Each
// registers one clickable, focusable widget and paints everything itself. GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

struct ListEntry {
  Tile tile;
  std::string title;
  std::string subtitle;                 // empty: none
  std::optional<std::string> trailing;  // absent or empty: none
  bool dot = false;
  bool selected = false;
};

struct SidebarEntry {
  std::optional<std::uint64_t> count;
  Lead lead = Icon::Key;
  std::optional<Badge> badge;
  std::string name;
  unsigned depth = 0;
  bool selected = false;
  std::optional<bool> expanded;  // absent: no disclosure triangle
};

enum class SidebarAction : std::uint8_t { None, Activated, Toggled };

Response list_row(const ListEntry& entry);
Response rail_row(const Lead& lead, std::string_view name, bool selected, std::optional<Badge> badge);
std::pair<Response, SidebarAction> sidebar_row(const SidebarEntry& entry);
std::optional<Response> sidebar_section(std::string_view title, std::optional<std::string_view> add_hint);
std::string sidebar_name(std::string_view name, std::optional<std::uint64_t> count, std::optional<Badge> badge);

}  // namespace tovrel::desktop::ui::kit
