/*
 * Turns a run's secrets into the variables and routes it is given. Items are visited in ascending
 * item id, and later writes replace earlier ones, so the outcome does not depend on the order in
 * which the caller lists items with different ids. Real secret values are not read here; only
 * placeholders and proxy URLs go into the result.
 */
#include "relay/config/run_env.hpp"

#include <algorithm>
#include <numeric>

#include "broker/proxy_per_run/base_env.hpp"

namespace tovrel_relay::env {
namespace {

namespace base_env = tovrel::broker::proxy::base_env;

tovrel::SecretText proxy_url(std::string_view base, std::string_view key, const HostRule& rule) {
  tovrel::SecretText url;
  url.append(base);
  url.append("/p/");
  url.append(key);
  url.append("/");
  url.append(rule.to_string());
  return url;
}

}  // namespace

// Trailing slashes are cut from the origin first, since proxy_url adds its own.
RunEnv build(std::string_view origin, std::string_view session_key, std::uint64_t session, std::uint64_t session_end,
             const std::vector<EnvItem>& items, const std::vector<std::string>& placeholders) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  RunEnv out;
  out.session = session;
  out.session_end = session_end;
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indexes, not items, so that each index still finds its placeholder. The highest id is
  // written last and wins a shared name.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return items[a].item < items[b].item; });
  for (const std::size_t i : order) {
    const auto& item = items[i];
    // An item without a matching placeholder gets an empty text.
    out.vars.insert_or_assign(item.name, tovrel::SecretText(i < placeholders.size() ? placeholders[i] : std::string()));
    out.names.push_back(item.name);
    if (item.hosts.empty()) continue;
    out.vars.insert_or_assign(base_env::base_var(item.name), proxy_url(origin, session_key, item.hosts.front()));
    for (const auto& rule : item.hosts) out.routes.insert_or_assign(rule.to_string(), proxy_url(origin, session_key, rule));
    for (const auto& provider : base_env::provider_vars(item.hosts)) {
      auto rule = HostRule::parse(provider.host);
      if (!rule) continue;
      const std::string name(provider.name);
      // A provider variable only fills a free name, so it does not replace one set earlier.
      if (!out.vars.contains(name)) out.vars.emplace(name, proxy_url(origin, session_key, *rule));
    }
  }
  // Written last, so no item can override the session end.
  out.vars.insert_or_assign("TOVREL_RELAY_SESSION_EXPIRES", tovrel::SecretText(std::to_string(session_end)));
  std::sort(out.names.begin(), out.names.end());
  return out;
}

}  // namespace tovrel_relay::env
