// Random bytes from the kernel's generator (getrandom(2)), and the random identifiers
// built from them. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace tovrel {

// Fills `out`; fails with code "io" when the entropy source fails.
Status fill_random(std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);
Result<SecretBytes> random_secret(std::size_t count);

// Fills `out` (at most 64 bytes) with bytes for a public value that must never repeat, such
// as an AEAD nonce: they come from a pool that one system call fills for many nonces. Never
// for keys or other secrets, which `fill_random` draws on their own.
Status fill_nonce(std::span<std::uint8_t> out);

// Identifier with a short prefix and a random lower-case base32 body, for example
// "acc_" followed by 26 characters (16 random bytes, 128 bits).
inline constexpr std::size_t kIdRandomBytes = 16;
Result<std::string> random_id(std::string_view prefix, std::size_t random_bytes = kIdRandomBytes);

}  // namespace tovrel
