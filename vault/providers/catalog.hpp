// The provider catalogue: the services whose credentials the owner keeps, and general
// words that tell an environment or a scope. Each entry is one JSON file; the program
// carries 20 built-in files, loaded once per process.
//
// Thread-safety: a loaded Catalog is immutable and read by any thread without locks.
// builtin(), find() and known_hosts() load the built-in catalogue on first use, once,
// whichever thread comes first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault/providers/checks.hpp"
#include "vault/providers/facts.hpp"
#include "vault/providers/signal_index.hpp"
#include "vault/providers/suggestion.hpp"

namespace tovrel::vault::providers {

enum class Charset : std::uint8_t { LowerHex, UpperAlnum, Alnum, Token };

// A value that begins with one of `starts` and continues with min_len to max_len bytes
// of `chars`.
struct Shape {
  std::vector<std::string> starts;
  std::uint64_t min_len = 0;
  std::uint64_t max_len = 0;
  Charset chars = Charset::Token;
};

// The conditions of a signal; all present ones must hold at once.
struct Conditions {
  std::optional<std::vector<std::string>> value_starts;
  std::optional<std::vector<std::string>> value_contains;
  std::optional<Shape> value_shape;
  std::optional<NamedFields> jwt_claims;
  std::optional<NamedFields> json_fields;
  std::optional<std::vector<std::string>> env_names;
  std::optional<std::vector<std::string>> env_name_contains;
  std::optional<std::vector<std::string>> hosts;
  std::optional<std::vector<std::string>> words;

  // The evidence class, or the message of the first invalid condition.
  std::expected<Evidence, std::string> validate() const;
  // Whether every present condition holds for the facts.
  bool matches(const FactsView& facts) const;
};

struct Signal {
  std::string id;
  Conditions conditions;
  SuggestedFields suggest;
  std::string reason;  // trimmed
  Evidence evidence = Evidence::Words;
};

struct Provider {
  std::string id;
  std::string label;
  std::string description;
  std::vector<std::string> known_hosts;
  std::string variable;  // the environment variable that agents use for its secret
  std::string title;     // the item title for a recognised secret
  std::vector<std::string> prefixes;
  std::vector<Signal> signals;
  std::uint64_t provider_version = 1;
  bool real_value = false;  // the service needs the real value, not a placeholder
  bool generic = false;     // not tied to known hosts (any PostgreSQL server)
};

// Why a load failed: the first invalid file and what is wrong with it.
struct ProviderError {
  std::string file;
  std::string message;

  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

// One catalogue file: its name and its JSON text.
struct CatalogFile {
  std::string_view name;
  std::string_view text;
};

struct PrefixMatch {
  const struct Provider* provider = nullptr;
  std::string_view prefix;
};

struct Catalog {
  std::vector<Provider> providers;  // sorted by id (byte order)
  std::vector<Signal> general;      // the signals of the general file
  // Built by from_files; a catalogue put together otherwise has none, and its
  // suggestions check every signal.
  SignalIndex index;

  // Reads and validates every file in order; the first invalid file fails the whole load.
  static std::expected<Catalog, ProviderError> from_files(std::span<const CatalogFile> files);

  // The provider with exactly this id, or none.
  const Provider* provider(std::string_view id) const;

  // The provider and declaration that the item's facts point to. Never fails.
  Suggestion suggest(const ItemFacts& facts) const;
  // The same for facts already viewed; `numbers` is scratch space that keeps its capacity.
  Suggestion suggest(const FactsView& view, std::vector<std::uint32_t>& numbers) const;

  // The provider whose longest prefix the value begins with (and is longer than); the
  // later one among equally long prefixes.
  std::optional<PrefixMatch> prefix_match(std::string_view value) const;
};

// Suggestions for one item after another, such as the lines of a pasted file: one view
// and one candidate list serve them all, so a suggestion that matches no signal
// allocates nothing once they have grown. Each gives what Catalog::suggest gives for the
// same facts. Not thread-safe: one per thread; the catalogue must outlive it.
class Suggester {
 public:
  explicit Suggester(const Catalog& catalog) : catalog_(catalog) {}

  // The suggestion stays valid until the next call.
  const Suggestion& suggest(const FactsRef& facts);
  const Catalog& catalog() const { return catalog_; }

 private:
  const Catalog& catalog_;
  FactsView view_;
  std::vector<std::uint32_t> numbers_;
  Suggestion last_;
};

// The 20 built-in catalogue files, in loading order.
std::span<const CatalogFile> builtin_files();

// The built-in catalogue, or the error of its loading; loaded once per process.
const std::expected<Catalog, ProviderError>& builtin();

// The built-in provider with exactly this id; none when there is none or the built-in
// catalogue failed to load.
const Provider* find(std::string_view id);

// The known hosts of the built-in provider with exactly this id; empty when there is none.
std::span<const std::string> known_hosts(std::string_view id);

}  // namespace tovrel::vault::providers
