#include "browser/password.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/random.hpp"

namespace tovrel::browser::password {
namespace {

constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
// No space, quotes, backslash, slash or brackets: they break forms and shells.
constexpr std::string_view kSymbols = "!#$%&*+-.:;=?@^_~";
// Random bytes per request, well under the 256 that one getrandom call gives.
constexpr std::size_t kDrawBytes = 128;

constexpr std::string_view kAllClasses = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&*+-.:;=?@^_~";
static_assert(kAllClasses.size() == kLower.size() + kUpper.size() + kDigits.size() + kSymbols.size());

bool holds_one_of(std::string_view password, std::string_view chars) {
  return password.find_first_of(chars) != std::string_view::npos;
}

bool holds_every_class(std::string_view password, bool symbols) {
  return holds_one_of(password, kLower) && holds_one_of(password, kUpper) && holds_one_of(password, kDigits) &&
         (!symbols || holds_one_of(password, kSymbols));
}

}  // namespace

Result<SecretText> generate(std::uint32_t length, bool symbols, const RandomSource& random) {
  if (length < kMinLength || length > kMaxLength)
    return fail("invalid_length", "A new password must be 12 to 64 characters long.");
  const std::string_view alphabet =
      kAllClasses.substr(0, kLower.size() + kUpper.size() + kDigits.size() + (symbols ? kSymbols.size() : 0));
  const std::size_t n = alphabet.size();
  // Bytes at or above the largest multiple of n are dropped, so no character is favoured.
  const std::size_t limit = 256 / n * n;

  SecretBytes draw = SecretBytes::zeroed(kDrawBytes);
  for (;;) {
    SecretBytes password = SecretBytes::with_capacity(length);
    while (password.size() < length) {
      if (!random(draw.mutable_bytes()))
        return fail("random_unavailable", "The system's random source failed, so no password was made.");
      for (std::uint8_t byte : draw.bytes()) {
        if (password.size() == length) break;
        if (byte < limit) password.push_back(static_cast<std::uint8_t>(alphabet[byte % n]));
      }
    }
    // A password short of a class is drawn again whole, not patched, so that every
    // password holding all classes is equally likely.
    if (holds_every_class(password.view(), symbols)) return SecretText(std::move(password));
  }
}

Result<SecretText> generate(std::uint32_t length, bool symbols) {
  return generate(length, symbols, [](std::span<std::uint8_t> out) { return fill_random(out); });
}

}  // namespace tovrel::browser::password
