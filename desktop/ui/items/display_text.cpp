/*
 * Repairs the encoding first, then drops unwanted characters, trims, and cuts last, so that
 * dropped characters and outer spaces do not use up the length limit.
 */
#include "desktop/ui/items/display_text.hpp"

#include "common/text.hpp"

namespace tovrel::desktop::ui::items {
namespace {

constexpr std::size_t kMaxChars = 64;

bool dropped(char32_t c) {
  return text::is_control(c) || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string display_text(std::string_view input) {
  const std::string valid = text::to_valid_utf8(input);
  std::string kept;
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto d = text::decode_utf8(valid, pos);
    if (!dropped(d.code_point)) kept.append(valid, pos, d.length);
    pos += d.length;
  }
  const std::string_view trimmed = text::trim_white_space(kept);
  std::size_t chars = 0, end = 0;
  // Counts code points, not bytes, so the cut never splits one. 64 stay whole; 65 become 64 and
  // the ellipsis.
  while (end < trimmed.size() && chars < kMaxChars) {
    end += text::decode_utf8(trimmed, end).length;
    ++chars;
  }
  std::string out(trimmed.substr(0, end));
  if (end < trimmed.size()) out += "\u2026";
  return out;
}

}  // namespace tovrel::desktop::ui::items
