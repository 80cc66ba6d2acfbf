/*
 * Brings the tunnel up in a fixed order and takes it down again. start() builds the broker over
 * the account directory, loads the stored usage into it, opens the configured listeners, hands the
 * broker to the hub and launches the usage thread last. An early return after the runtime exists
 * destroys it half filled, and its destructor calls stop(). The usage thread shares ownership of
 * the broker and of the stop flag, but holds the hub only weakly.
 */
#include "relay/tunnel_broker/runtime.hpp"

#include <cstdio>
#include <thread>

#include "relay/plainhttp/server.hpp"
#include "relay/tunnel_broker/account_directory.hpp"
#include "relay/tunnel_broker/usage_store.hpp"

namespace tovrel_relay::server::tunnel {
namespace {

using Clockwork = std::chrono::steady_clock;

const ingress::IngressOptions kIngressOptions{};

error::RelayResult<ingress::IngressHandle> listen(const Broker& broker, const tovrel::io::SocketAddr& address,
                                                  ingress::ListenerKind kind, std::string_view what,
                                                  std::string_view cannot_start) {
  auto bound = plainhttp::ConfigListenAddr{std::vector{address}}.bind();
  // The duplicate is the socket that serve() takes over, while `bound` goes away on return. A
  // failed bind and a failed duplicate end in the same refusal, which names the address and drops
  // the cause.
  auto socket = bound ? bound->socket().duplicate() : std::unexpected(bound.error());
  if (!socket) return tovrel::fail("relay_error", "The tunnel " + std::string(what) + " cannot listen on " + address.text() + ".");
  auto served = ingress::serve(std::move(*socket), broker, kIngressOptions, kind);
  if (!served) return tovrel::fail("relay_error", std::string(cannot_start));
  return std::move(*served);
}

// Writes the usage every minute, and once more when told to stop.
void usage_loop(const std::weak_ptr<hub::Hub>& weak, const Broker& broker, const std::atomic<bool>& stop) {
  WrittenUsage written;
  auto last = Clockwork::now();
  for (;;) {
    // Read once per pass: a stop that arrives during a write is seen on the next pass, which
    // writes again before it returns.
    const bool stopping = stop.load();
    // Waiting in steps of 200 ms rather than one sleep of 60 s keeps the join in stop() short.
    if (!stopping && Clockwork::now() - last < kUsageEvery) {
      std::this_thread::sleep_for(kUsageLook);
      continue;
    }
    // Set whether or not the write succeeds, so a failed write is tried again after a minute and
    // not at the next look.
    last = Clockwork::now();
    auto hub = weak.lock();
    if (!hub || !flush_usage(*hub->directory().store(), broker, written, now_unix())) {
      std::fputs("tovrel-relay: the tunnel usage cannot be written\n", stderr);
    }
    if (stopping) return;
    std::this_thread::sleep_for(kUsageLook);
  }
}

}  // namespace

TunnelRuntime::~TunnelRuntime() { stop(); }

// Tests the members first, since a runtime abandoned during start() has only some of them. The
// flag is set after the listeners and the broker were told to stop, so the last usage write
// follows those calls.
void TunnelRuntime::stop() {
  if (ingress_) ingress_->stop();
  if (acme_) acme_->stop();
  if (broker_) broker_->stop();
  if (usage_stop_) usage_stop_->store(true);
  if (usage_thread_) usage_thread_->join_all();
  usage_thread_.reset();
  broker_.reset();
}

error::RelayResult<std::optional<TunnelRuntime>> start(const hub::HubHandle& hub, const account::AccountsHandle& accounts) {
  const auto& connect = hub->config().connect;
  if (!connect.tunnel) return std::optional<TunnelRuntime>();
  auto directory = std::make_shared<AccountDirectory>(hub, accounts);
  auto made = Broker::create(directory, connect.tunnel_settings, std::make_shared<SystemClock>(), connect.node_zone);
  if (!made) return tovrel::fail("relay_error", "The tunnel broker cannot start.");
  TunnelRuntime runtime;
  runtime.broker_ = std::make_shared<const Broker>(std::move(*made));
  const Broker& broker = *runtime.broker_;
  auto& store = *hub->directory().store();
  // Stored usage goes in before a listener opens and before the usage thread can write.
  if (auto pruned = prune_usage(store, now_unix()); !pruned) return std::unexpected(pruned.error());
  if (auto restored = restore_usage(store, broker, now_unix()); !restored) return std::unexpected(restored.error());
  if (connect.tunnel_ingress) {
    auto handle = listen(broker, *connect.tunnel_ingress, ingress::ListenerKind::Tls, "ingress",
                         "The tunnel ingress cannot start.");
    if (!handle) return std::unexpected(handle.error());
    runtime.ingress_ = std::move(*handle);
  }
  if (connect.tunnel_acme) {
    auto handle = listen(broker, *connect.tunnel_acme, ingress::ListenerKind::Acme, "ACME listener",
                         "The tunnel ACME listener cannot start.");
    if (!handle) return std::unexpected(handle.error());
    runtime.acme_ = std::move(*handle);
  }
  if (!hub->set_broker(runtime.broker_)) return tovrel::fail("relay_error", "The tunnel of this relay runs already.");
  runtime.usage_stop_ = std::make_shared<std::atomic<bool>>(false);
  runtime.usage_thread_ = std::make_unique<ThreadSet>();
  // The thread gets its own pointers and no reference to `runtime`, which is moved out on return.
  std::weak_ptr<hub::Hub> weak = hub;
  if (!runtime.usage_thread_->start("tunnel-usage", kPumpStack,
                                    [weak, broker = runtime.broker_, stop = runtime.usage_stop_] {
                                      usage_loop(weak, *broker, *stop);
                                    })) {
    return tovrel::fail("relay_error", "The tunnel usage thread cannot start.");
  }
  return std::optional<TunnelRuntime>(std::move(runtime));
}

}  // namespace tovrel_relay::server::tunnel
