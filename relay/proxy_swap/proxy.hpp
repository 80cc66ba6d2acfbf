// The relay's swap proxy: an agent of a released run sends its HTTPS calls here as plain
// requests on "/p/<session token>/<host>[:port]/<path>", with placeholders where its
// credentials belong. The proxy finds the session, checks the host against it, swaps the
// values into auth positions only, refuses a placeholder anywhere else (the body
// included), forwards the request over TLS (on the connection the session's last request
// to the host left open, when there is one) and streams the answer back with every echo of
// a value replaced by its placeholder. Each request records one proxy event.
//
// Thread-safety: one Proxy per relay, shared read-only by the request threads; all state
// of a request lives on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/hub/hub.hpp"
#include "relay/plainhttp/request.hpp"
#include "relay/proxy_swap/upstream.hpp"
#include "relay/runs/sessions.hpp"

namespace tovrel_relay::proxy {

// The largest request body the proxy reads, and the reads it reads it in.
inline constexpr std::uint64_t kMaxBody = 8ull * 1024 * 1024;
inline constexpr std::size_t kBodyRead = 65536;

class Proxy {
 public:
  Proxy(std::shared_ptr<const upstream::Upstream> upstream, std::shared_ptr<session::SessionSource> sessions)
      : upstream_(std::move(upstream)), sessions_(std::move(sessions)) {}

  void handle(plainhttp::Request request, std::uint64_t now) const;
  // A session token known under another public origin than the request's.
  void refuse_unknown_session(plainhttp::Request request, std::uint64_t now) const;

 private:
  std::shared_ptr<const upstream::Upstream> upstream_;
  std::shared_ptr<session::SessionSource> sessions_;
};

// The relay's sessions across teams: a token is looked up in the team it names, and an
// event goes to its team's audit, or without a team to the directory's.
class HubSessions final : public session::SessionSource {
 public:
  explicit HubSessions(server::hub::HubHandle hub) : hub_(std::move(hub)) {}
  session::LiveHandle find(std::string_view token, std::uint64_t now) override;
  void record(const session::ProxyEvent& event) override;

 private:
  server::hub::HubHandle hub_;
};

// The refusal the proxy answers: the agent wire failure body, its status and "X-Tovrel-Relay".
void respond_error(plainhttp::Request request, const error::RelayError& error);

}  // namespace tovrel_relay::proxy
