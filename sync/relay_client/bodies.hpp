// The body of a device-link request to a relay, as the relay sync engine fills it.
// Plain value; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_fields.hpp"

namespace tovrel::sync::relay {

struct LinkBody {
  std::string code;
  std::optional<std::string> device_name;  // left out when none
  std::string public_key;

  static constexpr std::string_view kName = "LinkBody";
  static constexpr auto fields() {
    using json::fields::Emit;
    using json::fields::field;
    using json::fields::Need;
    return std::tuple{field("code", &LinkBody::code),
                      field("device_name", &LinkBody::device_name, Need::defaulted, Emit::skip_none),
                      field("public_key", &LinkBody::public_key)};
  }
};

}  // namespace tovrel::sync::relay
