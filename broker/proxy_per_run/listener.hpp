// The per-run proxy: listens on 127.0.0.1 at an ephemeral port (and, for a confined run,
// on a Unix socket in the run folder, the network namespace's only way out, through which the
// namespace's forwarder hands over each connection of the run), demands Basic
// proxy credentials made for this run alone, and hands every connection to the engine.
// The run starts it before its command, gives the child `network().env`, and calls
// `finish` after the command to collect the events for its answer.
//
// Thread-safety: a `RunProxy` belongs to its run's thread; its accept thread
// ("tovrel-run-proxy") and connection threads ("tovrel-run-proxy-conn", at most 256 at a
// time) share only the `ProxyCore`.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "broker/access_once/admission.hpp"
#include "common/http.hpp"
#include "broker/proxy_per_run/engine.hpp"
#include "broker/proxy_per_run/events.hpp"
#include "broker/proxy_per_run/network.hpp"
#include "common/socket.hpp"

namespace tovrel::broker::proxy::listener {

inline constexpr int kMaxConnections = 256;
inline constexpr std::size_t kPasswordBytes = 16;

struct RunProxyOptions {
  http::TlsClient client;         // for the connections to the services
  bool secret_hosts_only = false;  // refuse every host that no secret covers
  bool confine_network = true;     // the run's network leaves only through the proxy
};

class RunProxy {
 public:
  static io::IoResult<RunProxy> start_with_access(std::vector<ProxySecret> secrets, RunProxyOptions options,
                                                  std::optional<access_once::Admission> admission, bool erase_details);
  RunProxy(RunProxy&&) noexcept;
  RunProxy& operator=(RunProxy&&) = delete;
  RunProxy(const RunProxy&) = delete;
  RunProxy& operator=(const RunProxy&) = delete;
  ~RunProxy();

  // Ends the accept thread and cuts every connection; idempotent.
  void stop();
  // Stops and gives the events in the order they were recorded (at most the stored cap).
  std::vector<ProxyEvent> finish() &&;
  // The outcomes of every request so far; final once stopped.
  OutcomeCounts counts() const;

  const network::RunNetwork& network() const { return *network_; }
  const io::SocketAddr& addr() const { return addr_; }
  const std::shared_ptr<engine::ProxyCore>& core() const { return core_; }
  int active() const { return active_->load(); }

 private:
  RunProxy() = default;

  std::unique_ptr<network::RunNetwork> network_;
  io::SocketAddr addr_;
  std::shared_ptr<engine::ProxyCore> core_;
  std::shared_ptr<std::atomic<int>> active_;
  std::optional<std::thread> thread_;
  int listener_fd_ = -1;  // owned by the accept thread; used here only to wake it
};

// 16 bytes from the entropy source as 32 lower-case hexadecimal digits.
io::IoResult<SecretText> random_hex(std::size_t bytes);

}  // namespace tovrel::broker::proxy::listener
