// The owner's declaration form: saving what the owner chose for an item, remembering how
// the first save of each item compared with the suggestion shown, and counting those
// outcomes. Vault operations are declared in vault/vault.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/agent_records/declaration.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::suggestions {

// In this fixed order.
enum class DeclarationField { Provider, Environment, Risk, Scope, Reversibility };

struct SuggestedDeclaration {
  std::vector<DeclarationField> from_signals;
  std::optional<std::string> provider;
  agents::Environment environment = agents::Environment::Production;
  agents::RiskLevel risk = agents::RiskLevel::High;
  agents::Scope scope = agents::Scope::Admin;
  agents::Reversibility reversibility = agents::Reversibility::Irreversible;

  // The parts in which `saved` (with `saved_provider`) differs, in the fixed order.
  std::vector<DeclarationField> changed_fields(const agents::Declaration& saved,
                                               const std::optional<std::string>& saved_provider) const;
};

struct SuggestionOutcome {
  std::uint64_t item_id = 0;
  std::uint64_t at = 0;
  SuggestedDeclaration suggestion;
  std::vector<DeclarationField> changed;
};

struct SuggestionStats {
  std::array<std::pair<DeclarationField, std::uint32_t>, 5> changed{};
  std::uint32_t total = 0;
  std::uint32_t accepted = 0;
};

// "provider,risk": the text forms joined by ","; the empty list is the empty text.
std::string join_fields(const std::vector<DeclarationField>& fields);
// Empty pieces are skipped; an unknown word is Storage.
Result<std::vector<DeclarationField>> split_fields(std::string_view text);

}  // namespace tovrel::vault::suggestions
