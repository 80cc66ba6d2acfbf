// Text steps of secret detection: percent-decoding of URL parts, and the forms of the
// titles it makes. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::vault::detect {

inline constexpr std::size_t kMaxTitleBytes = 128;

// Percent-decoding without turning "+" into a space; the input itself when an escape is
// malformed or the decoded bytes are not UTF-8. Kept wiped: URL parts may be passwords.
SecretText decode(std::string_view text);

// Pieces split at white space, "-" and "_", each with its first character upper-cased,
// joined by one space: "my-api_key" -> "My Api Key".
std::string title_case(std::string_view text);
// The same into `out`, whose content it replaces and whose buffer it reuses.
void title_case_into(std::string_view text, std::string& out);

// Control characters dropped, trimmed, cut to 128 bytes at a character boundary and
// trimmed again; "Credential" when nothing is left.
std::string clip_title(std::string title);
// The same in place.
void clip_title_in_place(std::string& title);

}  // namespace tovrel::vault::detect
