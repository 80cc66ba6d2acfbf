/*
 * Converts declaration fields between enum values and their stored text and compares a suggestion
 * with what was saved, using one name table for both directions so that split_fields reads back
 * what join_fields wrote.
 */
#include "vault/suggestions.hpp"

#include <array>

namespace tovrel::vault::suggestions {
namespace {

// Indexed by the numeric value of DeclarationField, so the texts must stand in the enum's order;
// parse_field turns a position straight back into an enumerator.
constexpr std::array<std::string_view, 5> kFieldTexts = {"provider", "environment", "risk", "scope", "reversibility"};

}  // namespace

std::string_view field_text(DeclarationField field) { return kFieldTexts[static_cast<std::size_t>(field)]; }

Result<DeclarationField> parse_field(std::string_view text) {
  for (std::size_t i = 0; i < kFieldTexts.size(); ++i)
    if (kFieldTexts[i] == text) return static_cast<DeclarationField>(i);
  return fail(VaultErrorKind::Storage);
}

std::string join_fields(const std::vector<DeclarationField>& fields) {
  std::string out;
  for (const DeclarationField f : fields) {
    if (!out.empty()) out.push_back(',');
    out.append(field_text(f));
  }
  return out;
}

Result<std::vector<DeclarationField>> split_fields(std::string_view text) {
  std::vector<DeclarationField> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    // Without a further comma the piece was the last one, and emptying text ends the loop.
    // "risk,,scope" yields "risk", an empty piece that is skipped, then "scope".
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (piece.empty()) continue;
    auto field = parse_field(piece);
    if (!field) return std::unexpected(field.error());
    out.push_back(*field);
  }
  return out;
}

std::vector<DeclarationField> SuggestedDeclaration::changed_fields(
    const agents::Declaration& saved, const std::optional<std::string>& saved_provider) const {
  std::vector<DeclarationField> out;
  // Compared as optionals: two absent providers are equal, while a provider on just one side
  // counts as a change.
  if (provider != saved_provider) out.push_back(DeclarationField::Provider);
  if (saved.environment != environment) out.push_back(DeclarationField::Environment);
  if (saved.risk != risk) out.push_back(DeclarationField::Risk);
  if (saved.scope != scope) out.push_back(DeclarationField::Scope);
  if (saved.reversibility != reversibility) out.push_back(DeclarationField::Reversibility);
  return out;
}

}  // namespace tovrel::vault::suggestions
