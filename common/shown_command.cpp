/*
 * Turns a command's words into one shell-quoted line and, when that line is longer than the limit,
 * a shortened form with a marker in the middle. Words are escaped first and quoted second, so the
 * limit and the cut work on the escaped, quoted bytes.
 */
#include "common/shown_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "common/hidden_chars.hpp"

namespace tovrel::text {
namespace {

bool plain_word(std::string_view w) {
  // An empty word is not plain, so it prints as '' and keeps its place as an argument.
  if (w.empty()) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
  });
}

}  // namespace

std::string shell_words(std::span<const std::string> words) {
  std::string out;
  for (const auto& raw : words) {
    const std::string w = text::escape_hidden(raw);
    if (!out.empty()) out += ' ';
    if (plain_word(w)) {
      out += w;
      continue;
    }
    out += '\'';
    for (char c : w) {
      // A quote inside single quotes closes them, adds an escaped quote and opens them again: it's
      // becomes 'it'\''s'.
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

ShownCommand shown_command(std::span<const std::string> words) {
  ShownCommand out;
  out.whole = shell_words(words);
  if (out.whole.size() <= kCommandShownBytes) {
    out.text = out.whole;
    return out;
  }
  // The shown form is UTF-8 (escape_hidden writes a bad byte as an escape): a cut moves to
  // the start of a character.
  const auto boundary = [&](std::size_t at) {
    while (at > 0 && (static_cast<unsigned char>(out.whole[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  const std::size_t head = boundary(kCommandShownBytes / 2);
  // A whole of 1000 bytes keeps 0 to 450 and 550 to 1000; moving back to a character start can
  // only lengthen the tail.
  const std::size_t tail = boundary(out.whole.size() - kCommandShownBytes / 2);
  const std::string_view left_out = std::string_view(out.whole).substr(head, tail - head);
  out.cut_characters = static_cast<std::size_t>(std::count_if(
      left_out.begin(), left_out.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  out.text = fmt::format("{}\n[\u2026 {} characters of the command are cut here; Show Whole Command shows them \u2026]\n{}",
                         std::string_view(out.whole).substr(0, head), out.cut_characters,
                         std::string_view(out.whole).substr(tail));
  return out;
}

}  // namespace tovrel::text
