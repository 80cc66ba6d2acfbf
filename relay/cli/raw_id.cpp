/*
 * Finds a member's value by scanning the text, without building a document. `raw_member` walks the
 * top-level members in order, using `string_end` to pass over names and `value_end` to pass over
 * values, so a name nested in a value or quoted in a string is not mistaken for a member. The scan
 * trusts the text to be valid JSON and checks only what it needs to stay within bounds.
 */
#include "relay/cli/raw_id.hpp"

#include <cstddef>

#include "common/json.hpp"

namespace tovrel_relay::cli::raw_id {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// From an opening quote to just past its closing one.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  // Not `at`, which a backslash as the last byte can carry one past the end.
  return text.size();
}

// From the first byte of a value to just past its last one.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return string_end(text, at);
  if (text[at] == '{' || text[at] == '[') {
    // Braces and brackets share one count, which is enough because valid JSON nests them properly.
    // In [3,"]"] the count rises to 1, the quoted bracket is passed over as a string, and the last
    // one brings it to 0.
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = string_end(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return at;
  }
  while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
  return at;
}

// A name written with escapes ("\u0069d") is the name it reads as.
bool names(std::string_view key, std::string_view name) {
  // Drops the two quotes; the caller makes sure there are at least two bytes, or the length would
  // wrap round.
  const std::string_view inner = key.substr(1, key.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == name;
  // The key with its quotes is a JSON text of its own. The last argument turns exceptions off, so
  // a bad escape gives a value that is no string and the names differ.
  const auto decoded = tovrel::json::Json::parse(key, nullptr, false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == name;
}

}  // namespace

// The result is a view into `object_text` and lasts only as long as that text does.
std::optional<std::string_view> raw_member(std::string_view object_text, std::string_view name) {
  std::size_t at = skip_space(object_text, 0);
  if (at >= object_text.size() || object_text[at] != '{') return std::nullopt;
  at = skip_space(object_text, at + 1);
  while (at < object_text.size() && object_text[at] == '"') {
    const std::size_t key_end = string_end(object_text, at);
    const std::string_view key = object_text.substr(at, key_end - at);
    at = skip_space(object_text, key_end);
    if (at >= object_text.size() || object_text[at] != ':') return std::nullopt;
    at = skip_space(object_text, at + 1);
    const std::size_t end = value_end(object_text, at);
    // The value's end is found before the name is compared, as both outcomes need it: to cut the
    // value out or to step past it.
    if (key.size() >= 2 && names(key, name)) return object_text.substr(at, end - at);
    at = skip_space(object_text, end);
    if (at >= object_text.size() || object_text[at] != ',') break;
    at = skip_space(object_text, at + 1);
  }
  return std::nullopt;
}

}  // namespace tovrel_relay::cli::raw_id
