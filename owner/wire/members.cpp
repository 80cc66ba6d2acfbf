/*
 * Turns the members of a JSON object into C++ values and collects faults instead of stopping at
 * each. The typed readers find their member with `get` and convert it through `read_one`, which
 * files a failed conversion under the member's key. A default value may therefore hide a fault,
 * and only `finish` tells the two apart.
 */
#include "owner/wire/members.hpp"

namespace tovrel::owner::wire {

using json::Json;
using RR = json::RecordReader;

// Keeps a reference to the object and copies nothing, so the document must outlive the reader too.
Members::Members(const Json& object, std::string_view record) : object_(object), record_(record) {}

const Json* Members::get(std::string_view key, bool required) {
  if (error_) return nullptr;
  // Asked before the lookup, so a repeated key is a fault even for an optional member or a null
  // value.
  if (json::repeated(object_, key)) {
    fault(key, "stands twice");
    return nullptr;
  }
  auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) {
    if (required) fault(key, it == object_.end() ? "is missing" : "is null");
    return nullptr;
  }
  return &*it;
}

void Members::fault(std::string_view key, std::string_view detail) {
  // Later faults are dropped. Record "item" with key "name" absent gives "item.name: is missing".
  if (!error_) error_ = ReadError{fmt::format("{}.{}: {}", record_, key, detail)};
}

std::expected<void, ReadError> Members::finish() {
  if (error_) return std::unexpected(*error_);
  return {};
}

// The view points into `value` and must not outlive it. {"a": null} gives "a", while {"a": 1}
// gives an empty name.
std::string_view enum_name(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return value.begin().key();
  return {};
}

namespace {
template <class T, class Read>
std::optional<T> read_one(Members& m, std::string_view key, const Json* v, Read read) {
  // Nothing to report here: either `get` has already recorded the fault or an optional member is
  // absent.
  if (!v) return std::nullopt;
  auto r = read(*v);
  if (!r) {
    m.fault(key, r.error().message);
    return std::nullopt;
  }
  return std::optional<T>(std::move(*r));
}
}  // namespace

std::string Members::text(std::string_view key) {
  return read_one<std::string>(*this, key, get(key, true), RR::read_text).value_or(std::string());
}
// Only absence and null are excused; a member of the wrong type is still recorded as a fault.
std::string Members::text_or_empty(std::string_view key) { return optional_text(key).value_or(std::string()); }
std::optional<std::string> Members::optional_text(std::string_view key) {
  return read_one<std::string>(*this, key, get(key, false), RR::read_text);
}
std::uint64_t Members::u64(std::string_view key) {
  return read_one<std::uint64_t>(*this, key, get(key, true), RR::read_u64).value_or(0);
}
std::optional<std::uint64_t> Members::optional_u64(std::string_view key) {
  return read_one<std::uint64_t>(*this, key, get(key, false), RR::read_u64);
}
std::uint32_t Members::u32(std::string_view key) {
  return read_one<std::uint32_t>(*this, key, get(key, true), RR::read_u32).value_or(0);
}
std::optional<std::uint32_t> Members::optional_u32(std::string_view key) {
  return read_one<std::uint32_t>(*this, key, get(key, false), RR::read_u32);
}
bool Members::boolean(std::string_view key) {
  return read_one<bool>(*this, key, get(key, true), RR::read_bool).value_or(false);
}
std::vector<std::string> Members::texts(std::string_view key) {
  return read_one<std::vector<std::string>>(*this, key, get(key, true), RR::read_texts)
      .value_or(std::vector<std::string>());
}

}  // namespace tovrel::owner::wire
