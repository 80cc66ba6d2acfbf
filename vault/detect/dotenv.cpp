#include "vault/detect/dotenv.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovrel::vault::detect::dotenv {
namespace {

constexpr std::string_view kExport = "export ";

std::string_view trim_start(std::string_view s) {
  const std::string_view trimmed = tovrel::text::trim_white_space(s);
  if (trimmed.empty()) return {};
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

bool valid_key(std::string_view key) {
  if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The text split at "\n" with a "\r" before it dropped; a final "\n" starts no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Finds the closing quote in `content` from `from`, carrying the escape state of a
// double-quoted value across the lines appended to it.
std::size_t closing_quote(std::string_view content, std::size_t from, char quote, bool& escaped) {
  for (std::size_t i = from; i < content.size(); ++i) {
    if (quote == '"' && escaped) {
      escaped = false;
    } else if (quote == '"' && content[i] == '\\') {
      escaped = true;
    } else if (content[i] == quote) {
      return i;
    }
  }
  return std::string_view::npos;
}

SecretText unescape(std::string_view content) {
  SecretBytes out = SecretBytes::with_capacity(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c == '\\' && i + 1 < content.size()) {
      c = content[++i];
      if (c == 'n') c = '\n';
      else if (c == 'r') c = '\r';
      else if (c == 't') c = '\t';
    }
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return SecretText(std::move(out));
}

SecretText unquoted_value(std::string_view raw) {
  if (const std::size_t comment = raw.find(" #"); comment != std::string_view::npos) raw = raw.substr(0, comment);
  return SecretText(tovrel::text::trim_white_space(raw));
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> env_key(std::string_view line) {
  if (line.size() >= kExport.size() && line.starts_with(kExport)) line = trim_start(line.substr(kExport.size()));
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = tovrel::text::trim_white_space(line.substr(0, eq));
  if (!valid_key(key)) return std::nullopt;
  return std::pair{key, line.substr(eq + 1)};
}

Parsed parse(std::string_view text) {
  Parsed out;
  const std::vector<std::string_view> lines = split_lines(text);
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::size_t number = index + 1;
    const std::string_view line = trim_start(lines[index]);
    if (line.empty() || line.starts_with('#')) continue;
    const auto assignment = env_key(line);
    if (!assignment) {
      out.skipped.push_back({"not a KEY=value line", number, true});
      continue;
    }
    const auto [key, raw_text] = *assignment;
    const std::string_view raw = trim_start(raw_text);

    SecretText value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      const char quote = raw.front();
      SecretText content(raw.substr(1));
      bool escaped = false;
      std::size_t searched = 0;
      std::size_t close = closing_quote(content.view(), searched, quote, escaped);
      while (close == std::string_view::npos && index + 1 < lines.size()) {
        searched = content.size();
        content.append("\n");
        content.append(lines[++index]);
        close = closing_quote(content.view(), searched, quote, escaped);
      }
      if (close == std::string_view::npos) {
        out.skipped.push_back({fmt::format("{}: the quote does not close", key), number, false});
        return out;
      }
      const std::string_view inside = content.view().substr(0, close);
      value = quote == '"' ? unescape(inside) : SecretText(inside);
    } else {
      value = unquoted_value(raw);
    }
    if (value.empty()) {
      out.skipped.push_back({fmt::format("{}: the value is empty", key), number, false});
      continue;
    }
    out.lines.push_back({std::string(key), std::move(value), number});
  }
  return out;
}

std::string custom_field(std::string_view key) {
  static constexpr std::array<std::string_view, 11> kTaken{"host",     "token",      "service",    "project",
                                                           "website",  "password",   "username",   "database",
                                                           "passphrase", "public_key", "private_key"};
  // Keys are ASCII (valid_key), the case text::to_lower maps byte for byte.
  std::string lower(key);
  bool ascii = true;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  if (!ascii) lower = tovrel::text::to_lower(key);
  bool taken = lower.starts_with("x_") || lower.starts_with("passkey_");
  // Most keys differ from every taken word in their length or first byte.
  for (std::string_view word : kTaken) {
    taken = taken || (word.size() == lower.size() && word.front() == lower.front() && lower == word);
  }
  if (taken) lower.insert(0, "value_");
  return lower;
}

}  // namespace tovrel::vault::detect::dotenv
