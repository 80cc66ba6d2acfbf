// The relay server's entry: prepares an empty data directory, starts a relay on a data
// directory (the hub of team stores, up to four HTTP listeners each with its accept thread),
// and stops it again. All threads share one stop flag; a listener that fails sets it, so the
// whole relay stops, and tells the owner through the failure callback (the self-hosted node
// exits so its supervisor restarts it; the app's embedded node reports it instead).
//
// Thread-safety: start and stop run on the owner's thread; the callback runs on the failed
// listener's accept thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "common/socket.hpp"
#include "common/thread.hpp"
#include "net/front_handoff.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/front/slots.hpp"
#include "relay/hub/hub.hpp"
#include "relay/push/push.hpp"
#include "relay/tunnel_broker/runtime.hpp"

namespace tovrel_relay::server {

// What the settings record does not say about serving: the request slots of the main,
// tailnet and local listeners, and whether listeners count failed tokens.
struct ServeOptions {
  http::SlotNumbers slots;
  bool count_failures = true;
  // Called once, with the error, when a listener stops the relay.
  std::function<void(const error::RelayError&)> on_failure;
};

class RunningRelay {
 public:
  RunningRelay(RunningRelay&&) noexcept = default;
  RunningRelay& operator=(RunningRelay&&) = delete;
  RunningRelay(const RunningRelay&) = delete;
  ~RunningRelay();

  const tovrel::io::SocketAddr& main_addr() const { return main_; }
  const std::optional<tovrel::io::SocketAddr>& public_addr() const { return public_; }
  const std::optional<tovrel::io::SocketAddr>& tailnet_addr() const { return tailnet_; }
  const std::optional<tovrel::io::SocketAddr>& local_addr() const { return local_; }
  const hub::HubHandle& hub() const { return hub_; }
  // The tunnel's broker and listeners, when the connect settings switch it on.
  const std::optional<tunnel::TunnelRuntime>& tunnel() const { return tunnel_; }
  // True once the relay stops, by `stop` or because a listener failed.
  bool stopping() const { return stop_->load(); }

  // Sets the stop flag, wakes long polls, joins the accept and operator threads and closes
  // every team.
  // Requests still running finish on their own. Never fails; a second call does nothing.
  void stop();

 private:
  friend class Relay;
  RunningRelay() = default;

  tovrel::io::SocketAddr main_;
  std::optional<tovrel::io::SocketAddr> public_;
  std::optional<tovrel::io::SocketAddr> tailnet_;
  std::optional<tovrel::io::SocketAddr> local_;
  hub::HubHandle hub_;
  hub::StopFlag stop_;
  // The public and tailnet listeners take the node's front's connections in process.
  std::vector<tovrel::net::front_handoff::Offer> handoffs_;
  std::vector<tovrel::NamedThread> accept_threads_;  // main, public, tailnet, local
  std::optional<tovrel::NamedThread> operator_thread_;  // "admin.sock", when it is on
  std::optional<tunnel::TunnelRuntime> tunnel_;
  std::shared_ptr<push::Push> push_;                    // its workers end with the stop flag
  bool node_mode_ = true;
};

class Relay {
 public:
  // Makes the data directory ready for a first start: locked, refused when it holds a
  // relay already, then the directory database; the lock is released again.
  static error::RelayStatus init_empty(const config::RelayConfig& config);
  // Refuses a data directory that holds a relay ("relay.db") or a relay from before teams.
  static error::RelayStatus refuse_existing(const config::RelayConfig& config);
  // All or nothing: every configured listener bound and served, or an error and nothing runs.
  static error::RelayResult<RunningRelay> start(config::RelayConfig config, ServeOptions options = {});
};

}  // namespace tovrel_relay::server
