#include "common/pin.hpp"

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/secret.hpp"

namespace tovrel::net::pin {
namespace {
// Both sides go through an HMAC with a fixed key so that the comparison's timing says
// nothing about how many leading bytes of the real digest a forged certificate shares.
constexpr std::string_view kCompareKey = "tovrel-pin-compare";
}  // namespace

Pin Pin::of_certificate(std::span<const std::uint8_t> der) { return Pin(crypto::sha256(der)); }

std::string Pin::text() const { return codec::base64url_encode(digest_); }

bool Pin::matches(std::span<const std::uint8_t> der) const {
  auto key = crypto::view(kCompareKey);
  auto seen = crypto::hmac_sha256(key, crypto::sha256(der));
  auto want = crypto::hmac_sha256(key, digest_);
  return constant_time_equal(seen, want);
}

}  // namespace tovrel::net::pin
