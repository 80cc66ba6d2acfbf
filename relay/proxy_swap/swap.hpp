// The swap of the relay's proxy: a request head in which the agent wrote placeholders gets
// the real values put in, only where a credential belongs (a key parameter of the query,
// an auth header, the token of an authorization scheme, the user or password of Basic
// credentials) and only for the secret's own hosts; a placeholder anywhere else refuses
// the whole request. Headers of the connection and of the relay's front are dropped. The
// encoded forms of the values written (echoes) come back so the answer can be masked.
//
// Pure functions; thread-safe. Buffers that held a value are wiped.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/proxy_per_run/echo.hpp"
#include "broker/proxy_per_run/events.hpp"
#include "common/secret.hpp"

namespace tovrel_relay::proxy::swap {

using HostRule = tovrel::broker::proxy::HostRule;
using Echo = tovrel::broker::proxy::echo::Echo;

struct SwapSecret {
  std::string_view placeholder;
  const tovrel::SecretBytes* value = nullptr;  // as long as the placeholder, never empty
  std::span<const HostRule> hosts;
};

struct Header {
  std::string name;
  tovrel::SecretBytes value;
};

struct Swapped {
  tovrel::SecretBytes target;
  std::vector<Header> headers;
  std::vector<std::size_t> used;  // secrets written, each once, in order of first use
  std::vector<Echo> echoes;
};

struct SwapRefusal {
  enum class Kind { Misplaced, WrongHost, Unhideable } kind = Kind::Misplaced;
  std::size_t secret = 0;
  std::string place;  // for Misplaced
};

std::expected<Swapped, SwapRefusal> swap_request(std::string_view target,
                                                 std::span<const std::pair<std::string, std::string>> headers,
                                                 std::string_view host, std::uint16_t port,
                                                 std::span<const SwapSecret> secrets);

// Whether the header never goes upstream (the proxy writes its own Host, Connection and
// Content-Length).
bool dropped_header(std::string_view lowered_name);

}  // namespace tovrel_relay::proxy::swap
