/*
 * Serves connections one after another on a background thread: read the head, record it, then
 * either answer with an error or connect to the target and copy bytes until one side ends. The
 * waits for a connection and for tunnel bytes last at most 200 ms, so the loops notice the stop
 * flag soon. The recorded heads are shared with the test's thread under a mutex.
 */
#include "tests/support/connect_proxy.hpp"

#include <poll.h>

#include <stdexcept>

namespace tovrel::testing {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

ConnectProxy::ConnectProxy(io::SocketAddr target, std::optional<std::string> refusal)
    : target_(target), refusal_(std::move(refusal)) {
  // Port 0 lets the system pick a free port, which is read back below before the thread starts.
  auto l = io::listen_loopback(io::SocketAddr::loopback_v4(0));
  if (!l) throw std::runtime_error("listen failed");
  listener_ = std::move(*l);
  port_ = listener_.local_addr().value().port();
  thread_ = std::thread([this] { run(); });
}

ConnectProxy::~ConnectProxy() {
  // Set before the shutdown, so that an accept woken by it finds the flag and serves nothing.
  stop_ = true;
  listener_.shutdown_both();
  thread_.join();
}

std::vector<std::string> ConnectProxy::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void ConnectProxy::run() {
  while (!stop_) {
    auto s = io::accept_from(listener_, 200ms);
    if (s && !stop_) serve(std::move(*s));
  }
}

void ConnectProxy::serve(io::Socket client) {
  (void)client.set_read_timeout(10s);
  // Byte by byte, so that the client's first TLS bytes stay in the socket for the tunnel.
  std::string head;
  std::uint8_t byte = 0;
  // The size limit ends the loop for a client that never sends the blank line.
  while (!head.ends_with("\r\n\r\n") && head.size() < 16384) {
    auto n = client.read_some(std::span(&byte, 1));
    if (!n || *n == 0) return;
    head.push_back(static_cast<char>(byte));
  }
  {
    // Held only for the push, so `heads` need not wait for a whole tunnel.
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
  }
  // The head is already recorded here, so refused requests show up in `heads` too.
  if (refusal_ || !head.starts_with("CONNECT ")) {
    const std::string answer = refusal_.value_or("HTTP/1.1 405 Method Not Allowed") + "\r\nContent-Length: 0\r\n\r\n";
    (void)client.write_all(bytes_of(answer));
    return;
  }
  auto target = io::connect_tcp(target_, 5000ms);
  if (!target) {
    (void)client.write_all(bytes_of("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
    return;
  }
  if (!client.write_all(bytes_of("HTTP/1.1 200 Connection established\r\n\r\n"))) return;
  // Counted only once the target is connected and the client has been sent its 200.
  ++tunnels_;
  carry(client, *target);
}

// Until either side ends the stream: the client's request ends with the server's close.
void ConnectProxy::carry(const io::Socket& client, const io::Socket& target) const {
  std::vector<std::uint8_t> buffer(16384);
  pollfd fds[2] = {{client.fd(), POLLIN, 0}, {target.fd(), POLLIN, 0}};
  while (!stop_) {
    if (::poll(fds, 2, 200) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors are read as well, since the read is what reports the end and closes
      // the tunnel.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const auto& from = i == 0 ? client : target;
      const auto& to = i == 0 ? target : client;
      auto n = from.read_some(buffer);
      if (!n || *n == 0 || !to.write_all(std::span(buffer).first(*n))) return;
    }
  }
}

}  // namespace tovrel::testing
