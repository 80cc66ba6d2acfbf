#include "vault/providers/checks.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovrel::vault::providers {
namespace {

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }
bool is_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }

std::unexpected<std::string> problem(std::string message) { return std::unexpected(std::move(message)); }

template <class E>
std::expected<std::optional<E>, std::string> parse_one(const std::optional<std::string>& text, std::string_view member) {
  if (!text) return std::optional<E>();
  if (auto value = agents::parse<E>(*text)) return value;
  return problem(fmt::format("`suggest.{}` has `{}`", member, *text));
}

// The phrase split at runs of Unicode white space.
std::vector<std::string_view> phrase_words(std::string_view phrase) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < phrase.size()) {
    const auto d = text::decode_utf8(phrase, pos);
    const std::size_t len = d.length == 0 ? 1 : d.length;
    if (text::is_white_space(d.code_point)) {
      if (start != std::string_view::npos) out.push_back(phrase.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) out.push_back(phrase.substr(start));
  return out;
}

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
    if (blank(entry)) return problem(fmt::format("`{}` has an empty text", name));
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
      if (blank(t)) return problem(fmt::format("`{}` has an empty text", label));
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

bool label_has_phrase(const std::vector<std::string>& words, std::string_view phrase) {
  const auto wanted = phrase_words(phrase);
  if (wanted.empty() || words.size() < wanted.size()) return false;
  for (std::size_t at = 0; at + wanted.size() <= words.size(); ++at) {
    bool all = true;
    for (std::size_t i = 0; all && i < wanted.size(); ++i) all = words[at + i] == wanted[i];
    if (all) return true;
  }
  return false;
}

}  // namespace tovrel::vault::providers
