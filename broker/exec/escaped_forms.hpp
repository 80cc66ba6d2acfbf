// The escapes by which a program's output can echo one character of a secret: JSON's
// short escapes and HTML's named entities. Both the output masking of a run and the
// proxy's echo detection look for these same forms. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace tovrel::broker {

// JSON's two-character escape of the code point, where it has one.
constexpr std::optional<std::string_view> json_escape(char32_t cp) {
  switch (cp) {
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
    case '"': return "\\\"";
    case '/': return "\\/";
    case '\\': return "\\\\";
    default: return std::nullopt;
  }
}

// HTML's named entity of the code point, where it has one.
constexpr std::optional<std::string_view> html_named(char32_t cp) {
  switch (cp) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return std::nullopt;
  }
}

}  // namespace tovrel::broker
