/*
 * Converts helper error codes to and from their wire texts and builds the display text of an
 * error. Both conversions use positions in one table, so its order must follow HelperErrorCode:
 * "cancelled" at index 1 is Cancelled.
 */
#include "native/native_error.hpp"

#include <array>

#include <fmt/format.h>

namespace tovrel::native {
namespace {

constexpr std::array<std::string_view, 14> kWireTexts = {
    "invalid_request", "cancelled",           "fallback",     "not_available",   "not_enrolled",
    "locked_out",      "failed",              "keychain_unavailable", "not_found", "biometry_changed",
    "notifications_unavailable", "notifications_denied", "caller_not_allowed", "internal",
};

}  // namespace

std::string_view wire_text(HelperErrorCode code) { return kWireTexts[static_cast<std::size_t>(code)]; }

std::optional<HelperErrorCode> from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kWireTexts.size(); ++i) {
    if (kWireTexts[i] == text) return static_cast<HelperErrorCode>(i);
  }
  return std::nullopt;
}

std::string NativeError::display() const {
  switch (kind) {
    case Kind::InvalidArgument: return "invalid argument: " + text;
    case Kind::HelperMissing: return "the native helper is missing at " + text;
    case Kind::RunFailed: return "the native helper failed to run: " + text;
    case Kind::TimedOut:
      // The cast drops fractions, so a timeout of 1500 ms is shown as 1 s.
      return fmt::format("the native helper did not answer within {} s",
                         std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    case Kind::CallCancelled: return "the native helper call was cancelled";
    case Kind::Protocol: return "the native helper broke the protocol: " + text;
    case Kind::Helper: return fmt::format("{}: {}", wire_text(code), text);
  }
  // Reached only for a kind outside the enumeration.
  return text;
}

// The code field holds Internal for the other kinds too, so it counts only when the kind is
// Helper.
std::string_view NativeError::short_code() const { return kind == Kind::Helper ? wire_text(code) : "client"; }

}  // namespace tovrel::native
