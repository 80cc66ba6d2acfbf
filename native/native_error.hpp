// The errors of the helper programs' client: the fourteen codes a helper may answer with,
// and the one error type of every helper call with its display text. Plain values;
// thread-safe to copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovrel::native {

enum class HelperErrorCode : std::uint8_t {
  InvalidRequest,
  Cancelled,
  Fallback,
  NotAvailable,
  NotEnrolled,
  LockedOut,
  Failed,
  KeychainUnavailable,
  NotFound,
  BiometryChanged,
  NotificationsUnavailable,
  NotificationsDenied,
  CallerNotAllowed,
  Internal,
};

// The wire text ("invalid_request", "cancelled", ...).
std::string_view wire_text(HelperErrorCode code);
// The code whose wire text is exactly `text`, or none.
std::optional<HelperErrorCode> from_wire(std::string_view text);

// A helper's message is cut to this many characters.
inline constexpr std::size_t kHelperMessageChars = 400;

struct NativeError {
  enum class Kind : std::uint8_t { InvalidArgument, HelperMissing, RunFailed, TimedOut, CallCancelled, Protocol, Helper };

  Kind kind = Kind::RunFailed;
  std::string text;  // the sentence, path or message the kind carries
  std::chrono::milliseconds timeout{0};           // TimedOut only
  HelperErrorCode code = HelperErrorCode::Internal;  // Helper only

  static NativeError invalid_argument(std::string sentence) { return {Kind::InvalidArgument, std::move(sentence)}; }
  static NativeError helper_missing(std::string path) { return {Kind::HelperMissing, std::move(path)}; }
  static NativeError run_failed(std::string text) { return {Kind::RunFailed, std::move(text)}; }
  static NativeError timed_out(std::chrono::milliseconds after) { return {Kind::TimedOut, {}, after}; }
  static NativeError cancelled() { return {Kind::CallCancelled, {}}; }
  static NativeError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static NativeError helper(HelperErrorCode code, std::string message) {
    return {Kind::Helper, std::move(message), {}, code};
  }

  bool is_helper(HelperErrorCode c) const { return kind == Kind::Helper && code == c; }
  // The display text, as "the native helper is missing at /x" or "cancelled: Cancelled.".
  std::string display() const;
  // For machines: the helper code's wire text for Helper, "client" for every other kind.
  std::string_view short_code() const;

  friend bool operator==(const NativeError&, const NativeError&) = default;
};

}  // namespace tovrel::native
