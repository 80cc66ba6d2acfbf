// Starting and stopping the relay's tunnel: when the connect settings switch it on, the
// broker, the public TLS ingress and the ACME listener where addresses are given, and the
// "tunnel-usage" thread that writes the usage counters every minute and once more at the
// end. Dropping the runtime stops the listeners, then the broker, then the usage thread.
//
// Thread-safety: started and dropped on the relay's starting thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "relay/account_service/accounts.hpp"
#include "relay/hub/hub.hpp"
#include "relay/tunnel_broker/broker.hpp"
#include "relay/tunnel_broker/ingress.hpp"
#include "relay/tunnel_broker/threads.hpp"

namespace tovrel_relay::server::tunnel {

inline constexpr auto kUsageEvery = std::chrono::seconds(60);
inline constexpr auto kUsageLook = std::chrono::milliseconds(200);

class TunnelRuntime {
 public:
  TunnelRuntime(TunnelRuntime&&) noexcept = default;
  TunnelRuntime& operator=(TunnelRuntime&&) noexcept = default;
  TunnelRuntime(const TunnelRuntime&) = delete;
  TunnelRuntime& operator=(const TunnelRuntime&) = delete;
  ~TunnelRuntime();

  const std::shared_ptr<const Broker>& broker() const { return broker_; }
  const std::optional<ingress::IngressHandle>& ingress() const { return ingress_; }
  const std::optional<ingress::IngressHandle>& acme() const { return acme_; }

 private:
  friend error::RelayResult<std::optional<TunnelRuntime>> start(const hub::HubHandle& hub,
                                                                const account::AccountsHandle& accounts);
  TunnelRuntime() = default;
  void stop();

  std::optional<ingress::IngressHandle> ingress_;
  std::optional<ingress::IngressHandle> acme_;
  std::shared_ptr<const Broker> broker_;
  std::shared_ptr<std::atomic<bool>> usage_stop_;
  std::unique_ptr<ThreadSet> usage_thread_;
};

// Nothing when the tunnel is off; a relay_error when any part cannot start (what was made
// is stopped again).
error::RelayResult<std::optional<TunnelRuntime>> start(const hub::HubHandle& hub,
                                                       const account::AccountsHandle& accounts);

}  // namespace tovrel_relay::server::tunnel
