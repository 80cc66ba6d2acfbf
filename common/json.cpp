#include "common/json.hpp"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace tovrel::json {
namespace {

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

  StrictSax(J& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(binary_t& v) override { return put(J::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(J::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) {
      error_ = fmt::format("The JSON text has the key \"{}\" twice in one object.", k);
      return false;
    }
    f.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (error_.empty()) error_ = fmt::format("The JSON text is not valid (at byte {}).", position);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    J* value;
    std::set<string_t> keys;
    string_t pending_key;
  };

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
    auto [it, inserted] = f.value->emplace(f.pending_key, std::move(v));
    (void)inserted;
    return &*it;
  }

  bool put(J&& v) {
    place(std::move(v));
    return true;
  }

  bool open(J&& v) {
    if (stack_.size() >= max_depth_) {
      error_ = fmt::format("The JSON text is nested more than {} levels deep.", max_depth_);
      return false;
    }
    J* slot = place(std::move(v));
    stack_.push_back(Frame{slot, {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  J& root_;
  std::size_t max_depth_;
  std::vector<Frame> stack_;
  std::string error_;
};

template <class J>
Result<J> parse_with(std::string_view text, std::size_t max_depth) {
  J root;
  StrictSax<J> sax(root, max_depth);
  const bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    return fail("invalid_json", sax.error().empty() ? std::string("The JSON text is not valid.") : sax.error());
  }
  return root;
}

Error wrong_type(std::string_view key, std::string_view kind) {
  return Error{"invalid_input", fmt::format("The field \"{}\" must be {}.", key, kind)};
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<Json> parse_strict(std::string_view text, std::size_t max_depth) { return parse_with<Json>(text, max_depth); }

Result<OrderedJson> parse_strict_ordered(std::string_view text, std::size_t max_depth) {
  return parse_with<OrderedJson>(text, max_depth);
}

Result<std::string> get_string(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return fail(wrong_type(key, "a text"));
  return v->get<std::string>();
}

Result<std::int64_t> get_int(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_number_integer()) return fail(wrong_type(key, "a whole number"));
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(wrong_type(key, "a whole number within the signed 64-bit range"));
  }
  return v->get<std::int64_t>();
}

Result<bool> get_bool(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return fail(wrong_type(key, "true or false"));
  return v->get<bool>();
}

Result<const Json*> get_object(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_object()) return fail(wrong_type(key, "an object"));
  return v;
}

Result<const Json*> get_array(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_array()) return fail(wrong_type(key, "a list"));
  return v;
}

Result<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(wrong_type(key, "a text"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::int64_t>> get_optional_int(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
  auto n = get_int(object, key);
  if (!n) return fail(n.error());
  return std::optional<std::int64_t>(*n);
}

Result<std::optional<bool>> get_optional_bool(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return fail(wrong_type(key, "true or false"));
  return std::optional<bool>(v->get<bool>());
}

Status refuse_unknown_fields(const Json& object, std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return fail("invalid_input", "The record must be a JSON object.");
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (auto a : allowed) known = known || a == it.key();
    if (!known) return fail("invalid_input", fmt::format("The field \"{}\" is not known.", it.key()));
  }
  return {};
}

std::string dump_line(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_line(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace tovrel::json
