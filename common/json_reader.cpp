#include "common/json_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovrel::json_reader {
namespace {

std::string found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string listed(std::span<const std::string_view> names, bool one_of) {
  if (names.empty()) return "no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2 && !one_of) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return out;
}

}  // namespace

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return fmt::format("unknown field `{}`, expected {}", name, listed(expected, true));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return fmt::format("unknown variant `{}`, expected {}", name, listed(expected, false));
}

Problem first_unknown_field(const Json& object, std::span<const std::string_view> expected) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(expected.begin(), expected.end(), it.key()) == expected.end()) return unknown_field(it.key(), expected);
  }
  return std::nullopt;
}

Read<std::string> text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Read<std::vector<std::string>> texts(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Read<std::uint64_t> u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", n));
  }
  return std::unexpected(invalid_type(v, "u64"));
}

Read<bool> boolean(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Read<std::size_t> variant(const Json& v, std::string_view enum_name, std::span<const std::string_view> names) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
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

}  // namespace tovrel::json_reader
