// Whether the client of a request has gone away while the relay works on it. The serving
// threads that answer requests never read the connection, so a long poll whose client cut
// it would otherwise hold its seat until its wait ends; the poll asks its `PeerProbe`
// instead. The server gives every request a probe on its connection (over the handle that
// the connection's deadline holds), and the thread that answers a request puts the probe
// in scope (`PeerScope`) for the code it calls.
//
// Thread-safety: a probe may be asked from any thread; a scope belongs to its thread.
#pragma once

#include <memory>

#include "relay/plainhttp/deadline.hpp"

namespace tovrel_relay::plainhttp {

class PeerProbe {
 public:
  explicit PeerProbe(std::shared_ptr<const Deadline> connection) : connection_(std::move(connection)) {}
  PeerProbe(const PeerProbe&) = delete;
  PeerProbe& operator=(const PeerProbe&) = delete;

  // True once the client closed or shut down its sending side, or the connection broke;
  // never blocks. A client that went away cannot read an answer any more.
  bool gone() const { return connection_ && connection_->peer_gone(); }

 private:
  std::shared_ptr<const Deadline> connection_;
};

using PeerRef = std::shared_ptr<const PeerProbe>;

// The probe of the request that this thread answers, or null outside one.
PeerRef current_peer();
// Whether the client behind `peer` has gone; without a probe it never has.
inline bool peer_gone(const PeerRef& peer) { return peer && peer->gone(); }

// Puts a request's probe in scope for the calling thread until the scope ends.
class PeerScope {
 public:
  explicit PeerScope(PeerRef probe);
  PeerScope(const PeerScope&) = delete;
  PeerScope& operator=(const PeerScope&) = delete;
  ~PeerScope();

 private:
  PeerRef outer_;
};

}  // namespace tovrel_relay::plainhttp
