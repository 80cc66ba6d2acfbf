/*
 * Seals and opens byte strings with a key derived from a master key and a label. The calls that
 * take a master key derive the key, then hand over to the ones that take a ready key, so both
 * routes share one layout. The nonce travels in the sealed bytes, while the additional data must
 * be given again to open them.
 */
#include "net/sealed_key.hpp"

#include <array>

#include "common/crypto.hpp"
#include "common/random.hpp"

namespace tovrel::net::sealed_key {

std::string_view message(SealError error) {
  switch (error) {
    case SealError::ShortKey: return "the node master key is too short";
    case SealError::NoRandomness: return "no randomness for the sealed key";
    case SealError::DoesNotOpen: return "the sealed key does not open with this node key";
  }
  // Reached only by a value outside the enum, since the switch covers each named one.
  return "the sealed key does not open with this node key";
}

std::optional<SealKey> SealKey::derive(std::span<const std::uint8_t> master_key, std::string_view info) {
  if (master_key.size() < kMinMasterKey) return std::nullopt;
  // Nothing random goes in, so the same master key and label yield the same key again, which
  // opening depends on.
  auto key = crypto::hkdf_sha256(master_key, {}, crypto::view(info), crypto::kAeadKeySize);
  if (!key) return std::nullopt;
  return SealKey(std::move(*key));
}

SealResult<std::vector<std::uint8_t>> seal_with(const SealKey& key, std::span<const std::uint8_t> aad,
                                                std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (!fill_random(nonce)) return std::unexpected(SealError::NoRandomness);
  auto sealed = crypto::aes256gcm_seal(key.bytes(), nonce, aad, plaintext);
  // A failed encryption is reported under the same error as a failed random fill.
  if (!sealed) return std::unexpected(SealError::NoRandomness);
  std::vector<std::uint8_t> out;
  out.reserve(1 + nonce.size() + sealed->size());
  out.push_back(kSealVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

SealResult<SecretBytes> open_with(const SealKey& key, std::span<const std::uint8_t> aad,
                                  std::span<const std::uint8_t> sealed) {
  // The size test comes first so that the version byte can be read; an empty plaintext seals to 1
  // + 12 + 16 = 29 bytes, the least accepted.
  if (sealed.size() < kSealOverhead || sealed[0] != kSealVersion) return std::unexpected(SealError::DoesNotOpen);
  // Bytes 1 to 12 are the nonce; from 13 on comes the ciphertext with its tag.
  auto plain = crypto::aes256gcm_open(key.bytes(), sealed.subspan(1, kNonceSize), aad, sealed.subspan(1 + kNonceSize));
  if (!plain) return std::unexpected(SealError::DoesNotOpen);
  return std::move(*plain);
}

SealResult<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> master_key, std::string_view info,
                                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  auto key = SealKey::derive(master_key, info);
  if (!key) return std::unexpected(SealError::ShortKey);
  return seal_with(*key, aad, plaintext);
}

SealResult<SecretBytes> open(std::span<const std::uint8_t> master_key, std::string_view info,
                             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  auto key = SealKey::derive(master_key, info);
  if (!key) return std::unexpected(SealError::ShortKey);
  return open_with(*key, aad, sealed);
}

}  // namespace tovrel::net::sealed_key
