/*
 * Turns untrimmed text and argument lists into forms fit for a terminal line. One function walks
 * bytes and spells out control characters, the other quotes words the way a POSIX shell reads them
 * back. Neither calls the other or keeps state.
 */
#include "relay/cli/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tovrel_relay::cli::commands {

std::string clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // With a signed char, bytes from 0x80 up would be negative and fall into the "< 0x20" case.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080–U+009F, the C1 controls, in UTF-8.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string shell_words(std::span<const std::string> words) {
  constexpr std::string_view kPlain = "-_./:=@%+,";
  std::string out;
  for (const auto& word : words) {
    // An empty first word is written as two quotes, so `out` is empty only before the first word.
    if (!out.empty()) out += ' ';
    const bool plain = !word.empty() && std::ranges::all_of(word, [&](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             kPlain.find(c) != std::string_view::npos;
    });
    if (plain) {
      out += word;
      continue;
    }
    out += '\'';
    // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
    // reopens: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
  }
  return out;
}

}  // namespace tovrel_relay::cli::commands
