/*
 * Strips one bracketed tag from the end of a trimmed name, and gives the whole trimmed name back
 * whenever the bracket cannot be read as a suffix.
 */
#include "desktop/ui/item_names.hpp"

#include "common/text.hpp"

namespace tovrel::desktop::ui::items {

std::string untagged_name(std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty() || trimmed.back() != ']') return std::string(trimmed);
  const std::string_view body = trimmed.substr(0, trimmed.size() - 1);
  // The last '[' opens the tag, so "a [b] [c]" gives "a [b]".
  const auto open = body.rfind('[');
  if (open == std::string_view::npos) return std::string(trimmed);
  if (body.substr(open + 1).find(']') != std::string_view::npos) return std::string(trimmed);
  const std::string_view before = text::trim_white_space(body.substr(0, open));
  if (before.empty()) return std::string(trimmed);
  return std::string(before);
}

}  // namespace tovrel::desktop::ui::items
