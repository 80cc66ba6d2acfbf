// Facts about an HTTP request made with curl, HTTPie or Wget, read from its argument
// vector without sending it: the method, whether it only reads, whether it is a search sent
// with POST, whether it only reads from known hosts, credential headers, the words of its
// URL paths, and help or version requests. Pure functions; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::broker::packs {
struct RuleSet;
}

namespace tovrel::broker::shell_risk {

using Argv = std::span<const std::string>;
using Names = std::span<const std::string>;

// The request method, upper case: from -X/--request/--method, HTTPie's positional method,
// or "POST" when data is sent; otherwise "GET".
std::string http_method(Argv argv);

// The request only reads: GET, HEAD, or a POST to a single search endpoint.
bool http_reads(Argv argv, Names names);

// A POST to one search endpoint (search, msearch, query, count, mget) without uploads.
bool is_search_post(Argv argv, Names names);

// A read from known hosts or bound endpoints only. Every host the request reaches counts,
// also hosts written without a scheme and proxies.
bool is_authenticated_read(Argv argv, std::span<const std::string> known_hosts, Names names);
// The same with the known hosts given as two lists, a host known when either list has it.
bool is_authenticated_read(Argv argv, std::span<const std::string> known_hosts,
                           std::span<const std::string> more_known_hosts, Names names);

// The header's name (before the first ":") holds auth, key, token or secret.
bool is_auth_header(std::string_view header);

// The program has the role usage and the arguments ask only for help or a version.
// Callers pass the program name and the arguments lower-cased.
bool is_usage_request(const packs::RuleSet& rules, std::string_view program, std::span<const std::string> args);

// Every word of every URL path (query and fragment included), lower-cased.
std::vector<std::string> url_path_words(Argv argv, Names names);

// The last word of each URL path before its query, one per argument that has a path.
std::vector<std::string> url_last_words(Argv argv, Names names);

// Every host the request is sent to: URLs with a scheme (in any letter case), operands
// written without one, and the HTTP client's host and proxy options.
std::vector<std::string> request_hosts(Argv argv);

}  // namespace tovrel::broker::shell_risk
