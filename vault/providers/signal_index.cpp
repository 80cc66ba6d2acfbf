#include "vault/providers/signal_index.hpp"

#include <algorithm>
#include <array>

#include "vault/providers/catalog.hpp"
#include "vault/providers/checks.hpp"

namespace tovrel::vault::providers {
namespace {

std::uint16_t pair_at(std::string_view text, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(text[at]) << 8 | static_cast<unsigned char>(text[at + 1]));
}

void add_once(std::vector<std::uint32_t>& postings, std::uint32_t number) {
  if (postings.empty() || postings.back() != number) postings.push_back(number);
}

void add_all(std::vector<std::uint32_t>& to, const std::vector<std::uint32_t>& postings) {
  if (!postings.empty()) to.insert(to.end(), postings.begin(), postings.end());
}

// The first two bytes, or the one byte and a zero; the texts here are never empty.
std::uint16_t lead_of(std::string_view text) {
  return text.size() >= 2 ? pair_at(text, 0) : static_cast<std::uint16_t>(static_cast<unsigned char>(text[0]) << 8);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Each byte lower-cased, with the high bit set where it is an ASCII letter or digit: the
// quick answer reads every byte of every name, so one table lookup per byte.
constexpr std::array<std::uint16_t, 256> kByteClass = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool alnum = upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    table[c] = static_cast<std::uint16_t>((upper ? c - 'A' + 'a' : c) | (alnum ? 0x100 : 0));
  }
  return table;
}();

unsigned char ascii_lower(char c) { return static_cast<unsigned char>(kByteClass[static_cast<unsigned char>(c)]); }
bool ascii_alnum(char c) { return (kByteClass[static_cast<unsigned char>(c)] & 0x100) != 0; }

// The byte pair at `at` of the text's lower-cased form; the text is ASCII.
std::uint16_t lowered_pair_at(std::string_view text, std::size_t at) {
  return static_cast<std::uint16_t>(ascii_lower(text[at]) << 8 | ascii_lower(text[at + 1]));
}

// lead_of of the lower-cased form of a non-empty ASCII text.
std::uint16_t lowered_lead_of(std::string_view text) {
  return text.size() >= 2 ? lowered_pair_at(text, 0) : static_cast<std::uint16_t>(ascii_lower(text[0]) << 8);
}

}  // namespace

SignalIndex SignalIndex::of(const std::vector<Provider>& providers, const std::vector<Signal>& general) {
  SignalIndex index;
  index.built_ = true;
  for (std::size_t p = 0; p < providers.size(); ++p) {
    for (const std::string& prefix : providers[p].prefixes) {
      // An empty prefix starts every value.
      if (prefix.empty()) index.prefix_leads_.set();
      else index.prefix_leads_.set(static_cast<unsigned char>(prefix.front()));
    }
    for (std::size_t s = 0; s < providers[p].signals.size(); ++s) {
      index.file(providers[p].signals[s].conditions, {static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(s)});
    }
  }
  for (std::size_t s = 0; s < general.size(); ++s) index.file(general[s].conditions, {kGeneral, static_cast<std::uint32_t>(s)});
  return index;
}

void SignalIndex::file_contained(char byte, std::uint32_t number) {
  auto it = std::find_if(by_contained_byte_.begin(), by_contained_byte_.end(),
                         [&](const auto& entry) { return entry.first == byte; });
  if (it == by_contained_byte_.end()) it = by_contained_byte_.insert(it, {byte, {}});
  contained_.set(static_cast<unsigned char>(byte));
  add_once(it->second, number);
}

void SignalIndex::file(const Conditions& c, Place place) {
  const auto number = static_cast<std::uint32_t>(places_.size());
  places_.push_back(place);
  // A value that starts with one of the texts starts with its first byte.
  const std::vector<std::string>* starts =
      c.value_starts ? &*c.value_starts : c.value_shape ? &c.value_shape->starts : nullptr;
  if (starts != nullptr && !starts->empty() &&
      std::none_of(starts->begin(), starts->end(), [](const std::string& t) { return t.empty(); })) {
    for (const std::string& t : *starts) add_once(by_first_byte_[static_cast<unsigned char>(t.front())], number);
    return;
  }
  // A value that contains a text contains its first byte; a token of three parts has a
  // ".", and a JSON object a "{".
  if (c.value_contains && !c.value_contains->empty() &&
      std::none_of(c.value_contains->begin(), c.value_contains->end(), [](const std::string& t) { return t.empty(); })) {
    for (const std::string& t : *c.value_contains) file_contained(t.front(), number);
    return;
  }
  if (c.jwt_claims) {
    file_contained('.', number);
    return;
  }
  if (c.json_fields) {
    file_contained('{', number);
    return;
  }
  if (c.env_names && !c.env_names->empty() &&
      std::none_of(c.env_names->begin(), c.env_names->end(), [](const std::string& t) { return t.empty(); })) {
    for (const std::string& name : *c.env_names) {
      name_leads_.set(lead_of(name));
      add_once(by_name_[name], number);
    }
    return;
  }
  // A name that contains a text contains the text's first two bytes.
  if (c.env_name_contains && !c.env_name_contains->empty() &&
      std::all_of(c.env_name_contains->begin(), c.env_name_contains->end(),
                  [](const std::string& t) { return t.size() >= 2; })) {
    for (const std::string& t : *c.env_name_contains) {
      const std::uint16_t pair = pair_at(t, 0);
      pairs_.set(pair);
      add_once(by_pair_[pair], number);
    }
    return;
  }
  // A phrase stands among the words only where its first word does; a phrase without
  // words never stands there, so a signal whose phrases have none is filed nowhere.
  if (c.words) {
    for (const std::string& phrase : *c.words) {
      const std::string_view first = first_phrase_word(phrase);
      if (first.empty()) continue;
      word_leads_.set(lead_of(first));
      add_once(by_word_[std::string(first)], number);
    }
    return;
  }
  if (c.hosts) {
    by_host_.push_back(number);
    return;
  }
  always_.push_back(number);
}

// Whether a word of the text's lower-cased form may be a key of by_word_, as candidates
// tests it: by its leading bytes. The text is ASCII.
bool SignalIndex::words_may_match(std::string_view text) const {
  const std::size_t n = text.size();
  bool in_word = false;
  for (std::size_t i = 0; i < n; ++i) {
    const bool alnum = ascii_alnum(text[i]);
    if (alnum && !in_word) {
      // A word starts here: its lead is its first two bytes, or one byte and a zero.
      const unsigned char second = i + 1 < n && ascii_alnum(text[i + 1]) ? ascii_lower(text[i + 1]) : 0;
      if (word_leads_[static_cast<std::uint16_t>(ascii_lower(text[i]) << 8 | second)]) return true;
    }
    in_word = alnum;
  }
  return false;
}

// Whether the lower-cased name may give candidates as a variable name or by its words;
// true for a name that is not ASCII.
bool SignalIndex::name_may_match(std::string_view name) const {
  if (name.empty()) return false;
  if (static_cast<unsigned char>(name.front()) >= 0x80) return true;
  if (name_leads_[lowered_lead_of(name)]) return true;
  // One pass over the byte pairs: a byte that is not ASCII, a pair that a contained text
  // starts with, or a word whose leading bytes a phrase starts with.
  const std::size_t n = name.size();
  bool in_word = false;
  for (std::size_t at = 0; at < n; ++at) {
    const char c = name[at];
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    const bool has_next = at + 1 < n;
    if (has_next && pairs_[lowered_pair_at(name, at)]) return true;
    const bool alnum = ascii_alnum(c);
    if (alnum && !in_word) {
      const unsigned char second = has_next && ascii_alnum(name[at + 1]) ? ascii_lower(name[at + 1]) : 0;
      if (word_leads_[static_cast<std::uint16_t>(ascii_lower(c) << 8 | second)]) return true;
    }
    in_word = alnum;
  }
  return false;
}

bool SignalIndex::may_match(const FactsRef& facts) const {
  constexpr std::string_view kScheme = "://";
  if (!always_.empty()) return true;
  // Hosts come only from URLs and fields named "host".
  if (facts.notes.find(kScheme) != std::string_view::npos) return true;
  for (const FactRef& field : facts.fields) {
    if (field.value.find(kScheme) != std::string_view::npos || (!field.secret && field.name == "host")) return true;
  }
  const auto words_may = [&](std::string_view text) { return !is_ascii(text) || words_may_match(text); };
  if (words_may(facts.title)) return true;
  for (const std::string& label : facts.labels) {
    if (words_may(label)) return true;
  }
  if (facts.variable && name_may_match(*facts.variable)) return true;
  for (const FactRef& field : facts.fields) {
    const std::string_view value = field.value;
    if (!value.empty()) {
      if (!by_first_byte_[static_cast<unsigned char>(value.front())].empty()) return true;
      if (std::any_of(value.begin(), value.end(), [&](char c) { return contained_[static_cast<unsigned char>(c)]; })) {
        return true;
      }
    }
    // A field named as the variable, up to case, reads the same as its lower-cased name.
    const bool as_variable = facts.variable && field.name.size() == facts.variable->size() &&
                             std::equal(field.name.begin(), field.name.end(), facts.variable->begin(),
                                        [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
    if (!as_variable && name_may_match(field.name)) return true;
    if (!field.secret && field.name != "public_key" && words_may(value)) return true;
  }
  return false;
}

void SignalIndex::candidates(const FactsView& view, std::vector<std::uint32_t>& out) const {
  out.clear();
  add_all(out, always_);
  for (std::string_view value : view.values) {
    if (value.empty()) continue;
    add_all(out, by_first_byte_[static_cast<unsigned char>(value.front())]);
    // One pass over the value says whether any filed byte is in it at all.
    if (std::none_of(value.begin(), value.end(), [&](char c) { return contained_.test(static_cast<unsigned char>(c)); })) {
      continue;
    }
    for (const auto& [byte, postings] : by_contained_byte_) {
      if (value.find(byte) != std::string_view::npos) add_all(out, postings);
    }
  }
  for (const std::string_view name : view.variable_names) {
    if (!name.empty() && name_leads_.test(lead_of(name))) {
      if (const auto it = by_name_.find(name); it != by_name_.end()) add_all(out, it->second);
    }
    for (std::size_t at = 0; at + 1 < name.size(); ++at) {
      if (const std::uint16_t pair = pair_at(name, at); pairs_.test(pair)) add_all(out, by_pair_.find(pair)->second);
    }
  }
  if (!by_word_.empty()) {
    for (const WordList list : view.word_lists) {
      for (const std::string_view word : list) {
        if (word.empty() || !word_leads_.test(lead_of(word))) continue;
        if (const auto it = by_word_.find(word); it != by_word_.end()) add_all(out, it->second);
      }
    }
  }
  if (!view.hosts.empty()) add_all(out, by_host_);
  if (out.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
}

}  // namespace tovrel::vault::providers
