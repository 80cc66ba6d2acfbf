/*
 * Computes the time-based one-time code for a given Unix time: the time becomes a step counter,
 * the counter is authenticated with the item's key, and the result is cut down to decimal digits.
 * The MAC and the digits are held in secret buffers.
 */
#include "broker/run_codes.hpp"

#include <array>

#include "common/crypto.hpp"

namespace tovrel::broker::run {

SecretText code_at(const vault::otp::Totp& totp, std::uint64_t unix_time) {
  // A period of 0 falls back to 30, which also avoids dividing by zero. With 30, time 59 gives
  // counter 1.
  const std::uint64_t counter = unix_time / (totp.period == 0 ? 30 : totp.period);
  std::array<std::uint8_t, 8> message{};
  // Most significant byte first, as the standard requires: counter 1 becomes seven zero bytes and
  // then 1.
  for (std::size_t i = 0; i < 8; ++i) message[7 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  const auto key = totp.secret.bytes();
  SecretBytes mac;
  switch (totp.algorithm) {
    case vault::otp::OtpAlgorithm::Sha1: mac = SecretBytes(std::span<const std::uint8_t>(crypto::hmac_sha1(key, message))); break;
    case vault::otp::OtpAlgorithm::Sha256: mac = SecretBytes(std::span<const std::uint8_t>(crypto::hmac_sha256(key, message))); break;
    case vault::otp::OtpAlgorithm::Sha512: mac = SecretBytes(std::span<const std::uint8_t>(crypto::hmac_sha512(key, message))); break;
  }
  const auto m = mac.bytes();
  // The offset is 0 to 15, so the last byte read is at most index 18, inside even the 20-byte
  // SHA-1 result.
  const std::size_t offset = m.back() & 0x0F;
  std::uint32_t binary = (static_cast<std::uint32_t>(m[offset] & 0x7F) << 24) | (static_cast<std::uint32_t>(m[offset + 1]) << 16) |
                         (static_cast<std::uint32_t>(m[offset + 2]) << 8) | static_cast<std::uint32_t>(m[offset + 3]);
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < totp.digits; ++i) modulus *= 10;
  binary %= modulus;
  SecretBytes digits = SecretBytes::zeroed(totp.digits);
  // Filling from the right keeps leading zeros: 4207 with six digits becomes 004207.
  for (std::size_t i = totp.digits; i > 0; --i) {
    digits.mutable_bytes()[i - 1] = static_cast<std::uint8_t>('0' + binary % 10);
    binary /= 10;
  }
  return SecretText(std::move(digits));
}

}  // namespace tovrel::broker::run
