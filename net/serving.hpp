// Serving one TLS connection of the node's front: the TLS 1.3 handshake under a deadline, a
// stream to the relay's HTTP server (handed over in process with its peer facts when that
// server runs here, else a fresh loopback connection with its entry in the front peer table),
// and two pumps (client to server read and decrypted on the calling thread and written there
// when the socket takes the bytes at once, else on "tovrel-front-up"; server to client on
// "tovrel-front-down") until either side ends, the
// connection falls idle, a byte cap is passed or the front stops. The server receives exactly the client's decrypted bytes.
// Every failure ends the one connection silently. Thread-safe: connections share nothing
// but the configuration and the stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/socket.hpp"
#include "common/tls.hpp"
#include "net/address.hpp"
#include "net/conn.hpp"
#include "net/front_peers.hpp"
#include "net/limits.hpp"

namespace tovrel::net::tls_front {

// The limits of one front, as every part of the system sets them.
struct FrontLimits {
  std::optional<std::uint64_t> byte_cap;  // per direction of one connection; none by default
  std::chrono::milliseconds handshake{15'000};
  // A connection that sends nothing for this long is closed: before its TLS hello, and
  // after its handshake until its first request byte. Shorter than the relay's head
  // deadline, so that connections which hold a place and say nothing give it back soon.
  std::chrono::milliseconds quiet{5'000};
  std::chrono::milliseconds idle{120'000};  // also the write limit of both sockets
  std::chrono::milliseconds connect{5'000};
  // Room for kept connections of many peers; past half full an address that holds places
  // already gets a smaller share (see limits::Connections).
  std::size_t max_connections = 256;
  std::size_t per_peer = 8;
  // New connections per minute. One machine's team commands, agents and desktop apps share an
  // address, and a hundred commands a minute each open one; 60 locked that machine out of
  // its own node. 480 still bounds the handshakes a flood can cost.
  std::size_t peer_rate = 480;
  // A connection past its address's open limit waits this long for a place before it is
  // refused: a client that reconnects as soon as an answer said "Connection: close" often
  // arrives before its last connection has given its place back.
  std::chrono::milliseconds place_wait{500};
  std::size_t per_client = 16;
  std::size_t client_rate = 60;  // per minute
};

// Read buffers of both directions: several TLS records each, so that a bulk transfer costs
// one decryption call and one write to the upstream per 64 KiB rather than per record.
inline constexpr std::size_t kReadChunk = 65'536;

// The TLS server configuration of a certificate and its ECDSA key (PKCS#8 DER): TLS 1.3
// only, ALPN "http/1.1", that certificate for every server name. No copy of the key stays.
io::IoResult<tls::ServerConfig> server_config(std::span<const std::uint8_t> cert_der,
                                              std::span<const std::uint8_t> key_pkcs8_der);

// How the loopback connection is registered in the front peer table.
struct ClientOrigin {
  IpAddr client;
};
struct TunnelStreamOrigin {};
using Registration = std::variant<ClientOrigin, TunnelStreamOrigin>;

// Serves a tunnel stream to its end; the stream is shut down and released when it ends.
void serve_connection(std::unique_ptr<Conn> client, const tls::ServerConfig& config, const io::SocketAddr& upstream,
                      const FrontLimits& limits, const std::atomic<bool>& stop);

// The common steps, from the TLS state on, for both kinds of stream. `upstream` must be
// loopback (the caller checked). With `use`, the connection tells its table when it is
// idle, and ends soon after the table has given its place away.
void serve_stream(Conn& client, const tls::ServerConfig& config, const io::SocketAddr& upstream,
                  const FrontLimits& limits, const std::atomic<bool>& stop, const Registration& registration,
                  const std::shared_ptr<limits::ConnectionUse>& use = nullptr);

// The message of the front's own refusal, which clients tell apart from the relay's answers.
std::string refusal_message(std::uint64_t retry_after);

// Tells a client it was refused, within `deadline` (its TLS hello within a second of it):
// completes the handshake, reads its
// request head (a bounded amount), answers 503 with Retry-After `retry_after` seconds and a
// JSON error, and closes the session. Gives up silently at the deadline or any failure.
void refuse_stream(Conn& client, const tls::ServerConfig& config, std::chrono::steady_clock::time_point deadline,
                   std::uint64_t retry_after);

// The interval at which a pumping connection looks at its idle limit and the stop flag.
std::chrono::milliseconds poll_interval(std::chrono::milliseconds idle);

}  // namespace tovrel::net::tls_front
