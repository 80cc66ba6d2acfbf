// The envelope of every relay answer, {"ok", "result", "error"}, as the relay's clients read
// it (relay sync's typed calls and the companion's connect client). The relay writes it
// through the broker's wire writer (agent/wire's `WireResponse`), which this record reads
// unchanged. Each key may be absent: a caller decides what an ok answer without a result, or
// a refusal without an error, means.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_fields.hpp"

namespace tovrel_relay::api {

// The error object of a refusal; the relay writes both members.
struct EnvelopeError {
  std::string code;
  std::string message;

  static constexpr std::string_view kName = "EnvelopeError";
  static constexpr auto fields() {
    using tovrel::json::fields::field;
    using tovrel::json::fields::Need;
    return std::tuple{field("code", &EnvelopeError::code, Need::defaulted),
                      field("message", &EnvelopeError::message, Need::defaulted)};
  }
};

template <class T>
struct Envelope {
  bool ok = false;
  std::optional<T> result;
  std::optional<EnvelopeError> error;

  static constexpr std::string_view kName = "Envelope";
  static constexpr auto fields() {
    using tovrel::json::fields::field;
    using tovrel::json::fields::Need;
    return std::tuple{field("ok", &Envelope::ok), field("result", &Envelope::result, Need::defaulted),
                      field("error", &Envelope::error, Need::defaulted)};
  }
};

}  // namespace tovrel_relay::api
