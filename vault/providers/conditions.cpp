/*
 * Decides whether an item's facts meet the conditions of a signal. Conditions::matches requires
 * each condition that is present to hold, and one hit among the item's values, names, hosts or
 * word lists is enough for a condition. Token and JSON conditions share a streaming reader that
 * collects the wanted top-level strings, after which accepted compares them with the listed texts.
 * Input that cannot be read counts as no match.
 */
#include "common/json_bounded.hpp"
#include "vault/providers/catalog.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace tovrel::vault::providers {
namespace {

using Texts = std::vector<std::string>;
using Views = std::vector<std::string_view>;

// An empty list of texts matches nothing. `test` is a plain function pointer, so the lambdas
// passed to it cannot capture.
bool any_value(const Views& values, const Texts& texts, bool (*test)(std::string_view, std::string_view)) {
  for (std::string_view v : values) {
    for (const std::string& t : texts) {
      if (test(v, t)) return true;
    }
  }
  return false;
}

bool in_charset(char c, Charset chars) {
  const bool digit = c >= '0' && c <= '9';
  const bool lower = c >= 'a' && c <= 'z';
  const bool upper = c >= 'A' && c <= 'Z';
  switch (chars) {
    case Charset::LowerHex: return digit || (c >= 'a' && c <= 'f');
    case Charset::UpperAlnum: return digit || upper;
    case Charset::Alnum: return digit || lower || upper;
    case Charset::Token: return digit || lower || upper || c == '-' || c == '_' || c == '.';
  }
  return false;
}

// The length limits count only what follows the start. With the starts "k-" and "k-x-" and both
// limits 4, "k-x-1234" fails the first start, whose tail "x-1234" has 6 characters, and passes the
// second with "1234". That is why a failed start moves on to the next one instead of answering
// false.
bool has_shape(std::string_view value, const Shape& shape) {
  for (const std::string& start : shape.starts) {
    if (!value.starts_with(start)) continue;
    const std::string_view tail = value.substr(start.size());
    if (tail.size() < shape.min_len || tail.size() > shape.max_len) continue;
    if (std::all_of(tail.begin(), tail.end(), [&](char c) { return in_charset(c, shape.chars); })) return true;
  }
  return false;
}

// Every wanted name must be present with one of its texts, compared byte for byte; extra members
// in `found` do not matter.
bool accepted(const NamedFields& wanted, const std::map<std::string, std::string>& found) {
  for (const auto& [name, texts] : wanted) {
    auto it = found.find(name);
    if (it == found.end() || std::find(texts.begin(), texts.end(), it->second) == texts.end()) return false;
  }
  return true;
}

// Pasted values are outside input: deeper nesting than any key file or token payload has
// makes the value no match instead of growing the reader's state without bound.
constexpr std::size_t kMaxNesting = json::kDefaultMaxDepth;

// Keeps the top-level members with the wanted names whose values are JSON strings; every
// other value is skipped without being kept.
class NamedFieldsReader : public nlohmann::json_sax<json::Json> {
 public:
  // Only a reference is kept, so the wanted map must outlive the reader.
  explicit NamedFieldsReader(const NamedFields& wanted) : wanted_(wanted) {}

  std::map<std::string, std::string> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& s) override {
    // Depth 1 is inside the top-level object. In {"iss":["a"],"role":"b"} the "a" arrives at depth
    // 2 and is skipped, while "b" is kept if "role" is wanted.
    if (depth_ == 1 && key_ && wanted_.contains(*key_)) {
      // A repeated member makes the object unreadable, as for the strict reader.
      if (!found.emplace(*key_, s).second) return false;
    }
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // Refuses a second top-level object and any object that would go deeper than kMaxNesting.
    if ((depth_ == 0 && started_) || depth_ >= kMaxNesting) return false;
    started_ = true;
    ++depth_;
    key_.reset();
    return true;
  }
  bool key(string_t& k) override {
    // Names in nested objects are ignored, so an inner member cannot stand in for a top-level one
    // of the same name.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    key_.reset();
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || depth_ >= kMaxNesting) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    if (depth_ == 0) return false;  // the top level must be an object
    if (depth_ == 1) key_.reset();
    return true;
  }

  const NamedFields& wanted_;
  std::size_t depth_ = 0;
  bool started_ = false;
  std::optional<std::string> key_;
};

// Nothing is returned when the parse fails, even if some members were already collected; a
// readable object without wanted members gives an empty map.
std::optional<std::map<std::string, std::string>> named_fields(std::string_view text, const NamedFields& wanted) {
  NamedFieldsReader reader(wanted);
  if (!json::sax_parse_bounded(text, reader, kMaxNesting)) return std::nullopt;
  return std::move(reader.found);
}

bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Needs exactly three parts separated by dots and reads only the middle one. The header and the
// signature are not examined, so a match tells what the token states, not that it is genuine.
bool jwt_matches(std::string_view value, const NamedFields& claims) {
  value = text::trim_white_space(value);
  const std::size_t first = value.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = value.find('.', first + 1);
  if (second == std::string_view::npos || value.find('.', second + 1) != std::string_view::npos) return false;
  // For "aa.bbb.c" the dots are at 2 and 6, so this takes 6 - 2 - 1 = 3 characters from position
  // 3: "bbb".
  std::string_view payload = value.substr(first + 1, second - first - 1);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  if (!std::all_of(payload.begin(), payload.end(), is_base64url_char)) return false;
  const auto decoded = codec::base64url_decode(payload);
  if (!decoded) return false;
  // A view into `decoded`, which must stay alive until the parse is done.
  const std::string_view json_text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  const auto found = named_fields(json_text, claims);
  return found && accepted(claims, *found);
}

bool json_matches(std::string_view value, const NamedFields& fields) {
  const std::string_view body = text::trim_white_space(value);
  // Turns away most other values before a parser is set up. SignalIndex::file relies on a match
  // containing "{".
  if (!body.starts_with('{')) return false;
  const auto found = named_fields(body, fields);
  return found && accepted(fields, *found);
}

// With `contains` a text may stand anywhere in a name; without it the whole name must be equal.
bool any_in(const Views& names, const Texts& texts, bool contains) {
  for (std::string_view n : names) {
    for (const std::string& t : texts) {
      if (contains ? n.find(t) != std::string_view::npos : n == t) return true;
    }
  }
  return false;
}

// Accepts the listed host and its subdomains. For "example.com" (11 characters), "api.example.com"
// (15) has a "." at 15 - 11 - 1 = 3 and matches, while "badexample.com" has a "d" at 2 and does
// not. The size test keeps that subtraction from wrapping around.
bool host_matches(const std::string& host, const std::string& listed) {
  if (host == listed) return true;
  return host.size() > listed.size() && host.ends_with(listed) && host[host.size() - listed.size() - 1] == '.';
}

}  // namespace

// Different conditions may be met by different values of the same item. Without any condition the
// answer is true, which is why SignalIndex files such a signal under always_. SignalIndex picks
// candidates by what a match must contain, so loosening a condition here needs the same change
// there.
bool Conditions::matches(const FactsView& facts) const {
  const Views& values = facts.values;
  // Values are the original texts, not lower-cased, so these comparisons depend on case.
  if (value_starts && !any_value(values, *value_starts, [](std::string_view v, std::string_view t) {
        return v.starts_with(t);
      })) {
    return false;
  }
  if (value_contains && !any_value(values, *value_contains, [](std::string_view v, std::string_view t) {
        return v.find(t) != std::string_view::npos;
      })) {
    return false;
  }
  if (value_shape &&
      std::none_of(values.begin(), values.end(), [&](std::string_view v) { return has_shape(v, *value_shape); })) {
    return false;
  }
  if (jwt_claims &&
      std::none_of(values.begin(), values.end(), [&](std::string_view v) { return jwt_matches(v, *jwt_claims); })) {
    return false;
  }
  if (json_fields &&
      std::none_of(values.begin(), values.end(), [&](std::string_view v) { return json_matches(v, *json_fields); })) {
    return false;
  }
  // The names come lower-cased from FactsView and include field names as well as the item's
  // variable, so a listed text with an upper-case ASCII letter would not match.
  if (env_names && !any_in(facts.variable_names, *env_names, false)) return false;
  if (env_name_contains && !any_in(facts.variable_names, *env_name_contains, true)) return false;
  if (hosts && std::none_of(facts.hosts.begin(), facts.hosts.end(), [&](const std::string& h) {
        return std::any_of(hosts->begin(), hosts->end(), [&](const std::string& l) { return host_matches(h, l); });
      })) {
    return false;
  }
  // A phrase must lie within one list: a title ending in "github" and a label "token" do not
  // together give "github token".
  if (words && std::none_of(facts.word_lists.begin(), facts.word_lists.end(), [&](WordList list) {
        return std::any_of(words->begin(), words->end(), [&](const std::string& p) { return label_has_phrase(list, p); });
      })) {
    return false;
  }
  return true;
}

}  // namespace tovrel::vault::providers
