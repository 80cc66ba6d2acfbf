#include "vault/detect/detect_steps.hpp"

#include <algorithm>

#include "vault/agent_records/bindings.hpp"

namespace tovrel::vault::detect {

Field plain_field(std::string name, std::string_view value) { return Field{std::move(name), SecretValue(value), false}; }
Field secret_field(std::string name, std::string_view value) { return Field{std::move(name), SecretValue(value), true}; }

const providers::Suggestion& ask(providers::Suggester& suggester, std::span<const providers::FactRef> facts,
                                 const std::optional<std::string>& variable) {
  providers::FactsRef item;
  item.fields = facts;
  if (variable) item.variable = *variable;
  return suggester.suggest(item);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string> upper_key(std::optional<std::string_view> key) {
  std::optional<std::string> out;
  upper_key_into(key, out);
  return out;
}

void upper_key_into(std::optional<std::string_view> key, std::optional<std::string>& out) {
  if (!key) {
    out.reset();
    return;
  }
  std::string& upper = out.emplace(*key);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

void drop_unaccepted_variable(std::optional<std::string>& candidate) {
  if (candidate && !agents::env_name_accepted(*candidate)) candidate.reset();
}

std::optional<std::string> accepted_variable(std::optional<std::string> candidate) {
  if (!candidate || !agents::env_name_accepted(*candidate)) return std::nullopt;
  return candidate;
}

namespace {

using policy::DeclarationSource;

template <class E>
void settle(E& value, DeclarationSource& source, const std::optional<E>& strong,
            const std::optional<providers::Merged<E>>& merged, E most_sensitive) {
  if (!strong) {
    value = most_sensitive;
    source = DeclarationSource::Default;
  } else if (merged && merged->value > *strong) {
    value = merged->value;
    source = DeclarationSource::Default;
  } else {
    value = *strong;
    source = DeclarationSource::Signal;
  }
}

}  // namespace

void declare(Detected& record, const providers::Suggestion& s) {
  settle(record.environment, record.sources.environment, s.strong_environment, s.environment,
         agents::Environment::Production);
  settle(record.risk, record.sources.risk, s.strong_risk, s.risk, agents::RiskLevel::High);
  settle(record.scope, record.sources.scope, s.strong_scope, s.scope, agents::Scope::Admin);
  settle(record.reversibility, record.sources.reversibility, s.strong_reversibility, s.reversibility,
         agents::Reversibility::Irreversible);
}

}  // namespace tovrel::vault::detect
