/*
 * Turns untrusted text into one short line for an owner dialog by repairing its UTF-8, dropping
 * hidden characters, trimming it and cutting it by characters.
 */
#include "browser/page_text.hpp"

#include "common/text.hpp"

namespace tovrel::desktop::owner_check {
namespace {

constexpr bool removed(char32_t c) {
  return text::is_control(c) || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::string page_text(std::string_view input) {
  const std::string valid = text::to_valid_utf8(input);
  std::string kept;
  kept.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto d = text::decode_utf8(valid, pos);
    if (!removed(d.code_point)) kept.append(valid, pos, d.length);
    pos += d.length;
  }
  // Trimming comes after the removal, so white space that stood behind an invisible character goes
  // too.
  const std::string_view trimmed = text::trim_white_space(kept);
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    // Reached only while text remains: exactly 64 characters return whole, 65 are cut.
    if (chars == kPageTextChars) return std::string(trimmed.substr(0, pos)) + "…";
    pos += text::decode_utf8(trimmed, pos).length;
    ++chars;
  }
  return std::string(trimmed);
}

}  // namespace tovrel::desktop::owner_check
