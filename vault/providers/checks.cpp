#include "vault/providers/checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovrel::vault::providers {
namespace {

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }
bool is_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

template <class E>
std::expected<std::optional<E>, std::string> parse_one(const std::optional<std::string>& text, std::string_view member) {
  if (!text) return std::optional<E>();
  if (auto value = agents::parse<E>(*text)) return value;
  return problem(fmt::format("`suggest.{}` has `{}`", member, *text));
}

// The words of a phrase (split at runs of Unicode white space), read one at a time without
// copying: the catalogue's phrases are matched against every item's words, so this runs
// for every line of a pasted file.
class PhraseWords {
 public:
  explicit PhraseWords(std::string_view phrase) : phrase_(phrase) {}
  // The next word, or an empty view after the last.
  std::string_view next() {
    while (pos_ < phrase_.size() && white_space_at(pos_)) pos_ += length_at(pos_);
    const std::size_t start = pos_;
    while (pos_ < phrase_.size() && !white_space_at(pos_)) pos_ += length_at(pos_);
    return phrase_.substr(start, pos_ - start);
  }

 private:
  bool white_space_at(std::size_t pos) const {
    const auto b = static_cast<unsigned char>(phrase_[pos]);
    if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D);  // the ASCII White_Space
    return text::is_white_space(text::decode_utf8(phrase_, pos).code_point);
  }
  std::size_t length_at(std::size_t pos) const {
    if (static_cast<unsigned char>(phrase_[pos]) < 0x80) return 1;
    const std::size_t len = text::decode_utf8(phrase_, pos).length;
    return len == 0 ? 1 : len;
  }

  std::string_view phrase_;
  std::size_t pos_ = 0;
};

}  // namespace

Check check_id(std::string_view value, std::string_view what) {
  bool ok = !value.empty();
  for (char c : value) ok = ok && is_id_char(c);
  if (!ok) return problem(fmt::format("`{}` `{}` must use lowercase letters, digits, `-`, and `_`", what, value));
  return {};
}

Check check_host(std::string_view host) {
  bool ok = !host.empty() && host.front() != '-' && host.front() != '.' && host.back() != '-' &&
            host.back() != '.' && host.find("..") == std::string_view::npos;
  for (char c : host) ok = ok && is_host_char(c);
  if (!ok) return problem(fmt::format("`{}` is not a lowercase host name", host));
  return {};
}

Check check_texts(const std::vector<std::string>& list, std::string_view name) {
  if (list.empty()) return problem(fmt::format("`{}` is an empty list", name));
  for (const std::string& entry : list) {
    if (text::is_blank(entry)) return problem(fmt::format("`{}` has an empty text", name));
    if (text::to_lower(entry) != entry) {
      return problem(fmt::format("`{}` has `{}`: the detection compares lowercase text, so use lowercase", name, entry));
    }
  }
  return {};
}

Check check_claims(const NamedFields& map, std::string_view name) {
  if (map.empty()) return problem(fmt::format("`{}` is empty", name));
  for (const auto& [entry, texts] : map) {
    if (entry.empty()) return problem(fmt::format("`{}` has an empty name", name));
    const std::string label = fmt::format("{}.{}", name, entry);
    if (texts.empty()) return problem(fmt::format("`{}` is an empty list", label));
    for (const std::string& t : texts) {
      if (text::is_blank(t)) return problem(fmt::format("`{}` has an empty text", label));
    }
  }
  return {};
}

Expected<SuggestedFields, std::string> parse_fields(const std::optional<FieldsFile>& suggest) {
  SuggestedFields out;
  if (!suggest) return out;
  auto environment = parse_one<agents::Environment>(suggest->environment, "environment");
  if (!environment) return std::unexpected(environment.error());
  auto risk = parse_one<agents::RiskLevel>(suggest->risk, "risk");
  if (!risk) return std::unexpected(risk.error());
  auto scope = parse_one<agents::Scope>(suggest->scope, "scope");
  if (!scope) return std::unexpected(scope.error());
  auto reversibility = parse_one<agents::Reversibility>(suggest->reversibility, "reversibility");
  if (!reversibility) return std::unexpected(reversibility.error());
  out.environment = *environment;
  out.risk = *risk;
  out.scope = *scope;
  out.reversibility = *reversibility;
  return out;
}

std::string_view first_phrase_word(std::string_view phrase) { return PhraseWords(phrase).next(); }

bool label_has_phrase(std::span<const std::string_view> words, std::string_view phrase) {
  // Most phrases start with a letter that no word starts with: answer those without reading on.
  const char lead = phrase.empty() ? ' ' : phrase.front();
  const bool ascii_word_lead = (lead >= 'a' && lead <= 'z') || (lead >= 'A' && lead <= 'Z') || (lead >= '0' && lead <= '9');
  if (ascii_word_lead &&
      std::none_of(words.begin(), words.end(), [&](std::string_view w) { return w.starts_with(phrase.front()); })) {
    return false;
  }
  PhraseWords first_words(phrase);
  const std::string_view first = first_words.next();
  if (first.empty()) return false;
  for (std::size_t at = 0; at < words.size(); ++at) {
    if (words[at] != first) continue;
    PhraseWords rest = first_words;
    std::size_t i = at + 1;
    bool all = true;
    for (std::string_view word = rest.next(); all && !word.empty(); word = rest.next(), ++i) {
      all = i < words.size() && words[i] == word;
    }
    if (all) return true;
  }
  return false;
}

}  // namespace tovrel::vault::providers
