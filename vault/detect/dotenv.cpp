#include "vault/detect/dotenv.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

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

// Reads the text one line at a time: a line ends at "\n", a "\r" before it is dropped,
// and a final "\n" starts no line.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  bool done() const { return done_; }
  // The next line; call only while not done.
  std::string_view next() {
    const std::size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    if (nl == std::string_view::npos) {
      done_ = true;
    } else {
      if (line.ends_with('\r')) line.remove_suffix(1);
      rest_.remove_prefix(nl + 1);
      done_ = rest_.empty();
    }
    ++number_;
    return line;
  }
  // The number of the line that next() gave last, from 1.
  std::size_t number() const { return number_; }

 private:
  std::string_view rest_;
  bool done_ = rest_.empty();
  std::size_t number_ = 0;
};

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
  // Every assignment has a line and an "=" of its own: the lines are reserved once, so
  // that a long file is not moved from one allocation to the next as it is read.
  const auto count = [&](char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); };
  out.lines.reserve(std::min(count('\n') + 1, count('=')));
  LineReader lines(text);
  while (!lines.done()) {
    const std::string_view line = trim_start(lines.next());
    const std::size_t number = lines.number();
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
      while (close == std::string_view::npos && !lines.done()) {
        searched = content.size();
        content.append("\n");
        content.append(lines.next());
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
  std::string out;
  custom_field_into(key, out);
  return out;
}

void custom_field_into(std::string_view key, std::string& lower) {
  static constexpr std::array<std::string_view, 11> kTaken{"host",     "token",      "service",    "project",
                                                           "website",  "password",   "username",   "database",
                                                           "passphrase", "public_key", "private_key"};
  // Keys are ASCII (valid_key), the case text::to_lower maps byte for byte.
  lower.assign(key);
  bool ascii = true;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  if (!ascii) lower = tovrel::text::to_lower(key);
  // The lengths of the taken words, as bits: most keys differ from all of them in length.
  static constexpr std::uint32_t kTakenLengths = [] {
    std::uint32_t lengths = 0;
    for (std::string_view word : kTaken) lengths |= 1u << word.size();
    return lengths;
  }();
  bool taken = lower.starts_with("x_") || lower.starts_with("passkey_");
  if (!taken && lower.size() < 32 && ((kTakenLengths >> lower.size()) & 1u) != 0) {
    taken = std::find(kTaken.begin(), kTaken.end(), std::string_view(lower)) != kTaken.end();
  }
  if (taken) lower.insert(0, "value_");
}

}  // namespace tovrel::vault::detect::dotenv
