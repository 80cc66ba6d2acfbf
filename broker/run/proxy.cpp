/*
 * Carries the proxy of one run from start to finish and turns its results into text and JSON.
 * While it runs, it supplies the child's environment and, where a Linux network exists, a callable
 * that rewrites the command line. Finishing stops it and hands over the report, counts and events,
 * from which the two free functions make a summary and a JSON report.
 */
#include "broker/run/proxy.hpp"

#include <fmt/format.h>

#include "broker/proxy_per_run/network.hpp"

namespace tovrel::broker::run {

std::optional<StartedProxy> StartedProxy::start(std::vector<proxy::ProxySecret> secrets, const http::TlsClient& tls,
                                                std::shared_ptr<const platform::Sandbox> sandbox, bool codes,
                                                std::optional<access_once::Admission> admission) {
  proxy::listener::RunProxyOptions options{tls, false, true};
  auto started =
      proxy::listener::RunProxy::start_with_access(std::move(secrets), std::move(options), std::move(admission), codes);
  if (!started) return std::nullopt;
  // Bubblewrap is the default when the caller passes no sandbox.
  if (!sandbox) sandbox = std::make_shared<const platform::BwrapSandbox>();
  return StartedProxy(std::move(*started), std::move(sandbox));
}

exec::ChildNetwork StartedProxy::child_network() const {
  exec::ChildNetwork out;
  const auto& network = proxy_->network();
  for (const auto& [name, value] : network.env) out.env.emplace_back(name, value.clone());
  if (network.linux) {
    // Holds a pointer to the proxy's network but a share of the sandbox, so it must not be called
    // once finish has released the proxy.
    out.linux_net = [net = &network, sandbox = sandbox_](const exec::ConfineInput& in) -> Result<std::vector<std::string>> {
      auto confined = proxy::network::LinuxNet::command(*net, *sandbox, in.program, in.args, in.cwd);
      if (!confined) return std::unexpected(Error{"other", confined.error().detail});
      std::vector<std::string> argv{std::move(confined->program)};
      argv.insert(argv.end(), std::make_move_iterator(confined->args.begin()), std::make_move_iterator(confined->args.end()));
      return argv;
    };
  }
  return out;
}

// Uses up the object. The counts are read after the stop but before the events, because taking the
// events moves the proxy away.
StartedProxy::Finished StartedProxy::finish() && {
  Finished out;
  out.report = proxy_->network().report();
  out.only_proxy = proxy_->network().rule != proxy::network::NetRule::None;
  proxy_->stop();
  out.counts = proxy_->counts();
  out.events = std::move(*proxy_).finish();
  proxy_.reset();
  return out;
}

// Starts with a space so that it can follow another sentence, and is empty when nothing was
// counted.
std::string proxy_summary(const proxy::OutcomeCounts& counts) {
  if (counts.total() == 0) return "";
  using O = proxy::ProxyOutcome;
  return fmt::format(" Proxy: {} with a real value, {} without, {} tunneled, {} stopped, {} failed.",
                     counts.of(O::Swapped), counts.of(O::Passed), counts.of(O::Tunneled), counts.of(O::Refused),
                     counts.of(O::Failed));
}

// With codes set, only the number of requests is given and the events are left out.
json::Json network_report(bool only_proxy, std::span<const proxy::ProxyEvent> events, std::size_t count, bool codes,
                          const json::Json& network) {
  json::Json out = json::Json::object();
  out["proxy"] = true;
  out["only_proxy"] = only_proxy;
  if (codes) {
    out["request_count"] = count;
    out["details_omitted"] = true;
  } else {
    json::Json requests = json::Json::array();
    for (const auto& e : events) requests.push_back(json::Json(e.to_json()));
    out["requests"] = std::move(requests);
    // With 120 requests and 100 events, the list holds 100 and the count says 120.
    if (count > events.size()) {
      out["request_count"] = count;
      out["requests_cut"] = true;
    }
  }
  // Copied last, so a key that is already present takes the value given here.
  if (network.is_object()) {
    for (const auto& [key, value] : network.items()) out[key] = value;
  }
  return out;
}

}  // namespace tovrel::broker::run
