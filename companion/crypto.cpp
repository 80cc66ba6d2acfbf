/*
 * Rebuilds the exact text a device must have signed or authenticated, then checks a tag or
 * signature over such a text. The string builders refuse control characters in their free-text
 * fields and join the rest in a fixed order, so signer and verifier must agree byte for byte. The
 * verify functions take any message and test lengths before doing cryptography.
 */
#include "companion/crypto.hpp"

#include <initializer_list>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"

namespace tovrel::companion::crypto {
namespace {

// Lines joined by single line feeds, none at the end.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) {
    // The label always comes first and isn't empty, so a later empty field still gets its own
    // line: "L", "", "x" gives "L\n\nx".
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

// Applied to the caller's text fields; keys, nonces, hashes and numbers are encoded to plain ASCII
// and need no check.
bool clean(std::initializer_list<std::string_view> fields) {
  for (const std::string_view field : fields) {
    if (text::has_control(field)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> pair_string(std::string_view device_id, std::string_view device_name,
                                       std::span<const std::uint8_t> request_key,
                                       std::span<const std::uint8_t> approval_key) {
  if (!clean({device_id, device_name})) return std::nullopt;
  return lines({kPairLabel, device_id, device_name, codec::base64url_encode(request_key),
                codec::base64url_encode(approval_key)});
}

std::optional<std::string> request_string(std::string_view method, std::string_view target, std::string_view device_id,
                                          std::uint64_t time, std::span<const std::uint8_t, kNonceLength> nonce,
                                          std::span<const std::uint8_t> body) {
  if (!clean({method, target, device_id})) return std::nullopt;
  return lines({kRequestLabel, method, target, device_id, std::to_string(time), codec::base64url_encode(nonce),
                codec::hex_encode(tovrel::crypto::sha256(body))});
}

std::optional<std::string> approve_string(std::string_view device_id, bool remember, std::uint64_t run_id,
                                          std::string_view run_digest_hex, std::uint64_t time) {
  if (!clean({device_id, run_digest_hex})) return std::nullopt;
  return lines({kApproveLabel, device_id, remember ? "approve_and_remember" : "approve", std::to_string(run_id),
                run_digest_hex, std::to_string(time)});
}

bool verify_hmac(std::span<const std::uint8_t> key, std::string_view message, std::span<const std::uint8_t> tag) {
  // A shorter tag is refused outright, so a correct prefix never counts as a match.
  if (tag.size() != kTagLength) return false;
  const auto expected = tovrel::crypto::hmac_sha256(key, tovrel::crypto::view(message));
  return constant_time_equal(expected, tag);
}

bool verify_ecdsa(std::span<const std::uint8_t> public_key, std::string_view message,
                  std::span<const std::uint8_t> signature) {
  // Refused before any curve work: only the uncompressed form is ever paired.
  if (public_key.size() != kPublicKeyLength || public_key[0] != 0x04) return false;
  // A DER P-256 signature has at most 72 bytes: a 2-byte header and two integers of 2 + 33 bytes
  // each.
  if (signature.size() > kMaxSignatureLength) return false;
  return tovrel::crypto::p256_verify_der(public_key, tovrel::crypto::view(message), signature);
}

}  // namespace tovrel::companion::crypto
