// Opening the connection of one relay request: plain TCP to a local route or a loopback
// relay, TLS over TCP to a relay's primary address or one of its alternatives, with the pin
// of a node relay checked. Every connect is bounded by a deadline, resolves names off the
// calling thread and notices a cancel within 50 ms.
//
// Runs on the caller's thread; the only threads of its own are the short-lived, detached
// "tovrel-relay-connect" threads, one per TCP connect.
#pragma once

#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "common/http.hpp"
#include "sync/relay_http/cancel.hpp"
#include "sync/relay_http/transport.hpp"
#include "sync/relay_http/url.hpp"

namespace tovrel::sync::relay_http {

inline constexpr auto kConnectAttempt = std::chrono::seconds(10);
inline constexpr auto kWaitStep = std::chrono::milliseconds(50);

// A TCP stream to the destination, or Unreachable at the deadline or on a cancel.
HttpResult<io::Socket> open_tcp(const DestinationUrl& destination, const Cancel* cancel, Clock::time_point deadline);
// Tries the addresses in order, each for at most 10 s, until one connects.
HttpResult<io::Socket> connect_any(const std::vector<io::SocketAddr>& addresses, Clock::time_point deadline,
                                   const std::atomic<bool>& give_up);
// Sets the socket's time limits for sending and registers it with the request's cancel.
HttpResult<Held> hold_socket(const io::Socket& socket, const Request& request);
// The primary destination, then each alternative; TLS with `pinned` or the process's own
// verified client.
HttpResult<std::pair<Conn, Held>> connect_direct(const RelayUrl& url, const Request& request,
                                                 const http::TlsClient* pinned, Clock::time_point deadline);
// Plain TCP to the loopback listener of a local route, registered like any connection.
HttpResult<std::pair<Conn, Held>> connect_local(const io::SocketAddr& address, const Request& request,
                                                Clock::time_point deadline);
// The first bytes of the answer, in a wiped buffer with room for a whole head.
HttpResult<SecretBytes> first_bytes(Conn& conn, Clock::time_point deadline);

// The verified TLS client for relays without a pin, built once per process; null when
// building it failed.
const http::TlsClient* unpinned_tls();

}  // namespace tovrel::sync::relay_http
