/*
 * Chooses which base-URL variables apply to a run by checking each row of a fixed provider table
 * against the run's host rules.
 */
#include "broker/proxy_per_run/base_env.hpp"

#include <algorithm>
#include <array>

namespace tovrel::broker::proxy::base_env {
namespace {
constexpr std::array<ProviderVar, 4> kTable = {{
    {"STRIPE_API_BASE", "api.stripe.com", ""},
    {"OPENAI_BASE_URL", "api.openai.com", "/v1"},
    {"ANTHROPIC_BASE_URL", "api.anthropic.com", ""},
    {"GITHUB_API_URL", "api.github.com", ""},
}};
}  // namespace

// The span views static data, so it stays valid for the whole program.
std::span<const ProviderVar> table() { return kTable; }

std::vector<ProviderVar> provider_vars(std::span<const HostRule> rules) {
  std::vector<ProviderVar> out;
  for (const auto& row : kTable) {
    // The rule's own port must be 443 too: one for api.stripe.com on 8443 adds no row.
    bool covered = std::any_of(rules.begin(), rules.end(), [&](const HostRule& r) {
      return r.port == kDefaultHttpsPort && r.covers(row.host, kDefaultHttpsPort);
    });
    if (covered) out.push_back(row);
  }
  return out;
}

std::string base_var(std::string_view name) { return "TOVREL_BASE_" + std::string(name); }

}  // namespace tovrel::broker::proxy::base_env
