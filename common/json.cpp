/*
 * Turns JSON text into values under rules stricter than the library's own, and reads typed members
 * out of the result. The parse functions run the library's event parser over a handler that builds
 * the tree on an explicit stack, bounds nesting, and refuses, marks or overwrites repeated keys. A
 * second handler only bounds depth for a caller's own handler, while `member_text` cuts a member's
 * raw text out without building the surrounding tree. `RecordReader` then checks an object's
 * member names and reads its fields, keeping the first fault until `finish` returns it, so reads
 * come first and `finish` last.
 */
#include "common/json.hpp"

#include <limits>
#include <set>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/json_bounded.hpp"
#include "common/json_fields.hpp"
#include "common/json_found.hpp"
#include "common/json_sources.hpp"
#include "common/secret.hpp"

namespace tovrel::json {
namespace {

// Overwrites every string of a value before it is dropped; a loop, so any nesting is fine.
template <class J>
void wipe_all_strings(J& root) {
  // The pointers stay valid during the walk because only string bytes change; no container gains
  // or loses an element.
  std::vector<J*> left{&root};
  while (!left.empty()) {
    J& value = *left.back();
    left.pop_back();
    if (value.is_string()) {
      // A reference to the stored string is needed here: wiping a copy would leave the original
      // bytes in memory.
      auto& text = value.template get_ref<typename J::string_t&>();
      wipe(text.data(), text.size());
    } else if (value.is_structured()) {
      for (auto& element : value) left.push_back(&element);
    }
  }
}

// Builds the document while refusing duplicate keys; nlohmann's own DOM parser keeps the
// last value of a repeated key, which would let a crafted record say two things at once.
template <class J>
class StrictSax : public nlohmann::json_sax<J> {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // The member name is kept as a view, so the caller's text must outlive the parse. `root` is
  // written in place and must outlive it too.
  StrictSax(J& root, std::size_t max_depth, std::string_view later_wins_member, bool mark_repeats = false,
            bool later_wins_everywhere = false)
      : root_(root),
        max_depth_(max_depth),
        later_wins_member_(later_wins_member),
        mark_repeats_(mark_repeats),
        later_wins_everywhere_(later_wins_everywhere) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(binary_t& v) override { return put(J::binary(std::move(v))); }

  // The size hint is ignored, since JSON text does not announce how many elements a container has.
  bool start_object(std::size_t) override { return open(J::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_array() override { return close(); }

  // Decides about a repeat before its value is parsed. The set keeps its own copy of the key,
  // which leaves `k` free to be moved into `pending_key`. Marking is tested first, so with marking
  // on a repeat never reaches the refusal.
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    const bool repeated = !f.keys.insert(k).second;
    if (repeated && mark_repeats_) {
      // Marked for the reader; the later value replaces the earlier one, which is wiped.
      f.value->emplace(string_t(kRepeatedKeyMark) + k, J(true));
      // From here on the frame lets `place` look for an old value and replace it. For
      // {"a":1,"a":2} the object ends with a = 2 plus one mark; a third "a" leaves the mark as it
      // is, because `emplace` does not overwrite.
      f.later_wins = true;
    } else if (repeated && !f.later_wins) {
      error_ = fmt::format("The JSON text has the key \"{}\" twice in one object.", k);
      return false;
    }
    // Held until the value arrives: `place` stores the value under it, and `open` compares it with
    // the name whose object may repeat keys.
    f.pending_key = std::move(k);
    return true;
  }

  // Returning false ends the parse. A number too large for a double, such as 1e999, also arrives
  // here, not just broken syntax.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (error_.empty()) error_ = fmt::format("The JSON text is not valid (at byte {}).", position);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // One open array or object. `value` points into the parent container, which may be a vector that
  // moves its elements when it grows. That is sound because a parent receives its next child only
  // after this frame is popped.
  struct Frame {
    J* value;
    bool later_wins;
    std::set<string_t> keys;
    string_t pending_key;
  };

  // Stores a finished scalar or a still empty container where it belongs and returns its address,
  // which `open` keeps in the new frame. With no frame open, the value is the document itself.
  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    // Only frames that tolerate repeats pay for this lookup; elsewhere `key` has already refused a
    // second occurrence.
    if (f.later_wins) {
      if (auto it = f.value->find(f.pending_key); it != f.value->end()) {
        // The wipe must precede the assignment, which releases the old strings and with them the
        // last way to reach their bytes.
        wipe_all_strings(*it);
        *it = std::move(v);
        return &*it;
      }
    }
    if constexpr (std::is_same_v<J, OrderedJson>) {
      // The key is new (`key` checked it): appended without the ordered map's linear search,
      // which would make a wide object cost the square of its width.
      using Members = typename J::object_t;
      auto& members = static_cast<typename Members::Container&>(f.value->template get_ref<Members&>());
      // The key can be moved out since the frame's set has its own copy. It is empty or
      // unspecified afterwards, so nothing may read `pending_key` until the next `key` event.
      members.emplace_back(std::move(f.pending_key), std::move(v));
      return &members.back().second;
    }
    // The key is absent at this point, either because `key` saw it for the first time or because
    // the lookup above found nothing, so `emplace` inserts and yields the new slot.
    return &*f.value->emplace(f.pending_key, std::move(v)).first;
  }

  bool put(J&& v) {
    place(std::move(v));
    return true;
  }

  // Tested before anything is stored. With a bound of 2, [[1]] passes, as the stack holds 0 and
  // then 1 frames, while the third bracket of [[[1]]] meets 2 frames and fails. Scalars do not
  // count, so a bound of 0 still admits a bare number.
  bool open(J&& v) {
    if (stack_.size() >= max_depth_) {
      error_ = fmt::format("The JSON text is nested more than {} levels deep.", max_depth_);
      return false;
    }
    // Must be worked out before `place`, which moves `v` and may move the parent's `pending_key`.
    // The permission covers the named object alone and is not inherited: with the name "env",
    // {"env":{"A":1,"A":2}} gives A = 2, but {"env":{"x":{"A":1,"A":2}}} is refused.
    const bool later_wins = later_wins_everywhere_ ||
                            (!later_wins_member_.empty() && v.is_object() && !stack_.empty() &&
                             stack_.back().value->is_object() && stack_.back().pending_key == later_wins_member_);
    J* slot = place(std::move(v));
    stack_.push_back(Frame{slot, later_wins, {}, {}});
    return true;
  }

  // Nothing has to be attached here, because `open` already put the container into its parent and
  // later children were written through the frame's pointer.
  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  std::size_t max_depth_;
  std::string_view later_wins_member_;
  bool mark_repeats_ = false;
  bool later_wins_everywhere_ = false;
  std::vector<Frame> stack_;
  std::string error_;
};

// The final `true` passed to the parser makes it demand the end of input after the value, so
// trailing text other than whitespace is an error. A tree left half built by a failure is not
// returned.
template <class J>
Result<J> parse_with(std::string_view text, std::size_t max_depth, std::string_view later_wins_member = {},
                     bool mark_repeats = false, bool later_wins_everywhere = false) {
  J root;
  StrictSax<J> sax(root, max_depth, later_wins_member, mark_repeats, later_wins_everywhere);
  const bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    return fail("invalid_json", sax.error().empty() ? std::string("The JSON text is not valid.") : sax.error());
  }
  return root;
}

// Passes every event on, and stops an array or object that would nest deeper than the bound.
class DepthBoundSax : public nlohmann::json_sax<Json> {
 public:
  // The inner handler is held by reference and must live as long as the parse.
  DepthBoundSax(nlohmann::json_sax<Json>& inner, std::size_t max_depth) : inner_(inner), max_depth_(max_depth) {}

  bool null() override { return inner_.null(); }
  bool boolean(bool v) override { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) override { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return inner_.number_float(v, s); }
  bool string(string_t& v) override { return inner_.string(v); }
  bool binary(binary_t& v) override { return inner_.binary(v); }
  bool key(string_t& k) override { return inner_.key(k); }
  // The depth test comes first, so the inner handler never sees the start of a container beyond
  // the bound. The refusal just ends the parse: the inner handler gets no `parse_error` call for
  // it.
  bool start_object(std::size_t n) override { return deeper() && inner_.start_object(n); }
  bool end_object() override { return shallower() && inner_.end_object(); }
  bool start_array(std::size_t n) override { return deeper() && inner_.start_array(n); }
  bool end_array() override { return shallower() && inner_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) override {
    return inner_.parse_error(position, token, e);
  }

 private:
  // Counts the container being opened: with a bound of 2 the third nested start makes the depth 3
  // and returns false. This is the same limit that `StrictSax` applies.
  bool deeper() { return ++depth_ <= max_depth_; }
  // Returns true only so that it can be chained before the inner call. The parser pairs each end
  // with an earlier start, so the count does not drop below zero.
  bool shallower() {
    --depth_;
    return true;
  }

  nlohmann::json_sax<Json>& inner_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string token that opens at `at` (a quote) in a well-formed text.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at `at` in a well-formed text, found by counting brackets
// (no recursion, whatever the nesting).
std::size_t value_end(std::string_view text, std::size_t at) {
  // For [1,[2]] the depth goes 1, 2, 1, 0, and the last bracket at 6 gives the end 7. One counter
  // serves both bracket kinds, which relies on the text being well formed.
  std::size_t depth = 0;
  std::size_t i = at;
  while (i < text.size()) {
    const char c = text[i];
    // Strings are jumped over whole, so brackets and commas inside them are not counted. At depth
    // 0 the string is itself the value.
    if (c == '"') {
      i = string_end(text, i);
      if (depth == 0) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the enclosing container and ends a bare number or
      // literal, as in {"a":1}; it is left out of the value.
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || is_json_space(c))) {
      return i;
    }
    ++i;
  }
  return i;
}

// Returns the text's size when only whitespace remains, so callers test the bound before reading a
// character.
std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

// Null means "not an object" or "no such key". A member that holds JSON null is found and
// returned. The pointer refers into `object`.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// One value through the document reader (json_sources.hpp) that every record reader of the
// tree shares, or the reader's fault text.
template <class T>
Expected<T, std::string> read_one(const Json& value) {
  auto read = fields::read_document<T>(value);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// The same in the record wording, whose callers give one sentence per type of fault.
template <class T>
Result<T> read_worded(const Json& value, std::string_view must) {
  auto read = read_one<T>(value);
  if (!read) return fail("invalid_input", std::string(must));
  return std::move(*read);
}

}  // namespace

Result<Json> parse_strict(std::string_view text, std::size_t max_depth) { return parse_with<Json>(text, max_depth); }

Result<OrderedJson> parse_strict_ordered(std::string_view text, std::size_t max_depth) {
  return parse_with<OrderedJson>(text, max_depth);
}

Result<Json> parse_strict(std::string_view text, std::size_t max_depth, std::string_view later_wins_member) {
  return parse_with<Json>(text, max_depth, later_wins_member);
}

Result<Json> parse_marking_repeats(std::string_view text, std::size_t max_depth) {
  return parse_with<Json>(text, max_depth, {}, true);
}

// Drops the fault text; the caller tells failure by `is_discarded()`, a state that no valid JSON
// text produces.
Json parse_or_discarded(std::string_view text, std::size_t max_depth) {
  auto parsed = parse_with<Json>(text, max_depth);
  return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

OrderedJson parse_ordered_or_discarded(std::string_view text, std::size_t max_depth) {
  auto parsed = parse_with<OrderedJson>(text, max_depth);
  return parsed ? std::move(*parsed) : OrderedJson(OrderedJson::value_t::discarded);
}

// Repeats are accepted in objects at any depth and leave no mark, so {"a":1,"a":2} becomes a = 2
// and the replaced value is wiped.
Result<Json> parse_keeping_later(std::string_view text, std::size_t max_depth) {
  return parse_with<Json>(text, max_depth, {}, false, true);
}

// Repeated keys are not checked here: key events reach the handler unchanged. False can mean
// invalid text, too much depth or a handler that stopped.
bool sax_parse_bounded(std::string_view text, nlohmann::json_sax<Json>& handler, std::size_t max_depth) {
  DepthBoundSax bounded(handler, max_depth);
  return Json::sax_parse(text.begin(), text.end(), &bounded, nlohmann::detail::input_format_t::json, true);
}

// Tests syntax only; repeated keys and deep nesting do not make it false.
bool is_json_text(std::string_view text) { return Json::accept(text); }

// Returns the value exactly as written, so number spelling and member order survive: key `a` in
// {"a": 1.0 , "b":2} gives the bytes 6 to 8, 1.0. The result is a view into `object_text` and
// lives no longer than it. The first match wins and the text after it is not examined.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  std::size_t i = skip_space(object_text, 0);
  if (i >= object_text.size() || object_text[i] != '{') return std::nullopt;
  i = skip_space(object_text, i + 1);
  while (i < object_text.size() && object_text[i] == '"') {
    const std::size_t key_end = string_end(object_text, i);
    const std::string_view token = object_text.substr(i, key_end - i);
    // The token still has its quotes, hence the 2 extra bytes and the offset of 1. This comparison
    // needs no parse, which is kept for keys containing a backslash.
    bool same = token.size() == key.size() + 2 && token.substr(1, key.size()) == key;
    if (!same && token.find('\\') != std::string_view::npos) {
      // An escaped key is compared by its value.
      auto name = parse_with<Json>(token, 1);
      same = name && name->is_string() && name->get_ref<const std::string&>() == key;
    }
    i = skip_space(object_text, key_end);
    if (i >= object_text.size() || object_text[i] != ':') return std::nullopt;
    const std::size_t start = skip_space(object_text, i + 1);
    const std::size_t end = value_end(object_text, start);
    if (same) return object_text.substr(start, end - start);
    i = skip_space(object_text, end);
    // Anything but a comma, normally the closing brace, ends the search with the key not found.
    if (i >= object_text.size() || object_text[i] != ',') return std::nullopt;
    i = skip_space(object_text, i + 1);
  }
  return std::nullopt;
}

bool repeated(const Json& object, std::string_view key) {
  return object.is_object() && object.contains(std::string(kRepeatedKeyMark) + std::string(key));
}

// Checks the shape of the record up front and notes at most one fault: not an object, then an
// unknown member, then a missing one. Construction itself reports nothing; the fault surfaces in
// `finish`.
RecordReader::RecordReader(const Json& object, std::string_view record, std::span<const std::string_view> members,
                           std::string_view fault_code, Listed listed, Wording wording)
    : object_(object), record_(record), fault_code_(fault_code), wording_(wording) {
  const bool file = wording == Wording::data_file;
  if (!object.is_object()) {
    note(file ? data_file::invalid_type(object, record) : fmt::format("{} must be a JSON object", record));
    return;
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (auto name : members) known = known || it.key() == name;
    if (!known) {
      note(file ? words::unknown_field(it.key(), members)
                : fmt::format("{} has the unknown member \"{}\"", record, it.key()));
      return;
    }
  }
  // Presence is enough here, so a member holding null counts as present. The order of `members`
  // decides which absent name is reported.
  if (listed == Listed::must_be_present) {
    for (auto name : members) {
      if (!object.contains(name)) {
        note(file ? words::missing_field(name) : fmt::format("{} lacks \"{}\"", record, name));
        return;
      }
    }
  }
}

const Json* RecordReader::find(std::string_view name) const { return member(object_, name); }

// Treats a null member like an absent one, unlike `find`.
const Json* RecordReader::present(std::string_view name) const {
  const Json* value = member(object_, name);
  return value == nullptr || value->is_null() ? nullptr : value;
}

bool RecordReader::is_null(std::string_view name) const {
  const Json* value = member(object_, name);
  return value != nullptr && value->is_null();
}

// The two wordings differ on null: for a data file a null member is returned, leaving the type
// reader to fault it, while otherwise it counts as lacking.
const Json* RecordReader::required(std::string_view name) {
  if (wording_ == Wording::data_file) {
    const Json* value = find(name);
    if (value == nullptr) note(words::missing_field(name));
    return value;
  }
  const Json* value = present(name);
  if (value == nullptr) note(fmt::format("{} lacks \"{}\"", record_, name));
  return value;
}

// The wording picks the reader as well as the sentence: `data_file::text` passes on the shared
// reader's own fault text, `read_text` replaces it with a fixed one.
std::string RecordReader::text(std::string_view name) {
  if (wording_ == Wording::data_file) return required_with<std::string>(name, data_file::text);
  return required_with<std::string>(name, read_text);
}

std::optional<std::string> RecordReader::optional_text(std::string_view name) {
  if (wording_ == Wording::data_file) return optional_with<std::string>(name, data_file::text);
  return optional_with<std::string>(name, read_text);
}

std::uint64_t RecordReader::u64(std::string_view name) {
  if (wording_ == Wording::data_file) return required_with<std::uint64_t>(name, data_file::u64);
  return required_with<std::uint64_t>(name, read_u64);
}

// Uses `read_u32` under both wordings, so the range sentence is the same for data files.
std::uint32_t RecordReader::u32(std::string_view name) { return required_with<std::uint32_t>(name, read_u32); }

std::optional<std::uint64_t> RecordReader::optional_u64(std::string_view name) {
  if (wording_ == Wording::data_file) return optional_with<std::uint64_t>(name, data_file::u64);
  return optional_with<std::uint64_t>(name, read_u64);
}

std::optional<std::uint32_t> RecordReader::optional_u32(std::string_view name) {
  return optional_with<std::uint32_t>(name, read_u32);
}

std::vector<std::string> RecordReader::texts(std::string_view name) {
  if (wording_ == Wording::data_file) return required_with<std::vector<std::string>>(name, data_file::texts);
  return required_with<std::vector<std::string>>(name, read_texts);
}

std::optional<std::vector<std::string>> RecordReader::optional_texts(std::string_view name) {
  if (wording_ == Wording::data_file) return optional_with<std::vector<std::string>>(name, data_file::texts);
  return optional_with<std::vector<std::string>>(name, read_texts);
}

std::vector<std::uint64_t> RecordReader::u64s(std::string_view name) {
  return required_with<std::vector<std::uint64_t>>(name, read_u64s);
}

// On a null pointer `required` has already noted the fault, so it is only passed on. A value of
// the wrong type is noted here and also gives a null pointer.
const Json* RecordReader::object(std::string_view name) {
  const Json* value = required(name);
  if (value == nullptr || value->is_object()) return value;
  note_member(name, wording_ == Wording::data_file ? data_file::invalid_type(*value, "a JSON object") : "must be an object");
  return nullptr;
}

// Keeps the first fault and ignores later ones, which lets a caller read field after field and
// check once at the end.
void RecordReader::note(std::string message) {
  if (!error_) error_ = Error{std::string(fault_code_), std::move(message)};
}

// Data file messages go out as they are; the record wording adds the place, as in "rec.size: must
// fit in 32 bits".
void RecordReader::note_member(std::string_view name, std::string_view message) {
  if (wording_ == Wording::data_file) {
    note(std::string(message));
  } else {
    note(fmt::format("{}.{}: {}", record_, name, message));
  }
}

// Hands the stored error over by move, so call it once, after the last read.
Status RecordReader::finish() {
  if (error_) return fail(std::move(*error_));
  return {};
}

Result<std::string> RecordReader::read_text(const Json& value) {
  return read_worded<std::string>(value, "must be a string");
}

Result<std::uint64_t> RecordReader::read_u64(const Json& value) {
  // The parser holds an integer written without sign, fraction or exponent, and within 64
  // bits, as unsigned; "-0", "7.0", "7e0" and larger numbers have other types.
  if (!value.is_number_unsigned()) return fail("invalid_input", "must be an unsigned integer");
  return read_worded<std::uint64_t>(value, "must be an unsigned integer");
}

// Range is tested on the 64-bit value before narrowing: 4294967295 passes, 4294967296 is refused
// instead of wrapping to 0.
Result<std::uint32_t> RecordReader::read_u32(const Json& value) {
  auto n = read_u64(value);
  if (!n) return fail(n.error());
  if (*n > std::numeric_limits<std::uint32_t>::max()) return fail("invalid_input", "must fit in 32 bits");
  return static_cast<std::uint32_t>(*n);
}

Result<std::vector<std::string>> RecordReader::read_texts(const Json& value) {
  return read_worded<std::vector<std::string>>(value, "must be an array of strings");
}

// The first bad element fails the whole list, with that element's message and no index. An empty
// array gives an empty list.
Result<std::vector<std::uint64_t>> RecordReader::read_u64s(const Json& value) {
  if (!value.is_array()) return fail("invalid_input", "must be an array of unsigned integers");
  std::vector<std::uint64_t> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    auto n = read_u64(element);
    if (!n) return fail(n.error());
    list.push_back(*n);
  }
  return list;
}

Result<std::map<std::string, std::string>> RecordReader::read_string_map(const Json& value) {
  return read_worded<std::map<std::string, std::string>>(value, "must be an object of strings");
}

Result<bool> RecordReader::read_bool(const Json& value) { return read_worded<bool>(value, "must be true or false"); }

namespace data_file {

std::string invalid_type(const Json& v, std::string_view expected) { return words::invalid_type(v, expected); }

std::string invalid_length(std::size_t length, std::string_view expected) {
  return words::invalid_length(length, expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return words::unknown_variant(name, expected);
}

Read<std::string> text(const Json& v) { return read_one<std::string>(v); }
Read<std::vector<std::string>> texts(const Json& v) { return read_one<std::vector<std::string>>(v); }
Read<std::uint64_t> u64(const Json& v) { return read_one<std::uint64_t>(v); }
Read<bool> boolean(const Json& v) { return read_one<bool>(v); }

// Yields the position in `names`, so the order of that list is part of the contract with the
// caller. With names a and b, both "b" and {"b":null} give 1, while {"b":1} is an invalid type and
// "c" an unknown variant. The size test must come before `begin()` is read, as an empty object has
// no first member.
Read<std::size_t> variant(const Json& v, std::string_view enum_name, std::span<const std::string_view> names) {
  // The data files' own enumeration form: a name, or an object of one name holding null.
  std::string_view name;
  if (v.is_string()) {
    name = v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::unexpected(invalid_type(v, fmt::format("enum {}", enum_name)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(unknown_variant(name, names));
}

}  // namespace data_file

void wipe_strings(Json& value) { wipe_all_strings(value); }
void wipe_strings(OrderedJson& value) { wipe_all_strings(value); }

// Indent -1 gives compact output, and line breaks inside strings are escaped, so the result is a
// single line. The `replace` handler puts U+FFFD in place of invalid UTF-8, where the default
// would throw.
std::string dump_line(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_line(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace tovrel::json
