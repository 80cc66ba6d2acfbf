// One HTTP request to a relay or to the hosted account service, with its whole answer: the
// route is chosen (a local route to the node in this process, or TLS to the relay's primary
// address or an alternative, and for a node relay that none of them answers, the tunnel
// route through the relay that carries the node), the request is written, a repeatable request is sent once more
// on a fresh connection when the first closed without answering, and the answer is read
// with the wire's limits.
//
// Every exchange runs on the calling thread and blocks it until the answer, its deadline or
// a cancel from another thread. Any number of threads may exchange at once, each on its own
// connection; they may share one `KeepAlive`, which hands each kept connection to one of them.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sync/relay_http/cancel.hpp"
#include "sync/relay_http/connect.hpp"
#include "sync/relay_http/transport.hpp"
#include "sync/relay_http/tunnel.hpp"
#include "sync/relay_http/url.hpp"
#include "sync/relay_http/wire.hpp"

namespace tovrel::sync::relay_http {

// Connections kept open between the exchanges of the callers that send many small requests
// to one relay (a session's calls, a pass). Without one, every request asks the relay to
// close its connection after the answer. A connection is handed out again only for the same
// origin and pin it was opened with, only while the relay has not closed it, and only for a
// short while after its last answer.
class KeepAlive {
 public:
  // Idle connections kept at most; one per thread that calls at the same time.
  static constexpr std::size_t kMaxIdle = 2;
  // A connection idle longer than this may be closing at the relay's end as it is reused.
  static constexpr std::chrono::seconds kReuseWithin{5};

  KeepAlive() = default;
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // A kept connection for this relay that the relay has not closed, taken out.
  std::optional<Conn> take(const RelayUrl& url);
  void keep(const RelayUrl& url, Conn conn);
  // Closes every kept connection.
  void clear();

 private:
  struct Idle {
    std::string key;
    Conn conn;
    Clock::time_point since;
  };
  std::mutex mutex_;
  std::vector<Idle> idle_;
};

// A written request that waits for its answer.
struct Sent {
  Conn conn;
  Held held;
  bool written = false;

  // Ends the request's use of the connection: kept when the answer was read cleanly to its
  // end and a `KeepAlive` takes it, else closed.
  void finish(bool clean, KeepAlive* keep_alive, const RelayUrl& url) &&;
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
