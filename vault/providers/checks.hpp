// The checks that every provider catalogue entry passes, each with the exact message that
// the catalogue loader reports, and the phrase matching of `words` conditions.
// Pure functions; thread-safe.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "vault/agent_records/declaration.hpp"

namespace tovrel::vault::providers {

// Success, or the message of the first problem found. Messages put names and values in
// backticks; callers may prefix them but never reword them.
using Check = Expected<void, std::string>;
inline std::unexpected<std::string> problem(std::string message) { return std::unexpected(std::move(message)); }

// A name to its accepted texts, in ascending byte order of the names.
using NamedFields = std::map<std::string, std::vector<std::string>>;

// A non-empty value of lower-case ASCII letters, digits, "-" and "_". `what` names the
// field in the message ("id", "signal id").
Check check_id(std::string_view value, std::string_view what);

// A non-empty host of lower-case ASCII letters, digits, "-" and ".", neither beginning nor
// ending with "-" or ".", without "..".
Check check_host(std::string_view host);

// A non-empty list of texts that are not blank and already lower case.
Check check_texts(const std::vector<std::string>& list, std::string_view name);

// A non-empty map whose names are not empty and whose lists hold non-blank texts.
Check check_claims(const NamedFields& map, std::string_view name);

// The `suggest` record of a signal as written in the file.
struct FieldsFile {
  std::optional<std::string> environment;
  std::optional<std::string> risk;
  std::optional<std::string> scope;
  std::optional<std::string> reversibility;
};

// What a signal suggests; an absent member suggests nothing.
struct SuggestedFields {
  std::optional<agents::Environment> environment;
  std::optional<agents::RiskLevel> risk;
  std::optional<agents::Scope> scope;
  std::optional<agents::Reversibility> reversibility;

  bool empty() const { return !environment && !risk && !scope && !reversibility; }
  friend bool operator==(const SuggestedFields&, const SuggestedFields&) = default;
};

// Each present text must be exactly one of its enumeration's names.
Expected<SuggestedFields, std::string> parse_fields(const std::optional<FieldsFile>& suggest);

// Whether the phrase's words (split at white space) stand as consecutive words of `words`.
// Words are compared byte for byte; a phrase without words answers false.
bool label_has_phrase(std::span<const std::string_view> words, std::string_view phrase);

// The first word of the phrase as label_has_phrase reads it; empty when it has none.
std::string_view first_phrase_word(std::string_view phrase);

}  // namespace tovrel::vault::providers
