// Host names in URLs and in free text, without a URL library and without name resolution.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::vault::providers {

// One URL taken apart; each part is a slice of the input.
struct UrlParts {
  std::string_view scheme;
  std::string_view host_part;  // the authority without its user info; a port stays in it
  std::string_view rest;       // from the first "/", "?" or "#" after the authority; may be empty
  std::optional<std::string_view> user_info;

  friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

// Splits "scheme://authority rest". Nothing when the text does not begin with a scheme
// (a letter, then letters, digits, "+", "-", "."), or when "@" stands after the authority.
// Nothing is decoded, lower-cased or checked.
std::optional<UrlParts> split_url(std::string_view text);

// The authority after every "://" that follows an ASCII letter or digit, up to white space
// or a delimiter, without its user info, in text order. A URL nested in another's query is
// found too. With `stop_at_comma` a comma ends the authority as well.
std::vector<std::string_view> url_authorities(std::string_view text, bool stop_at_comma);

// The hosts of every URL in the text: the authority without port and trailing dots,
// lower-cased, kept when check_host accepts it; in text order, repeats kept.
std::vector<std::string> url_hosts(std::string_view text);

// The hosts of a URL's host part that lists several hosts separated by commas; pieces that
// give no acceptable host are dropped.
std::vector<std::string> leading_url_hosts(std::string_view host_part);

}  // namespace tovrel::vault::providers
