// How a service echoes a whole secret after encoding it: base64 and base64url, each with and
// without padding, and hex in either case; and, for an encoding of more than the value, the
// base64 characters that the value alone decides at each of the three offsets it can start
// at. The output masking of a run and the swap proxy's echo replacement look for these same
// forms. Pure; thread-safe. Every form spells the secret and lives in a wiped buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/secret.hpp"

namespace tovrel::broker::encoded {

// Below this many characters, the base64 that a value decides inside a longer encoding
// would match unrelated text too often to be looked for.
inline constexpr std::size_t kShortestInnerForm = 8;

// The encoded forms of `value`. Values of one length give forms of the same lengths in the
// same order, so the forms of a value and of its same-length placeholder pair up. Forms may
// repeat (base64 and base64url agree on most values).
std::vector<SecretBytes> forms(std::span<const std::uint8_t> value);

}  // namespace tovrel::broker::encoded
