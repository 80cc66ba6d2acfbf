// What the provider catalogue is shown of an item, and the searchable form built from it
// once per suggestion. Values only; thread-safe, except that one FactsView is rebuilt by
// one thread at a time.
#pragma once

#include <optional>
#include <span>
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

// One field borrowed from its owner, so that a view can be built without copying the
// value out of its wiped buffer.
struct FactRef {
  std::string_view name;
  std::string_view value;
  bool secret = false;
};

// An item's facts borrowed from their owner; the texts must outlive the view built from them.
struct FactsRef {
  std::string_view title;
  std::string_view notes;
  std::span<const std::string> labels;
  std::span<const FactRef> fields;
  std::optional<std::string_view> variable;
};

// One list of words of a view; the words point into the view.
using WordList = std::span<const std::string_view>;

// The facts lower-cased and split into words. `values` point into the facts it was built
// from, which must outlive it; secret values are never copied. Names and words point
// into the view's own buffers, which a move keeps, so a view moves but never copies.
// `assign` reuses those buffers: a view rebuilt for every line of a pasted file stops
// allocating once they have grown.
class FactsView {
 public:
  std::vector<std::string_view> values;
  std::vector<std::string_view> variable_names;
  std::vector<std::string> hosts;  // sorted, without repeats
  std::vector<WordList> word_lists;
  WordList variable_words;

  FactsView() = default;
  FactsView(FactsView&&) noexcept = default;
  FactsView& operator=(FactsView&&) noexcept = default;
  FactsView(const FactsView&) = delete;
  FactsView& operator=(const FactsView&) = delete;

  static FactsView of(const ItemFacts& facts);
  // Rebuilds the view from the facts; what it held before is dropped.
  void assign(const FactsRef& facts);

 private:
  // A lower-cased text in lowered_ and what it becomes.
  struct Piece {
    std::size_t offset;
    std::size_t size;
    bool name;      // a variable name as well as a list of words
    bool variable;  // the item's variable name
  };

  void add_piece(std::string_view text, bool name, bool variable);
  void add_field(const FactRef& field);
  void add_host_field(std::string_view value);

  std::vector<char> lowered_;            // every lower-cased text, one after another
  std::vector<Piece> pieces_;            // in word-list order
  std::vector<std::string_view> words_;  // every word list, one after another
  std::vector<std::size_t> list_ends_;   // where each list ends in words_
};

// The text split at every character that is not a Unicode letter or digit; empty pieces
// are dropped.
std::vector<std::string> words(std::string_view text);

}  // namespace tovrel::vault::providers
