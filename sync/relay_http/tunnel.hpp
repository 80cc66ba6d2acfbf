// Requests to a node relay through the tunnel of the relay that carries the node, for when
// none of the node's own addresses answers: a WebSocket dial to "/v1/tunnel/dial/" + node
// id on the carrying relay, and inside the dial's stream TLS to the node, checked with the
// node's pin. The relay in between sees only the node's TLS records.
//
// A dial needs a bearer token of this computer's account at the carrying relay (the account
// service). The account client sits above this one, so it installs its `DialAccess` when
// the app starts; without one no dial is made.
//
// Thread-safety: the installed access is shared under one mutex, taken only to copy it.
// Each dial owns two threads, "tovrel-relay-dial", that move its bytes and end with its
// connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/http.hpp"
#include "common/secret.hpp"
#include "sync/relay_http/cancel.hpp"
#include "sync/relay_http/transport.hpp"
#include "sync/relay_http/url.hpp"

namespace tovrel::sync::relay_http {

inline constexpr std::string_view kDialPath = "/v1/tunnel/dial/";

// What one dial attempt with a token came to.
enum class DialOutcome : std::uint8_t { Dialled, TokenRefused, Failed };

// This computer's access to the relay that carries its dials.
class DialAccess {
 public:
  using Step = std::function<DialOutcome(const SecretText& token)>;
  virtual ~DialAccess() = default;

  // The origin of the account service whose tunnel carries this computer's dials.
  virtual std::string origin() const = 0;
  // Runs `step` with a bearer token of the account; a step whose token was refused may be
  // run once more with a fresh one. Failed, without running it, when there is no account.
  virtual DialOutcome with_token(const Step& step) = 0;
};

// Installs the process's dial access; null removes it.
void install_dial_access(std::shared_ptr<DialAccess> access);

// A connection to the node that `url` names, through its tunnel route, with TLS to the node
// checked by `pinned`. Unreachable when the route does not go through the installed
// access's relay, the dial is refused or the node is offline; PinMismatch when the node's
// certificate is not the pinned one.
HttpResult<std::pair<Conn, Held>> connect_tunnel(const RelayUrl& url, const Request& request,
                                                 const http::TlsClient& pinned, Clock::time_point deadline);

}  // namespace tovrel::sync::relay_http
