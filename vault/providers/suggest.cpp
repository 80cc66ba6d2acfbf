#include "vault/providers/catalog.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tovrel::vault::providers {
namespace {

template <class E>
struct Candidate {
  E value;
  std::string_view reason;
};

// The candidates of every attribute, and the strong values, gathered over one pass.
struct Gathered {
  std::vector<Candidate<agents::Environment>> environment;
  std::vector<Candidate<agents::RiskLevel>> risk;
  std::vector<Candidate<agents::Scope>> scope;
  std::vector<Candidate<agents::Reversibility>> reversibility;
};

template <class E>
void raise(std::optional<E>& strong, const std::optional<E>& offered) {
  if (offered && (!strong || std::to_underlying(*offered) > std::to_underlying(*strong))) strong = offered;
}

template <class E>
void record(std::vector<Candidate<E>>& to, const std::optional<E>& value, std::string_view reason) {
  if (value) to.push_back({*value, reason});
}

// Only the environment of a words-only signal counts as strong, and only when one of its
// phrases stands in the variable name: naming a variable DEV_TOKEN is a deliberate choice.
bool words_in_variable(const Signal& s, const FactsView& view) {
  const Conditions& c = s.conditions;
  if (c.value_starts || c.value_contains || c.value_shape || c.jwt_claims || c.json_fields || c.env_names ||
      c.env_name_contains || c.hosts || !c.words) {
    return false;
  }
  return std::any_of(c.words->begin(), c.words->end(),
                     [&](const std::string& p) { return label_has_phrase(view.variable_words, p); });
}

void take_signal(const Signal& s, const FactsView& view, Gathered& g, Suggestion& out) {
  record(g.environment, s.suggest.environment, s.reason);
  record(g.risk, s.suggest.risk, s.reason);
  record(g.scope, s.suggest.scope, s.reason);
  record(g.reversibility, s.suggest.reversibility, s.reason);
  if (s.evidence == Evidence::Value) {
    raise(out.strong_risk, s.suggest.risk);
    raise(out.strong_scope, s.suggest.scope);
    raise(out.strong_reversibility, s.suggest.reversibility);
    raise(out.strong_environment, s.suggest.environment);
  } else if (words_in_variable(s, view)) {
    raise(out.strong_environment, s.suggest.environment);
  }
}

// The distinct reasons behind one value, in order, joined with one space.
template <class E>
std::string merge(const std::vector<Candidate<E>>& candidates, E value) {
  std::vector<std::string_view> reasons;
  for (const auto& c : candidates) {
    if (c.value == value && std::find(reasons.begin(), reasons.end(), c.reason) == reasons.end()) {
      reasons.push_back(c.reason);
    }
  }
  return fmt::format("{}", fmt::join(reasons, " "));
}

template <class E>
std::optional<Merged<E>> merged(const std::vector<Candidate<E>>& candidates) {
  if (candidates.empty()) return std::nullopt;
  std::vector<E> values;
  for (const auto& c : candidates) {
    if (std::find(values.begin(), values.end(), c.value) == values.end()) values.push_back(c.value);
  }
  std::sort(values.begin(), values.end(), [](E a, E b) { return std::to_underlying(a) > std::to_underlying(b); });
  Merged<E> m;
  m.value = values.front();
  m.note = merge(candidates, m.value);
  for (std::size_t i = 1; i < values.size(); ++i) {
    m.note += fmt::format(" Another signal suggests {}: {}", agents::as_str(values[i]), merge(candidates, values[i]));
  }
  if (values.size() > 1) {
    m.disagreement = true;
    m.note += fmt::format(" The signals disagree, so Tovrel chose the more sensitive value, {}.", agents::as_str(m.value));
  }
  return m;
}

}  // namespace

Suggestion Catalog::suggest(const ItemFacts& facts) const {
  const FactsView view = FactsView::of(facts);
  std::vector<std::uint32_t> numbers;
  return suggest(view, numbers);
}

const Suggestion& Suggester::suggest(const FactsRef& facts) {
  // Made once: most lines of a pasted file get this one.
  static const Suggestion kNothing;
  if (catalog_.index.built() && !catalog_.index.may_match(facts)) return kNothing;
  view_.assign(facts);
  last_ = catalog_.suggest(view_, numbers_);
  return last_;
}

Suggestion Catalog::suggest(const FactsView& view, std::vector<std::uint32_t>& numbers) const {
  Suggestion out;
  Gathered g;
  const Provider* decided = nullptr;
  // Signals are considered in catalogue order: the providers by id, then the general ones.
  const auto consider = [&](const Provider* p, const Signal& s) {
    if (!s.conditions.matches(view)) return;
    if (p == nullptr) {
      out.signals.push_back(fmt::format("general/{}", s.id));
      take_signal(s, view, g, out);
      return;
    }
    out.signals.push_back(fmt::format("{}/{}", p->id, s.id));
    take_signal(s, view, g, out);
    // A provider tied to known hosts beats a generic one; otherwise only stronger
    // evidence replaces the first match, so ties go to the provider first by id.
    const bool replaces = decided == nullptr || (!p->generic && decided->generic) ||
                          (p->generic == decided->generic && s.evidence > out.evidence);
    if (replaces) {
      decided = p;
      out.provider = p->id;
      out.reason = s.reason;
      out.evidence = s.evidence;
    }
  };
  if (index.built()) {
    index.candidates(view, numbers);
    // Most lines of a pasted file match no signal at all.
    if (numbers.empty()) return out;
    for (const std::uint32_t n : numbers) {
      const SignalIndex::Place at = index.place(n);
      if (at.provider == SignalIndex::kGeneral) {
        consider(nullptr, general[at.signal]);
      } else {
        const Provider& p = providers[at.provider];
        consider(&p, p.signals[at.signal]);
      }
    }
  } else {
    for (const Provider& p : providers) {
      for (const Signal& s : p.signals) consider(&p, s);
    }
    for (const Signal& s : general) consider(nullptr, s);
  }
  out.environment = merged(g.environment);
  out.risk = merged(g.risk);
  out.scope = merged(g.scope);
  out.reversibility = merged(g.reversibility);
  return out;
}

suggestions::SuggestedDeclaration Suggestion::prefilled() const {
  using suggestions::DeclarationField;
  suggestions::SuggestedDeclaration d;
  if (provider) d.from_signals.push_back(DeclarationField::Provider);
  if (environment) d.from_signals.push_back(DeclarationField::Environment);
  if (risk) d.from_signals.push_back(DeclarationField::Risk);
  if (scope) d.from_signals.push_back(DeclarationField::Scope);
  if (reversibility) d.from_signals.push_back(DeclarationField::Reversibility);
  d.provider = provider;
  d.environment = environment ? environment->value : agents::Environment::Production;
  d.risk = risk ? risk->value : agents::RiskLevel::High;
  d.scope = scope ? scope->value : agents::Scope::Admin;
  d.reversibility = reversibility ? reversibility->value : agents::Reversibility::Irreversible;
  return d;
}

}  // namespace tovrel::vault::providers
