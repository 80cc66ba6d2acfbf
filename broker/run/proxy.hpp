// The run proxy as an allowed run uses it: started for the secrets that travel as
// placeholders, its environment and network confinement handed to the child, and what it
// saw turned into the answer's "network" object and the record's proxy summary.
//
// A `StartedProxy` belongs to the run's thread; dropping it stops the proxy and deletes
// the run's folder. The other functions are pure.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "broker/exec/exec.hpp"
#include "common/http.hpp"
#include "broker/proxy_per_run/events.hpp"
#include "broker/proxy_per_run/listener.hpp"
#include "common/json.hpp"
#include "platform/sandbox.hpp"

namespace tovrel::broker::run {

inline constexpr std::string_view kPlaceholderNote =
    "Secret values in the output are replaced with [tovrel:NAME]. The variables in `placeholders` hold a "
    "placeholder, not the real value. Tovrel puts the real value into HTTPS requests to the hosts of each variable, "
    "in the Authorization header, a known API key header, or a known key parameter. `network.requests` lists each "
    "request. A request that Tovrel stopped has the header X-Tovrel-Proxy: refused and a reason.";
inline constexpr std::string_view kCodesNote =
    "Secret values in stdout/stderr are masked. Per-request network details are omitted for runs with one-time codes.";
inline constexpr std::string_view kProxyFailed = "The run proxy did not start. The command did not run.";

// The proxy of one run and the sandbox its confined child starts under.
class StartedProxy {
 public:
  // Starts the proxy for `secrets` (moved in). `tls` is the broker's client for the
  // services; `sandbox` confines the child (bubblewrap when null). `codes` erases
  // the details of every event. With `admission` the secrets go only to its hosts, and
  // only while it is live.
  static std::optional<StartedProxy> start(std::vector<proxy::ProxySecret> secrets, const http::TlsClient& tls,
                                           std::shared_ptr<const platform::Sandbox> sandbox, bool codes,
                                           std::optional<access_once::Admission> admission = std::nullopt);

  // The child's side: the proxy variables and, for a confined network, the command that
  // runs the program in a network namespace whose only way out is the proxy.
  exec::ChildNetwork child_network() const;

  // Stops the proxy; the run network's report, the events in the order seen (at most the
  // stored cap) and the outcome counts of every request.
  struct Finished {
    json::Json report;
    bool only_proxy = false;
    std::vector<proxy::ProxyEvent> events;
    proxy::OutcomeCounts counts;
  };
  Finished finish() &&;

 private:
  StartedProxy(proxy::listener::RunProxy proxy, std::shared_ptr<const platform::Sandbox> sandbox)
      : proxy_(std::make_unique<proxy::listener::RunProxy>(std::move(proxy))), sandbox_(std::move(sandbox)) {}

  std::unique_ptr<proxy::listener::RunProxy> proxy_;
  std::shared_ptr<const platform::Sandbox> sandbox_;
};

// "" without requests, otherwise " Proxy: {} with a real value, {} without, {} tunneled, {}
// stopped, {} failed." with the counts of each outcome.
std::string proxy_summary(const proxy::OutcomeCounts& counts);

// The answer's "network" object: the stored events, or only the count of requests for a run
// with one-time codes, then the entries of the run network's own report. When the stored
// events are fewer than the requests, "request_count" gives them all and "requests_cut" says
// that the list stops short.
json::Json network_report(bool only_proxy, std::span<const proxy::ProxyEvent> events, std::size_t count, bool codes,
                          const json::Json& network);

}  // namespace tovrel::broker::run
