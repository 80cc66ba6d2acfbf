// Recognising one-time-code fields by their label or by a TOTP provisioning URI value.
// Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace tovrel::vault::otp {

// True when the label names a one-time password: "otp", "totp", "otp 2", "TOTP [1]",
// "One-time password", "one time code (backup)", ... compared in lower case with runs
// of white space read as one space.
bool is_otp_label(std::string_view label);

// True when, after leading white space, the text starts "otpauth://totp" (ASCII case
// ignored) and ends there or goes on with "/" or "?".
bool is_totp_uri(std::string_view text);
// Whether a field of this name and value holds the item's one-time-password setting: a
// custom field labelled as a code, or a TOTP URI.
bool is_code_field(std::string_view name, std::string_view value);

}  // namespace tovrel::vault::otp
