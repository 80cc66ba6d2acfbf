// What the provider catalogue is shown of an item, and the searchable form built from it
// once per suggestion. Values only; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/types.hpp"

namespace tovrel::vault::providers {

struct FactField {
  std::string name;
  SecretValue value;  // wiped when dropped
  bool secret = false;
};

struct ItemFacts {
  std::string title;
  std::string notes;
  std::vector<std::string> labels;  // the item's tags
  std::vector<FactField> fields;
  std::optional<std::string> variable;  // the item's environment variable name
};

// The facts lower-cased and split into words. `values` point into the facts it was built
// from, which must outlive it; secret values are never copied.
struct FactsView {
  std::vector<std::string_view> values;
  std::vector<std::string> variable_names;
  std::vector<std::string> hosts;  // sorted, without repeats
  std::vector<std::vector<std::string>> word_lists;
  std::vector<std::string> variable_words;

  static FactsView of(const ItemFacts& facts);
};

// The text split at every character that is not a Unicode letter or digit; empty pieces
// are dropped.
std::vector<std::string> words(std::string_view text);

}  // namespace tovrel::vault::providers
