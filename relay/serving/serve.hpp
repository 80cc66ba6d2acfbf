// The serving of one relay listener. Each request the listener's HTTP server reads is
// admitted into a bounded class of requests in flight and run on the worker that read it
// from its connection, or answered busy there while at most eight refusals are in flight
// (past that its connection is closed). Requests read before that handler was in place
// come through the accept thread and run on threads of their own ("relay-request",
// "relay-refusal"). It checks every 10 seconds that its listener still accepts
// connections and stops the whole relay when it does not. The main listener's accept
// thread also runs "relay-maintenance", which maintains every team every 5 seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/socket.hpp"
#include "relay/front/failures.hpp"
#include "relay/front/slots.hpp"
#include "relay/hub/hub.hpp"
#include "relay/plainhttp/server.hpp"

namespace tovrel_relay::server::http {

inline constexpr std::chrono::seconds kProbeEvery{10};
inline constexpr std::chrono::seconds kProbeTimeout{1};
inline constexpr int kProbeFailuresToStop = 3;
inline constexpr std::chrono::milliseconds kRequestWait{200};
inline constexpr std::chrono::seconds kMaintainEvery{5};
// An idle hosted team is maintained at most this often.
inline constexpr std::uint64_t kIdleMaintainSeconds = 60;

struct AcceptSettings {
  std::unique_ptr<plainhttp::Server> server;
  tovrel::io::SocketAddr address;  // as bound
  hub::HubHandle hub;
  hub::StopFlag stop;
  SlotNumbers slots;
  Scope scope = Scope::Node;
  bool local_route = false;
  bool count_failures = true;
  // The hosted account service, when the relay serves accounts.
  std::shared_ptr<account::Accounts> accounts;
  std::shared_ptr<const proxy::Proxy> proxy;
};

// Runs until the stop flag is set (nothing) or the listener fails (relay_error "The
// listener stopped." or "The listener failed.", after setting the stop flag).
error::RelayStatus serve(AcceptSettings settings);

// One maintenance pass over every open team.
void maintain_teams(hub::Hub& hub, std::uint64_t now);

}  // namespace tovrel_relay::server::http
