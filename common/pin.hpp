// A certificate pin: the SHA-256 of one DER-encoded certificate, as nodes and relays
// publish it. Plain value; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tovrel::net::pin {

class Pin {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Pin() = default;
  explicit Pin(const Digest& digest) : digest_(digest) {}

  static Pin of_certificate(std::span<const std::uint8_t> der);
  // URL-safe base64 of the digest, without padding.
  std::string text() const;
  // True exactly when the SHA-256 of `der` is this pin; the comparison takes constant time.
  bool matches(std::span<const std::uint8_t> der) const;
  const Digest& digest() const { return digest_; }

  friend bool operator==(const Pin&, const Pin&) = default;

 private:
  Digest digest_{};
};

}  // namespace tovrel::net::pin
