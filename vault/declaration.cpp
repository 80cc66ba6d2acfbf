/*
 * Converts the four declared facts between enum values, stored words and display names, and
 * composes the line kept in an item's history. One table per enum serves both directions: as_str
 * and display_name index it by the enum's number, while parse searches it and casts the position
 * found back to the enum.
 */
#include "vault/declaration.hpp"

#include <array>
#include <utility>

namespace tovrel::vault::agents {
namespace {

struct Names {
  std::string_view word;
  std::string_view display;
};

// Row position stands for the enum value in these tables, so a row inserted or moved without the
// same change in the enum would give stored words another meaning.
constexpr std::array<Names, 4> kEnvironments{{{"local", "Local"},
                                              {"development", "Development"},
                                              {"staging", "Staging"},
                                              {"production", "Production"}}};
constexpr std::array<Names, 3> kRisks{{{"low", "Low"}, {"medium", "Medium"}, {"high", "High"}}};
constexpr std::array<Names, 3> kScopes{{{"read-only", "ReadOnly"}, {"read-write", "ReadWrite"}, {"admin", "Admin"}}};
constexpr std::array<Names, 3> kReversibilities{
    {{"reversible", "Reversible"}, {"partial", "Partial"}, {"irreversible", "Irreversible"}}};

template <class E, std::size_t N>
std::optional<E> find_word(const std::array<Names, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    // The match is exact and case-sensitive: "production" sits at index 3 and becomes the value 3,
    // while "Production" matches nothing.
    if (table[i].word == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The index is not range-checked, so the value must be one the table has a row for.
std::string_view as_str(Environment v) { return kEnvironments[std::to_underlying(v)].word; }
std::string_view as_str(RiskLevel v) { return kRisks[std::to_underlying(v)].word; }
std::string_view as_str(Scope v) { return kScopes[std::to_underlying(v)].word; }
std::string_view as_str(Reversibility v) { return kReversibilities[std::to_underlying(v)].word; }

std::string_view display_name(Environment v) { return kEnvironments[std::to_underlying(v)].display; }
std::string_view display_name(RiskLevel v) { return kRisks[std::to_underlying(v)].display; }
std::string_view display_name(Scope v) { return kScopes[std::to_underlying(v)].display; }
std::string_view display_name(Reversibility v) { return kReversibilities[std::to_underlying(v)].display; }

template <>
std::optional<Environment> parse<Environment>(std::string_view text) {
  return find_word<Environment>(kEnvironments, text);
}
template <>
std::optional<RiskLevel> parse<RiskLevel>(std::string_view text) {
  return find_word<RiskLevel>(kRisks, text);
}
template <>
std::optional<Scope> parse<Scope>(std::string_view text) {
  return find_word<Scope>(kScopes, text);
}
template <>
std::optional<Reversibility> parse<Reversibility>(std::string_view text) {
  return find_word<Reversibility>(kReversibilities, text);
}

std::string Declaration::history_detail(std::optional<std::string_view> provider) const {
  std::string out;
  out.append(as_str(environment)).append(", ");
  out.append(as_str(risk)).append(" risk, ");
  out.append(as_str(scope)).append(", ");
  out.append(as_str(reversibility));
  // An absent provider and an empty one give the same text.
  if (provider && !provider->empty()) out.append(", provider ").append(*provider);
  return out;
}

}  // namespace tovrel::vault::agents
