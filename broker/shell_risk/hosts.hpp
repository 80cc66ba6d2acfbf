// Network hosts read out of command texts without running anything: cleaning a host text,
// URLs with and without a scheme, database connection URIs and connection strings, and
// whether a host is one the run may talk to. Pure functions that never fail: text that does
// not read as a host yields fewer hosts. Thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/shell_risk/segment.hpp"

namespace tovrel::broker::shell_risk {

using Words = std::span<const std::string>;

// A host from a text that may carry quotes, user information, a port or brackets; nothing
// for variables, command substitutions, socket paths and texts with other characters.
std::optional<std::string> clean_host(std::string_view text);

// Hosts of an option value or setting that may list several ("a,b", "user/pw@host:1/svc").
std::vector<std::string> host_list(std::string_view value);

// The host of a URL written without a scheme ("api.example.com/items", "10.0.0.1:8080").
std::optional<std::string> bare_url_host(std::string_view word);

// Hosts of every "scheme://authority" in the text, nested and repeated ones included.
std::vector<std::string> scheme_url_hosts(std::string_view text);

// The text split at ":" outside square brackets; always at least one field.
std::vector<std::string_view> split_host_fields(std::string_view text);

// Hosts of the words that are http or https URLs (the scheme in any letter case).
std::vector<std::string> url_hosts(Words words);

// Hosts of database connection URIs (jdbc:, postgres://, mysql://, redis://, ...) in words.
std::vector<std::string> connection_hosts(Words words);

// Hosts named by "host=" and "hostaddr=" in a libpq connection string.
std::vector<std::string> conninfo_hosts(std::string_view text);

// True when the host equals a known host or is a subdomain of one.
bool is_known_host(std::string_view host, std::span<const std::string> known);

// For a word that starts with a bound variable whose name says it holds an endpoint
// ("$API_URL/items"), the rest after the variable and an optional port, lower-cased.
std::optional<std::string> bound_endpoint(std::string_view word, std::span<const std::string> names);

// True when the pipeline names a provider's secret variable and also sends to a host that
// belongs neither to that provider nor to the known hosts.
bool sends_to_foreign_host(std::span<const Segment> segments, std::span<const ProviderHosts> providers,
                           std::span<const std::string> known_hosts);
// The same with the effective words of each segment (effective_argv), in order.
bool sends_to_foreign_host(std::span<const Segment> segments, std::span<const std::vector<std::string>> argvs,
                           std::span<const ProviderHosts> providers, std::span<const std::string> known_hosts);

}  // namespace tovrel::broker::shell_risk
