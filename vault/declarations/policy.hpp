// The declarations folder holds what the owner declares about an item beyond its
// declaration: its policy and the suggestions made for it.
//
// Per-item policy beside the declaration: whether every use must be asked of the owner,
// and who set each of the four declared facts (the owner, a signal in the item, observed
// usage, or a default). The Vault operations are declared in vault/vault.hpp; the
// helpers taking a connection run inside the caller's transaction.
#pragma once

#include <optional>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::policy {

// In this order, from the most trusted to the least.
enum class DeclarationSource : std::uint8_t { Owner = 0, Signal = 1, Usage = 2, Default = 3 };

std::string_view source_text(DeclarationSource source);
// Exactly the four stored texts; anything else is absent.
std::optional<DeclarationSource> parse_source(std::string_view text);

struct DeclarationSources {
  DeclarationSource environment = DeclarationSource::Owner;
  DeclarationSource risk = DeclarationSource::Owner;
  DeclarationSource scope = DeclarationSource::Owner;
  DeclarationSource reversibility = DeclarationSource::Owner;
  friend bool operator==(const DeclarationSources&, const DeclarationSources&) = default;

  bool all_owner() const { return *this == DeclarationSources{}; }
  // For a local or development item whose environment the owner set: a default
  // reversibility becomes "reversible" and a default risk is capped at "medium".
  agents::Declaration judged(const agents::Declaration& declaration) const;
};

// An item's declaration row with its provider text ("" for none).
struct StoredDeclaration {
  agents::Declaration declaration;
  std::string provider;
};
// None without a row; a stored word outside the enumerations is Storage.
Result<std::optional<StoredDeclaration>> declaration_in(sql::Connection& conn, std::int64_t item_id);

// The item's sources; no row means all four were set by the owner. A stored word outside
// the four is Storage. The item itself is not checked.
Result<DeclarationSources> sources_in(sql::Connection& conn, std::int64_t item_id);
// Writes the sources (deleting the row when all are Owner).
Status write_sources_in(sql::Connection& conn, std::int64_t item_id, const DeclarationSources& sources);

// Writes the item's declaration and records the change in the item's history. A first row
// takes `provider`; an existing row keeps its project and provider unless the owner saves
// the whole declaration (`Columns::All`).
enum class Columns { KeepProjectAndProvider, All };
Status write_declaration_in(sql::Connection& conn, std::int64_t item_id, const agents::Declaration& declaration,
                            std::string_view provider, Columns columns = Columns::KeepProjectAndProvider);

// The owner's change of the item's environment, inside the caller's transaction.
Status set_environment_in(sql::Connection& conn, std::int64_t item_id, agents::Environment environment);

}  // namespace tovrel::vault::policy
