// TCP sockets for the system's own HTTP clients and local proxies: an owning descriptor,
// connecting with a time limit, loopback listeners, per-operation time limits, and the
// I/O error value that these and the TLS streams report (a kind, as callers classify it,
// and the library's own wording for diagnostics; never request or secret bytes).
// Not thread-safe per socket, except that `shutdown_both` may be called from another thread
// to wake a blocked reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace tovrel::io {

enum class IoKind : std::uint8_t {
  other,
  timed_out,
  would_block,
  interrupted,
  unexpected_eof,
  invalid_data,
  connection_refused,
  connection_reset,
  broken_pipe,
  not_found,
};

struct IoError {
  IoKind kind = IoKind::other;
  bool from_tls = false;      // wraps an error of the TLS library
  bool pin_mismatch = false;  // the certificate was refused by an application verifier (a pin)
  std::string detail;         // the library's wording, for diagnostics only
  bool certificate_refused = false;  // the certificate did not pass the roots' verification
};

template <class T>
using IoResult = Expected<T, IoError>;

IoError io_error_from_errno(int err, std::string detail = {});

// A socket address of either family.
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static SocketAddr loopback_v4(std::uint16_t port);
  static SocketAddr loopback_v6(std::uint16_t port);
  std::uint16_t port() const;
  bool is_loopback() const;
  // "127.0.0.1:443" or "[::1]:443".
  std::string text() const;
};

// A connected or listening socket over the one descriptor owner.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) noexcept = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // A socket's close has nothing left to lose: its outcome is not reported.
  void close() { fd_.reset(); }
  // Ends both directions without closing the descriptor (wakes a reader on another thread).
  void shutdown_both() const;
  void shutdown_write() const;

  // Time limits of each following read or write; zero means no limit.
  IoResult<void> set_read_timeout(std::chrono::microseconds limit) const;
  IoResult<void> set_write_timeout(std::chrono::microseconds limit) const;

  // One read of at most `out.size()` bytes; 0 means the peer ended the stream.
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) const;
  IoResult<void> write_all(std::span<const std::uint8_t> data) const;

  IoResult<SocketAddr> local_addr() const;
  IoResult<SocketAddr> peer_addr() const;
  // A second descriptor of the same socket (for a second thread's direction).
  IoResult<Socket> duplicate() const;
  // Turns off Nagle's algorithm (small writes leave at once).
  IoResult<void> set_no_delay() const;

 private:
  files::UniqueFd fd_;
};

// Connects with a time limit on the connection attempt.
IoResult<Socket> connect_tcp(const SocketAddr& addr, std::chrono::milliseconds limit);
// The system resolver's addresses for a host and port (TCP), in its order.
IoResult<std::vector<SocketAddr>> resolve(const std::string& host, std::uint16_t port);

// A listening socket on a loopback address; port 0 takes an ephemeral port.
IoResult<Socket> listen_loopback(const SocketAddr& addr, int backlog = 128);
// Waits for one connection; `limit` zero waits without end.
IoResult<Socket> accept_from(const Socket& listener, std::chrono::milliseconds limit = {});

}  // namespace tovrel::io
