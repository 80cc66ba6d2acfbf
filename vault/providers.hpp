// Host names as the provider catalogue accepts them, and the hosts of URLs found in free
// text (commands, settings, notes). Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tovrel::vault::providers {

// Accepts a non-empty host of lower-case ASCII letters, digits, "-" and ".", that neither
// begins nor ends with "-" or "." and holds no "..". Otherwise an error says why.
Status check_host(std::string_view host);

// Hosts of every "scheme://authority" in the text (the scheme must end in a letter or digit),
// in order, duplicates kept: user information and port dropped, trailing dots removed,
// lower-cased; only hosts that check_host accepts.
std::vector<std::string> url_hosts(std::string_view text);

}  // namespace tovrel::vault::providers
