// Reading a stored one-time-password setting: a bare base32 secret or an
// "otpauth://totp/..." URI. Only time-based settings are read; a counter-based one is
// refused with its own error. Every copy of the secret is wiped. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::vault::otp {

enum class OtpAlgorithm : std::uint8_t { Sha1, Sha256, Sha512 };

enum class OtpError : std::uint8_t { Unreadable, CounterBased };

// The sentence shown to the owner for the error.
std::string_view error_text(OtpError error);

struct Totp {
  SecretBytes secret;  // at least 10 bytes
  OtpAlgorithm algorithm = OtpAlgorithm::Sha1;
  std::uint32_t digits = 6;    // 6, 7 or 8
  std::uint64_t period = 30;   // seconds, 15 to 120

  // A bare base32 secret (SHA-1, 6 digits, 30 seconds) or an otpauth URI of type totp;
  // at most 2048 bytes after trimming.
  static std::expected<Totp, OtpError> parse(std::string_view text);

  struct Code {
    SecretText digits;  // zero-padded to `digits` characters
    std::uint64_t seconds_left = 0;  // the period minus the time modulo the period
  };
  // The code of RFC 6238 for a Unix time in seconds.
  Code code_at(std::uint64_t unix_seconds) const;
  // The code for the system clock in whole seconds; a clock before 1970 counts as 0.
  Code code_now() const;
};

// Lenient base32 (either letter case, spaces and "-" skipped, trailing "=" dropped);
// none for other characters, an impossible length or fewer than 10 bytes.
std::optional<SecretBytes> base32(std::string_view text);

}  // namespace tovrel::vault::otp
