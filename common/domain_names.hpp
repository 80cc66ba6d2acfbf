// Domain names as the DNS and the public-suffix list see them: the strict IDNA to-ASCII
// form of a host name, and whether a name is wholly a public suffix. Pure functions over
// libidn2 and libpsl; thread-safe (the suffix list is loaded once and only read after).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrel::text {

// UTS #46 non-transitional to-ASCII processing in its strict form (STD3 ASCII rules,
// hyphen checks), lower-cased. None when the conversion fails or its result holds anything
// but ASCII letters, digits, "-" and ".". Empty labels and the overall length are the
// caller's to judge.
std::optional<std::string> domain_to_ascii(std::string_view host);

// True when a rule of the public-suffix list (ICANN or private section) covers the whole
// name, as for "com", "co.uk" or "github.io". The list's default "*" rule does not count,
// so an unlisted single label such as "localhost" is no public suffix.
bool is_public_suffix(std::string_view domain);

// The public suffix at the end of a lower-case ASCII name, by the list's longest matching
// rule, or by its default "*" rule (the last label) when no rule matches; `listed` says
// which. Empty when the name is empty.
struct PublicSuffix {
  std::string suffix;
  bool listed = false;
  bool private_section = false;  // listed by the private section only (as "github.io")
};
PublicSuffix public_suffix_of(std::string_view domain);

}  // namespace tovrel::text
