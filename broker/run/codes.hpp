// Time-based one-time codes (RFC 6238) of a stored TOTP setting, made for a run's child at
// the moment it starts. Pure; thread-safe.
#pragma once

#include <cstdint>

#include "common/secret.hpp"
#include "vault/items_store/totp.hpp"

namespace tovrel::broker::run {

// The code of the period that contains `unix_time`, with the setting's digits.
SecretText code_at(const vault::otp::Totp& totp, std::uint64_t unix_time);

}  // namespace tovrel::broker::run
