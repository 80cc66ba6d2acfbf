// The declaration that the system suggested for a credential, the names of declaration
// fields and their stored comma-separated form, and the fields in which the owner's saved
// declaration differs from the suggestion. Pure functions; thread-safe.
// (Removing an item's suggestion outcomes, suggestions::forget_item, is declared with the
// other per-item cleanups in vault/learning.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/declaration.hpp"
#include "vault/learning.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::suggestions {

enum class DeclarationField : std::uint8_t { Provider, Environment, Risk, Scope, Reversibility };

std::string_view field_text(DeclarationField field);
// Exactly one of the five texts; anything else is damaged storage (Storage).
Result<DeclarationField> parse_field(std::string_view text);

// The text forms joined by ","; the empty list is the empty text.
std::string join_fields(const std::vector<DeclarationField>& fields);
// Split at ","; empty pieces are skipped; any other piece than a field name is Storage.
Result<std::vector<DeclarationField>> split_fields(std::string_view text);

struct SuggestedDeclaration {
  std::vector<DeclarationField> from_signals;
  std::optional<std::string> provider;
  agents::Environment environment = agents::Environment::Local;
  agents::RiskLevel risk = agents::RiskLevel::Low;
  agents::Scope scope = agents::Scope::ReadOnly;
  agents::Reversibility reversibility = agents::Reversibility::Reversible;

  // The fields the owner changed, in the order provider, environment, risk, scope,
  // reversibility; the project is not compared. Empty: accepted as suggested.
  std::vector<DeclarationField> changed_fields(const agents::Declaration& saved,
                                               const std::optional<std::string>& saved_provider) const;
};

}  // namespace tovrel::vault::suggestions
