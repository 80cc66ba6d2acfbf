// What an item is for: its project, environment, risk, scope and reversibility. The four
// enumerations are closed; their stored words are the only texts that parse, and their
// numeric order is the order that sorted lists use. Values only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::vault::agents {

enum class Environment : std::uint8_t { Local = 0, Development = 1, Staging = 2, Production = 3 };
enum class RiskLevel : std::uint8_t { Low = 0, Medium = 1, High = 2 };
enum class Scope : std::uint8_t { ReadOnly = 0, ReadWrite = 1, Admin = 2 };
enum class Reversibility : std::uint8_t { Reversible = 0, Partial = 1, Irreversible = 2 };

// The stored word of a value ("production", "read-only", ...).
std::string_view as_str(Environment value);
std::string_view as_str(RiskLevel value);
std::string_view as_str(Scope value);
std::string_view as_str(Reversibility value);

// The display name used in diagnostics ("Production", "ReadOnly", ...).
std::string_view display_name(Environment value);
std::string_view display_name(RiskLevel value);
std::string_view display_name(Scope value);
std::string_view display_name(Reversibility value);

// The value whose stored word equals `text` exactly (case-sensitive, untrimmed).
template <class E>
std::optional<E> parse(std::string_view text);
template <>
std::optional<Environment> parse<Environment>(std::string_view text);
template <>
std::optional<RiskLevel> parse<RiskLevel>(std::string_view text);
template <>
std::optional<Scope> parse<Scope>(std::string_view text);
template <>
std::optional<Reversibility> parse<Reversibility>(std::string_view text);

struct Declaration {
  static constexpr std::size_t kMaxProjectBytes = 64;

  std::string project;
  Environment environment = Environment::Local;
  RiskLevel risk = RiskLevel::Low;
  Scope scope = Scope::ReadOnly;
  Reversibility reversibility = Reversibility::Reversible;

  // The item-history detail: "production, high risk, read-write, irreversible", with
  // ", provider <p>" appended for a non-empty provider.
  std::string history_detail(std::optional<std::string_view> provider = std::nullopt) const;

  friend bool operator==(const Declaration&, const Declaration&) = default;
};

}  // namespace tovrel::vault::agents
