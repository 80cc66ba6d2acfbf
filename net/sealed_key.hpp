// Sealing of the node's private files: AES-256-GCM keys derived from the node master key
// by HKDF-SHA-256 under a label per use, and sealed bytes laid out as a version byte (1),
// a fresh 12-byte nonce, the ciphertext and a 16-byte tag. The additional authenticated
// data is not stored; the opener supplies it. A `SealKey` is immutable and may be shared
// between threads read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace tovrel::net::sealed_key {

inline constexpr std::uint8_t kSealVersion = 1;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = 1 + kNonceSize + kTagSize;
inline constexpr std::size_t kMinMasterKey = 16;

enum class SealError : std::uint8_t { ShortKey, NoRandomness, DoesNotOpen };
std::string_view message(SealError error);

template <class T>
using SealResult = Expected<T, SealError>;

class SealKey {
 public:
  // Nothing when the master key is shorter than 16 bytes.
  static std::optional<SealKey> derive(std::span<const std::uint8_t> master_key, std::string_view info);
  SealKey(SealKey&&) noexcept = default;
  SealKey& operator=(SealKey&&) noexcept = default;
  SealKey(const SealKey&) = delete;
  SealKey& operator=(const SealKey&) = delete;

  std::span<const std::uint8_t> bytes() const { return key_.bytes(); }

 private:
  explicit SealKey(SecretBytes key) : key_(std::move(key)) {}
  SecretBytes key_;
};

SealResult<std::vector<std::uint8_t>> seal_with(const SealKey& key, std::span<const std::uint8_t> aad,
                                                std::span<const std::uint8_t> plaintext);
// Every refusal (wrong key or label or data, a cut or altered file, another version) is
// `DoesNotOpen`.
SealResult<SecretBytes> open_with(const SealKey& key, std::span<const std::uint8_t> aad,
                                  std::span<const std::uint8_t> sealed);
SealResult<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> master_key, std::string_view info,
                                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);
SealResult<SecretBytes> open(std::span<const std::uint8_t> master_key, std::string_view info,
                             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

}  // namespace tovrel::net::sealed_key
