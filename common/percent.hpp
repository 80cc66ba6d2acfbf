// Percent-decoding of URL parts ("%41" -> "A"). The result is kept in a wiped buffer
// because the decoded part is often a password or a shared secret. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::text {

enum class PlusSign { Kept, Space };

// Each "%" followed by two hexadecimal digits (either case) becomes the byte they name;
// with PlusSign::Space a "+" becomes a space first. None when a "%" lacks its two digits
// or the decoded bytes are not UTF-8.
std::optional<SecretText> percent_decode(std::string_view text, PlusSign plus = PlusSign::Kept);

}  // namespace tovrel::text
