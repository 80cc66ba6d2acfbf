// Placeholders and the request swap. `mint_placeholder` makes, for one secret value, a
// random substitute of the same byte length and shape (known token prefix kept,
// separators kept in place, the same character class) that a run's program holds instead
// of the secret. `swap_request` rebuilds one request head with the real values put back,
// only where a credential belongs (the Authorization header, known API-key headers, known
// key parameters of the query) and only for the secrets' own hosts; a placeholder anywhere
// else stops the request.
//
// Thread-safe: plain functions over their inputs. Rebuilt heads, decoded credentials and
// echo pairs live in wiped buffers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/proxy_per_run/echo.hpp"
#include "broker/proxy_per_run/events.hpp"
#include "broker/proxy_per_run/http1.hpp"
#include "common/secret.hpp"

namespace tovrel::broker::proxy::swap {

// A placeholder needs at least this much randomness, in hundredths of a bit.
inline constexpr unsigned kMinEntropyCentibits = 6400;

// Nothing when the value leaves too little room for randomness or no random bytes come.
std::optional<std::string> mint_placeholder(std::string_view secret);
// The known token prefix a placeholder keeps, or "" (the longest that is shorter than the value).
std::string_view known_prefix(std::string_view secret);

struct SwapSecret {
  std::string_view placeholder;
  const SecretBytes* real = nullptr;
  std::span<const HostRule> hosts;
};

struct SwapResult {
  SecretBytes head;
  std::vector<std::size_t> used;  // secrets placed, each once, in order of first use
  std::vector<echo::Pair> echoes;
};

struct SwapFailure {
  std::size_t index = 0;
  std::optional<std::string> place;  // absent: the secret may not go to this host
};

Expected<SwapResult, SwapFailure> swap_request(const http1::RequestHead& head, std::string_view host,
                                                    std::uint16_t port, std::span<const SwapSecret> secrets);

// "%XX" becomes the byte, "+" a space; then invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

// The sentences a refused swap is reported with.
std::string place_message(std::string_view secret_name, std::string_view place);
std::string host_message(std::string_view secret_name, std::span<const HostRule> hosts, std::string_view request_host);

}  // namespace tovrel::broker::proxy::swap
