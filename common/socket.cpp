/*
 * Wraps the POSIX socket calls so that failures come back as IoError values and signals do not cut
 * an operation short where the loops retry EINTR. An address from resolve or the loopback builders
 * goes to connect_tcp or listen_loopback, and accept_from turns a listener into connected sockets;
 * the resulting Socket owns its descriptor and carries the reads and writes. Sockets handed out
 * here are in blocking mode, with time limits kept by the kernel as socket options. The reading
 * and writing code relies on that when it reports EAGAIN as a time-out.
 */
#include "common/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tovrel::io {

// Callers pass errno in as an argument, so it is read before any later call can overwrite it.
// Codes outside the switch keep the kind `other`, and their text then carries the distinction.
IoError io_error_from_errno(int err, std::string detail) {
  IoKind kind = IoKind::other;
  switch (err) {
    case ETIMEDOUT: kind = IoKind::timed_out; break;
    case EAGAIN: kind = IoKind::would_block; break;
    case EINTR: kind = IoKind::interrupted; break;
    case ECONNREFUSED: kind = IoKind::connection_refused; break;
    case ECONNRESET: kind = IoKind::connection_reset; break;
    case EPIPE: kind = IoKind::broken_pipe; break;
    case ENOENT: kind = IoKind::not_found; break;
    default: break;
  }
  if (detail.empty()) detail = std::strerror(err);
  return IoError{kind, false, false, std::move(detail)};
}

// The storage starts zeroed, so only family, port and address need filling. Port and address are
// stored in network byte order, which port() and is_loopback() undo.
SocketAddr SocketAddr::loopback_v4(std::uint16_t port) {
  SocketAddr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.length = sizeof(sockaddr_in);
  return a;
}

SocketAddr SocketAddr::loopback_v6(std::uint16_t port) {
  SocketAddr a;
  auto* in = reinterpret_cast<sockaddr_in6*>(&a.storage);
  in->sin6_family = AF_INET6;
  in->sin6_port = htons(port);
  in->sin6_addr = in6addr_loopback;
  a.length = sizeof(sockaddr_in6);
  return a;
}

// The family decides which layout the storage is read as; an unset or foreign family gives 0.
std::uint16_t SocketAddr::port() const {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

bool SocketAddr::is_loopback() const {
  if (storage.ss_family == AF_INET) {
    auto addr = ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr);
    return (addr >> 24) == 127;
  }
  if (storage.ss_family == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
  }
  return false;
}

std::string SocketAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, port());
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, port());
}

void Socket::shutdown_both() const {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

// The peer reads end of stream once it has taken the data already sent, while this side can still
// read its answer.
void Socket::shutdown_write() const {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_WR);
}

namespace {

IoResult<void> set_timeout(int fd, int option, std::chrono::microseconds limit) {
  // The kernel refuses a negative timeval, so a negative limit becomes zero, which sets no limit.
  if (limit.count() < 0) limit = {};
  timeval tv{};
  // Splits the limit because tv_usec must stay below one million: 1,500,000 µs becomes 1 s and
  // 500,000 µs.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

// A timed-out blocking socket operation says EAGAIN; report it as the time limit it is.
IoError timed_or(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return IoError{IoKind::timed_out, false, false, "the operation timed out"};
  return io_error_from_errno(err);
}

}  // namespace

IoResult<void> Socket::set_read_timeout(std::chrono::microseconds limit) const {
  return set_timeout(fd_.get(), SO_RCVTIMEO, limit);
}

IoResult<void> Socket::set_write_timeout(std::chrono::microseconds limit) const {
  return set_timeout(fd_.get(), SO_SNDTIMEO, limit);
}

IoResult<std::size_t> Socket::read_some(std::span<std::uint8_t> out) const {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal arrived before any data, so nothing is lost by reading again.
    if (errno == EINTR) continue;
    return std::unexpected(timed_or(errno));
  }
}

// Sends until the span is empty, since one send may take only part of it. A write limit applies to
// each send, not to the whole call. After an error some bytes may already have left, and how many
// is not reported, so repeating the call could send them twice.
IoResult<void> Socket::write_all(std::span<const std::uint8_t> data) const {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(timed_or(errno));
    }
    // Drops what the kernel accepted: if 4 of 10 bytes went out, the next send starts at the fifth
    // with 6 left.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<SocketAddr> Socket::local_addr() const {
  SocketAddr a;
  // In and out value: the kernel reads the room available here and writes back the real address
  // length.
  a.length = sizeof a.storage;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return a;
}

IoResult<SocketAddr> Socket::peer_addr() const {
  SocketAddr a;
  a.length = sizeof a.storage;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return a;
}

// Both descriptors refer to one open socket, so time limits and shutdowns act on both, while
// closing one leaves the other usable. Close-on-exec is set in the same call, leaving no gap in
// which a child process could inherit it.
IoResult<Socket> Socket::duplicate() const {
  int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  return Socket(fd);
}

IoResult<void> Socket::set_no_delay() const {
  int one = 1;
  if (::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return {};
}

// Starts a non-blocking connect so that poll, not the kernel's own retry time, bounds the wait,
// then switches the socket back to blocking. Each early return closes the descriptor through `s`.
IoResult<Socket> connect_tcp(const SocketAddr& addr, std::chrono::milliseconds limit) {
  Socket s(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return std::unexpected(io_error_from_errno(errno));
  int rc = ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length);
  if (rc != 0 && errno != EINPROGRESS) return std::unexpected(io_error_from_errno(errno));
  if (rc != 0) {
    pollfd p{s.fd(), POLLOUT, 0};
    // poll takes a negative time as endless, so a negative limit is raised to 0, which checks once
    // without waiting.
    int ms = static_cast<int>(std::max<std::int64_t>(0, limit.count()));
    for (;;) {
      int n = ::poll(&p, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(io_error_from_errno(errno));
      if (n == 0) return std::unexpected(IoError{IoKind::timed_out, false, false, "the connection timed out"});
      break;
    }
    // Writable only means the attempt has ended, well or badly; SO_ERROR holds the outcome, for
    // example ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(io_error_from_errno(err));
  }
  // Only O_NONBLOCK is cleared and the other flags stay. Left non-blocking, an idle read would
  // return EAGAIN at once and be reported as a time-out.
  int flags = ::fcntl(s.fd(), F_GETFL);
  ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

IoResult<std::vector<SocketAddr>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type avoids getting the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  auto service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  // getaddrinfo has its own error codes, so gai_strerror supplies the text; each failure here is
  // reported as not_found.
  if (rc != 0) return std::unexpected(IoError{IoKind::not_found, false, false, ::gai_strerror(rc)});
  std::vector<SocketAddr> out;
  for (auto* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddr a;
    // Copies the address out because freeaddrinfo releases the list before the result is returned.
    std::memcpy(&a.storage, p->ai_addr, p->ai_addrlen);
    a.length = p->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

IoResult<Socket> listen_loopback(const SocketAddr& addr, int backlog) {
  // Checked before a socket exists, so this function cannot open a port on an outside interface.
  if (!addr.is_loopback()) return std::unexpected(IoError{IoKind::other, false, false, "not a loopback address"});
  Socket s(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(io_error_from_errno(errno));
  // Must be set before bind: it lets a restarted server take its port again while old connections
  // linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  if (::listen(s.fd(), backlog) != 0) return std::unexpected(io_error_from_errno(errno));
  return s;
}

IoResult<Socket> accept_from(const Socket& listener, std::chrono::milliseconds limit) {
  // Only a positive limit polls first; otherwise accept4 itself does the waiting.
  if (limit.count() > 0) {
    pollfd p{listener.fd(), POLLIN, 0};
    for (;;) {
      int n = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(io_error_from_errno(errno));
      if (n == 0) return std::unexpected(IoError{IoKind::timed_out, false, false, "no connection arrived"});
      break;
    }
  }
  for (;;) {
    // Accepted sockets do not inherit close-on-exec from the listener, so it is asked for again.
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket(fd);
    }
    if (errno == EINTR) continue;
    return std::unexpected(io_error_from_errno(errno));
  }
}

}  // namespace tovrel::io
