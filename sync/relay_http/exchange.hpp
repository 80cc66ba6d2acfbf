// One HTTP request to a relay or to the hosted account service, with its whole answer: the
// route is chosen (a local route to the node in this process, or TLS to the relay's primary
// address or an alternative, and for a node relay that none of them answers, the tunnel
// route through the relay that carries the node), the request is written, a repeatable request is sent once more
// on a fresh connection when the first closed without answering, and the answer is read
// with the wire's limits.
//
// Every exchange runs on the calling thread and blocks it until the answer, its deadline or
// a cancel from another thread. Any number of threads may exchange at once, each on its own
// connection. A `KeepAlive` belongs to one caller at a time.
#pragma once

#include <optional>
#include <string>

#include "sync/relay_http/cancel.hpp"
#include "sync/relay_http/connect.hpp"
#include "sync/relay_http/transport.hpp"
#include "sync/relay_http/tunnel.hpp"
#include "sync/relay_http/url.hpp"
#include "sync/relay_http/wire.hpp"

namespace tovrel::sync::relay_http {

// A connection kept open between the exchanges of one caller that sends many small
// requests to one relay. Without one, every request asks the relay to close its connection
// after the answer.
class KeepAlive {
 public:
  KeepAlive() = default;
  KeepAlive(KeepAlive&&) noexcept = default;
  KeepAlive& operator=(KeepAlive&&) noexcept = default;

  // The kept connection for this origin when the relay has not closed it, taken out.
  std::optional<Conn> take(const std::string& origin);
  void keep(std::string origin, Conn conn);
  void clear() { conn_.reset(); }

 private:
  std::string origin_;
  std::optional<Conn> conn_;
};

// A written request that waits for its answer.
struct Sent {
  Conn conn;
  Held held;
  bool written = false;

  // Ends the request's use of the connection: kept when the answer was read cleanly to its
  // end and a `KeepAlive` takes it, else closed.
  void finish(bool clean, KeepAlive* keep_alive, const std::string& origin) &&;
};

HttpResult<Sent> send(const RelayUrl& url, const Request& request, KeepAlive* keep_alive = nullptr);

struct Awaited {
  Sent sent;
  SecretBytes first;  // the first answer bytes
  Clock::time_point head_deadline;
};
HttpResult<Awaited> send_and_await(const RelayUrl& url, const Request& request, KeepAlive* keep_alive = nullptr);

HttpResult<Answer> exchange(const RelayUrl& url, const Request& request, KeepAlive* keep_alive = nullptr);

}  // namespace tovrel::sync::relay_http
