// What the provider catalogue suggests for an item: the provider and a declaration, each
// part with the reasons of the signals behind it. Values only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vault/agent_records/declaration.hpp"
#include "vault/declarations/suggestions.hpp"

namespace tovrel::vault::providers {

// How strongly a signal's conditions point at a credential.
enum class Evidence : std::uint8_t { Words = 0, VariableName = 1, Host = 2, Value = 3 };

// One attribute merged over the signals that suggested it.
template <class E>
struct Merged {
  std::string note;           // the reasons, and what other signals suggested
  bool disagreement = false;  // the signals suggested more than one value
  E value{};                  // the most sensitive suggested value

  friend bool operator==(const Merged&, const Merged&) = default;
};

struct Suggestion {
  std::string reason;                // of the signal that decided the provider
  std::vector<std::string> signals;  // "provider/signal" or "general/signal", in evaluation order
  std::optional<std::string> provider;
  std::optional<Merged<agents::Environment>> environment;
  std::optional<Merged<agents::RiskLevel>> risk;
  std::optional<Merged<agents::Scope>> scope;
  std::optional<Merged<agents::Reversibility>> reversibility;
  // Values offered by evidence in the value itself (or a word in the variable name).
  std::optional<agents::RiskLevel> strong_risk;
  std::optional<agents::Scope> strong_scope;
  std::optional<agents::Reversibility> strong_reversibility;
  std::optional<agents::Environment> strong_environment;
  Evidence evidence = Evidence::Words;  // of the signal that decided the provider

  // The declaration form's first values: what was suggested, the most cautious value for
  // the rest.
  suggestions::SuggestedDeclaration prefilled() const;

  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

}  // namespace tovrel::vault::providers
