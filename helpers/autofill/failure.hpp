// The one failure type of the AutoFill logic, the reading of the app's error codes into
// it, and what the owner is shown for each. Thread-safe (values and pure functions).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tovrel::helpers::autofill {

struct ProviderFailure {
  enum class Kind { failed, not_running, locked, cancelled, excluded, not_found, unsupported, timeout, bridge_refused };
  Kind kind = Kind::failed;
  std::string message;  // only for `failed`

  static ProviderFailure make(Kind kind) { return {kind, {}}; }
  static ProviderFailure failed_with(std::string message) { return {Kind::failed, std::move(message)}; }
  friend bool operator==(const ProviderFailure&, const ProviderFailure&) = default;
};

// The kinds, by the short name the autofill units use.
using K = ProviderFailure::Kind;

inline std::unexpected<ProviderFailure> failure(ProviderFailure::Kind kind) { return std::unexpected(ProviderFailure::make(kind)); }

// The failure that an error answer of the app carries.
ProviderFailure provider_failure(std::string_view code, std::string_view message);
// The case name, and for `failed` its message in parentheses and quotes.
std::string describe(const ProviderFailure& failure);

inline constexpr std::string_view kTimeoutText =
    "Tovrel did not answer in time. Open Tovrel, unlock the vault, and try again.";
inline constexpr std::string_view kBridgeRefusedText =
    "AutoFill could not verify the Tovrel app. Install Tovrel in the Applications folder and open it again.";
inline constexpr std::string_view kUnusableText = "Tovrel sent an answer that AutoFill cannot use.";
inline constexpr std::string_view kUnreadableText = "Tovrel sent an answer that AutoFill cannot read.";

}  // namespace tovrel::helpers::autofill
