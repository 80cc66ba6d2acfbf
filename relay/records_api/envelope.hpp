// The envelope of every relay answer, {"ok", "result", "error"}, as the relay's clients read
// it (relay sync's typed calls, the companion's connect client and the team client). The relay
// writes it through the broker's wire writer (agent/wire's `WireResponse`), which this record
// reads unchanged. Each key may be absent: a caller decides what an ok answer without a result,
// or a refusal without an error, means.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_fields.hpp"

namespace tovrel_relay::api {

// How a client reads the error object. Relay sync and the connect client take a missing code
// or message as empty and skip other members; the team client refuses the whole body unless the
// object holds exactly the two, so a proxy's own error shape is never shown as the relay's.
enum class ErrorReading : bool { lenient, exact };

// The error object of a refusal; the relay writes both members.
template <ErrorReading Reading = ErrorReading::lenient>
struct BasicEnvelopeError {
  std::string code;
  std::string message;

  static constexpr std::string_view kName = "EnvelopeError";
  static constexpr bool kStrict = Reading == ErrorReading::exact;
  static constexpr bool kStrictEverywhere = kStrict;
  static constexpr auto fields() {
    using tovrel::json::fields::field;
    using tovrel::json::fields::Need;
    constexpr Need need = kStrict ? Need::required : Need::defaulted;
    return std::tuple{field("code", &BasicEnvelopeError::code, need),
                      field("message", &BasicEnvelopeError::message, need)};
  }
};

using EnvelopeError = BasicEnvelopeError<>;

template <class T, class Error = EnvelopeError>
struct Envelope {
  bool ok = false;
  std::optional<T> result;
  std::optional<Error> error;

  static constexpr std::string_view kName = "Envelope";
  static constexpr auto fields() {
    using tovrel::json::fields::field;
    using tovrel::json::fields::Need;
    return std::tuple{field("ok", &Envelope::ok), field("result", &Envelope::result, Need::defaulted),
                      field("error", &Envelope::error, Need::defaulted)};
  }
};

}  // namespace tovrel_relay::api
