// The environment a released agent run receives from the relay: each secret as its
// placeholder, a base-URL variable per host that points at the relay's swap proxy
// ("/p/<session key>/<host>"), the provider variables the run's hosts imply, and when the
// session ends. Its session table builds it for every new proxy session. The URLs carry
// the session key, so every value is kept as secret text. Pure function; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "broker/proxy_per_run/events.hpp"
#include "common/secret.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::env {

using HostRule = tovrel::broker::proxy::HostRule;

// One secret of the run.
struct EnvItem {
  std::string name;  // the environment variable
  tovrel::SecretText value;
  std::vector<HostRule> hosts;
  ids::ItemId item;
};

struct RunEnv {
  std::vector<std::string> names;  // the secrets' variables, sorted by byte value
  std::uint64_t session = 0;
  std::uint64_t session_end = 0;
  std::map<std::string, tovrel::SecretText> vars;
  std::map<std::string, tovrel::SecretText> routes;  // host rule text to proxy base URL
};

// `placeholders` holds one text per item, in the items' order.
RunEnv build(std::string_view origin, std::string_view session_key, std::uint64_t session, std::uint64_t session_end,
             const std::vector<EnvItem>& items, const std::vector<std::string>& placeholders);

}  // namespace tovrel_relay::env
