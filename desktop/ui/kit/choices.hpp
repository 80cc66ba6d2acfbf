// Choice controls: `begin_menu` (a drop-down button with the kit's chevron mark and a list
// of at most 320 pt that the caller fills), `picker` (a drop-down over typed choices that
// hands keyboard focus back to its button when the list closes) and `segmented` (equal
// segments painted by the kit, answering clicks and the left and right arrows).
// GUI thread only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

// Draws the button; while its list is open returns true, and the caller draws `menu_item`s
// and then calls `end_menu`.
bool begin_menu(WidgetId salt, std::string_view face, float width, Response* button = nullptr);
void end_menu();
// A row of an open menu; a click closes the menu.
Response menu_item(std::string_view label, bool selected);

// Index-based cores of the typed controls.
std::pair<Response, std::optional<std::size_t>> picker_at(WidgetId salt, std::optional<std::size_t> current,
                                                          const std::vector<std::string_view>& labels,
                                                          std::string_view face, float width);
std::pair<Response, std::optional<std::size_t>> segmented_at(WidgetId salt, std::optional<std::size_t> current,
                                                             const std::vector<std::string_view>& labels);

template <class T, class Label>
std::vector<std::string_view> choice_labels(std::span<const std::pair<T, Label>> choices) {
  std::vector<std::string_view> out;
  for (const auto& c : choices) out.emplace_back(c.second);
  return out;
}

template <class T, class Label>
std::optional<std::size_t> choice_index(const T& current, std::span<const std::pair<T, Label>> choices) {
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].first == current) return i;
  }
  return std::nullopt;
}

template <class T, class Label>
Response picker(WidgetId salt, T& current, std::span<const std::pair<T, Label>> choices, std::string_view face, float width) {
  auto [r, picked] = picker_at(salt, choice_index(current, choices), choice_labels(choices), face, width);
  if (picked) {
    r.changed = !(choices[*picked].first == current);
    current = choices[*picked].first;
  }
  return r;
}

template <class T, class Label>
Response segmented(WidgetId salt, T& current, std::span<const std::pair<T, Label>> choices) {
  auto [r, picked] = segmented_at(salt, choice_index(current, choices), choice_labels(choices));
  if (picked) current = choices[*picked].first;
  return r;
}

}  // namespace tovrel::desktop::ui::kit
