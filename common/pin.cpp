#include "common/pin.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/secret.hpp"

namespace tovrel::net::pin {
namespace {
// Both sides go through an HMAC with a fixed key so that the comparison's timing says
// nothing about how many leading bytes of the real digest a forged certificate shares.
constexpr std::string_view kCompareKey = "tovrel-pin-compare-v1-key";
static_assert(kCompareKey.size() == 25);
constexpr std::size_t kWordBytes = 6;
constexpr std::size_t kTextLength = 43;

bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

Pin Pin::of_certificate(std::span<const std::uint8_t> der) { return Pin(crypto::sha256(der)); }

std::string Pin::text() const { return codec::base64url_encode(digest_); }

std::string Pin::words() const {
  std::string out;
  for (std::size_t i = 0; i < kWordBytes; ++i) {
    if (i > 0) out += ' ';
    out += kPinWords[digest_[i]];
  }
  return out;
}


std::optional<Pin> parse(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  for (char c : text)
    if (!base64url_char(c)) return std::nullopt;
  auto bytes = codec::base64url_decode(text);
  if (!bytes || bytes->size() != Pin::Digest{}.size()) return std::nullopt;
  Pin::Digest digest{};
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  Pin pin(digest);
  // Only the canonical text: its last character's two spare bits are zero.
  if (pin.text() != text) return std::nullopt;
  return pin;
}

std::string certificate_pin(std::span<const std::uint8_t> der) { return Pin::of_certificate(der).text(); }

bool Pin::matches(std::span<const std::uint8_t> der) const {
  auto key = crypto::view(kCompareKey);
  auto seen = crypto::hmac_sha256(key, crypto::sha256(der));
  auto want = crypto::hmac_sha256(key, digest_);
  return constant_time_equal(seen, want);
}

}  // namespace tovrel::net::pin
