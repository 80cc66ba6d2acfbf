// A client byte stream that the TLS front serves: a TCP connection accepted on a front
// listener, or a stream that arrived through the node tunnel. Besides reading and writing
// it can end its sending half, shut down, and give a second handle to the same stream for
// the other pumping direction. One handle belongs to one thread; `shutdown` may be called
// from another to wake a blocked reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "common/socket.hpp"

namespace tovrel::net::tls_front {

enum class Shut : std::uint8_t { read, write, both };

class Conn {
 public:
  virtual ~Conn() = default;
  // One read; 0 is the end of the stream. A passed read limit is the kind timed_out.
  virtual io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
  virtual io::IoResult<void> write_all(std::span<const std::uint8_t> data) = 0;
  // Bytes that a read would return at once, as far as the connection knows without a
  // system call; 0 when it cannot tell.
  virtual std::size_t ready() const { return 0; }
  // The most one read of the front should take when that is more than its own chunk; 0
  // keeps the chunk.
  virtual std::size_t read_size() const { return 0; }
  virtual io::IoResult<void> set_read_timeout(std::chrono::microseconds limit) = 0;
  virtual io::IoResult<void> set_write_timeout(std::chrono::microseconds limit) = 0;
  // The server side has ended: end our sending half toward the client.
  virtual void finish() = 0;
  virtual void shutdown(Shut how) = 0;
  virtual io::IoResult<std::unique_ptr<Conn>> second_handle() = 0;
};

// A TCP connection; `finish` shuts both directions down.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(io::Socket socket) : socket_(std::move(socket)) {}
  io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override { return socket_.read_some(out); }
  io::IoResult<void> write_all(std::span<const std::uint8_t> data) override { return socket_.write_all(data); }
  io::IoResult<void> set_read_timeout(std::chrono::microseconds limit) override {
    return socket_.set_read_timeout(limit);
  }
  io::IoResult<void> set_write_timeout(std::chrono::microseconds limit) override {
    return socket_.set_write_timeout(limit);
  }
  void finish() override { socket_.shutdown_both(); }
  void shutdown(Shut how) override;
  io::IoResult<std::unique_ptr<Conn>> second_handle() override;
  const io::Socket& socket() const { return socket_; }

 private:
  io::Socket socket_;
};

}  // namespace tovrel::net::tls_front
