// The provider catalogue's signals filed by a condition that each one needs, so that a
// suggestion checks only the signals that can match an item instead of all of them.
//
// Every signal is filed under the keys of one of its conditions, chosen so that the
// signal cannot match unless the facts hold one of those keys: the first byte of a
// value (`value_starts`, `value_shape`), a byte in a value (the first of a
// `value_contains` text, the "." of a `jwt_claims` token, the "{" of `json_fields`), a
// variable name (`env_names`), the first two
// bytes of a text in a variable name (`env_name_contains`), the first word of a phrase
// (`words`), or any host (`hosts`). A signal with none of these is always checked. The candidates of a view come back in catalogue order, so a suggestion made
// with the index is the one made by checking every signal.
//
// Thread-safety: built once with the catalogue, then read by any thread without locks.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vault/providers/facts.hpp"

namespace tovrel::vault::providers {

struct Conditions;
struct Provider;
struct Signal;

class SignalIndex {
 public:
  // Where a numbered signal stands: its provider's position (kGeneral for the general
  // signals) and its position among that provider's signals.
  static constexpr std::uint32_t kGeneral = UINT32_MAX;
  struct Place {
    std::uint32_t provider;
    std::uint32_t signal;
  };

  // Numbers the signals of the providers in order, then the general ones.
  static SignalIndex of(const std::vector<Provider>& providers, const std::vector<Signal>& general);

  // Whether it was built; an index that was not is not asked.
  bool built() const { return built_; }

  // The numbers of the signals that may match the view, ascending, into `out` (cleared first).
  void candidates(const FactsView& view, std::vector<std::uint32_t>& out) const;
  // False only when the view of these facts would have no candidates: read from the facts
  // themselves, so that most lines of a pasted file need no view at all. Where it cannot
  // tell cheaply (text that is not ASCII, a URL, a host field) it answers true. It reads
  // the facts where FactsView::assign does; a change to one is a change to both.
  bool may_match(const FactsRef& facts) const;
  Place place(std::uint32_t number) const { return places_[number]; }

  // Whether a provider prefix may start a value that starts with this byte; when it may
  // not, the value has no prefix match.
  bool prefix_may_start(char byte) const { return prefix_leads_.test(static_cast<unsigned char>(byte)); }

 private:
  using Postings = std::vector<std::uint32_t>;
  // Looks texts up by view, without making a string of each.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using ByText = std::unordered_map<std::string, Postings, TextHash, std::equal_to<>>;

  void file(const Conditions& conditions, Place place);
  bool name_may_match(std::string_view name) const;
  bool words_may_match(std::string_view text) const;
  void file_contained(char byte, std::uint32_t number);

  bool built_ = false;
  std::vector<Place> places_;
  std::array<Postings, 256> by_first_byte_;
  std::vector<std::pair<char, Postings>> by_contained_byte_;  // few
  std::bitset<256> contained_;                                // the bytes of by_contained_byte_
  ByText by_name_;
  ByText by_word_;
  // The leading byte pairs of by_name_'s and by_word_'s keys, and the byte pairs that
  // by_pair_ has: most texts are passed over without hashing them.
  std::bitset<65536> name_leads_;
  std::bitset<65536> word_leads_;
  std::bitset<65536> pairs_;
  std::unordered_map<std::uint16_t, Postings> by_pair_;
  Postings by_host_;
  Postings always_;
  std::bitset<256> prefix_leads_;
};

}  // namespace tovrel::vault::providers
