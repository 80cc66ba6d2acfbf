/*
 * Returns only the digits of the code the setting computes.
 */
#include "broker/run/codes.hpp"

namespace tovrel::broker::run {

SecretText code_at(const vault::otp::Totp& totp, std::uint64_t unix_time) {
  return totp.code_at(unix_time).digits;
}

}  // namespace tovrel::broker::run
