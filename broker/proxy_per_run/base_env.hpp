// The provider base-URL variables a run environment may point at a local swap proxy:
// a fixed table of variable, provider API host and path. Constant data; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/proxy_per_run/events.hpp"

namespace tovrel::broker::proxy::base_env {

struct ProviderVar {
  std::string_view name;
  std::string_view host;
  std::string_view path;
};

std::span<const ProviderVar> table();
// The rows, in table order, whose host some rule with port 443 covers.
std::vector<ProviderVar> provider_vars(std::span<const HostRule> rules);
// "TOVREL_BASE_" followed by the name.
std::string base_var(std::string_view name);

}  // namespace tovrel::broker::proxy::base_env
