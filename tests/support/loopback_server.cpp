/*
 * Serves scripted HTTP answers on loopback from a single background thread. The constructors bind
 * the listener and start the thread last; run() accepts a connection and hands it to serve(),
 * which repeats read, handler, record and write until an exchange is the last. Connections are
 * served strictly in turn, so a kept one makes the next client wait. mutex_ guards the recorded
 * requests and the held descriptors, while stop_ is what the destructor sets before it wakes and
 * joins the thread.
 */
#include "tests/support/loopback_server.hpp"

#include <stdexcept>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovrel::testing {

TestPki TestPki::make(const std::string& host, bool expired) {
  using namespace std::chrono_literals;
  auto ca_key = x509::KeyPair::generate_p256().value();
  x509::CaParams params{"Tovrel test CA", "Tovrel tests", {}, x509::validity_around_now(3600s, 86400s)};
  auto ca = x509::self_signed_ca(ca_key, params).value();
  auto leaf_key = x509::KeyPair::generate_p256().value();
  // With `expired` the leaf ran from two hours ago to one hour ago; the CA stays valid, so the
  // leaf's dates are the only ones that have passed.
  auto validity = expired ? x509::validity_around_now(7200s, -3600s) : x509::validity_around_now(3600s, 86400s);
  auto leaf = x509::issue_server(ca_key, ca, leaf_key, {host, validity}).value();
  // TLS wants the server's own certificate first and its issuer after it.
  std::vector<x509::Certificate> chain{leaf, ca};
  auto server = tls::ServerConfig::make(chain, leaf_key, {"http/1.1"}).value();
  return TestPki{ca_key, ca, leaf_key, leaf, server};
}

std::string read_http_request(const std::function<std::optional<std::string>()>& read_more) {
  std::string buf;
  for (;;) {
    // The search runs over the whole buffer again after each read, because the blank line may be
    // split between two reads.
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      std::string lower;
      for (char c : buf.substr(0, end)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:", and stoul skips the space that follows.
        length = std::stoul(lower.substr(at + 17));
      }
      // Such a client may wait for an answer before it sends the body, so the head is returned
      // without waiting for it.
      bool expect = lower.find("\r\nexpect: 100-continue") != std::string::npos;
      // With the blank line at offset 50 and a length of 10, the request is complete at 64 bytes.
      if (expect || buf.size() >= end + 4 + length) return buf;
    }
    auto more = read_more();
    // Input that ends early gives back whatever arrived, so a cut-off request is returned as it
    // is.
    if (!more || more->empty()) return buf;
    buf += *more;
  }
}

LoopbackServer::LoopbackServer(Handler handler, std::optional<tls::ServerConfig> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)) {
  auto l = io::listen_loopback(io::SocketAddr::loopback_v4(0));
  if (!l) throw std::runtime_error("listen failed");
  listener_ = std::move(*l);
  port_ = listener_.local_addr().value().port();
  at_ = listener_.local_addr().value();
  // The thread uses the other members, so it starts once they are set.
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::LoopbackServer(Handler handler, std::optional<tls::ServerConfig> tls, const io::SocketAddr& at)
    : handler_(std::move(handler)), tls_(std::move(tls)) {
  io::Socket s(::socket(at.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid() || ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&at.storage), at.length) != 0 ||
      ::listen(s.fd(), 64) != 0) {
    throw std::runtime_error("listen failed");
  }
  listener_ = std::move(s);
  // Read back from the socket, since port 0 in `at` has become a real port by now.
  at_ = listener_.local_addr().value();
  port_ = at_.port();
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  listener_.shutdown_both();
  // Connecting to our own address ends an accept that is still waiting. It may fail, as run()
  // looks at stop_ again after 200 ms anyway.
  if (auto wake = io::connect_tcp(at_, std::chrono::milliseconds(500)); wake) {
    wake->close();
  }
  // serve() may add to held_ until the thread ends, so the join comes before the closing.
  thread_.join();
  std::lock_guard lock(mutex_);
  for (int fd : held_) ::close(fd);
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::run() {
  while (!stop_) {
    auto s = io::accept_from(listener_, std::chrono::milliseconds(200));
    if (!s) continue;
    // A connection that arrives after the stop, such as the destructor's own, is neither counted
    // nor served.
    if (stop_) break;
    ++connections_;
    serve(std::move(*s));
  }
}

namespace {

// A server that closes after its last answer sends the answer, the TLS close and the end of
// the stream in one segment, so that a client which keeps connections always sees the end
// before it could reuse the connection; sent apart, a fast client's next request could go
// out on it first, and whether it may be sent again is that client's own rule.
void cork(int fd) {
  // The cork is never taken out, because shutting down the write side in serve() sends what it
  // held back.
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

}  // namespace

void LoopbackServer::serve(io::Socket socket) {
  (void)socket.set_read_timeout(std::chrono::seconds(10));
  const int fd = socket.fd();
  // Lives outside the lambda so that the last exchange's hold_open can still be read after
  // finish() returns.
  Exchange ex;
  auto finish = [&](auto& stream) {
    std::vector<std::uint8_t> buf(16384);
    for (int served = 0;; ++served) {
      // A fresh exchange keeps the previous answer and flags from carrying over.
      ex = Exchange{};
      ex.request = read_http_request([&]() -> std::optional<std::string> {
        auto n = stream.read_some(buf);
        if (!n || *n == 0) return std::nullopt;
        return std::string(reinterpret_cast<char*>(buf.data()), *n);
      });
      // An empty first request still goes to the handler and is recorded.
      if (served > 0 && ex.request.empty()) return;  // the client closed a kept connection
      handler_(ex);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is written, so a client that has its answer finds its request
        // in requests().
        requests_.push_back(ex.request);
      }
      const bool last = !ex.serve_more || stop_;
      // A held connection is not corked, as no shutdown follows that would push out the answer.
      if (last && !ex.hold_open) cork(fd);
      (void)stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(ex.answer.data()), ex.answer.size()));
      if (last) return;
    }
  };
  if (tls_) {
    auto stream = tls::Stream::accept(std::move(socket), *tls_);
    if (!stream) return;
    finish(*stream);
    if (ex.hold_open) {
      std::lock_guard lock(mutex_);
      // The duplicate descriptor keeps the connection open after the stream's own one is closed;
      // the destructor closes it.
      held_.push_back(::dup(stream->socket().fd()));
      return;
    }
    // Has to precede the shutdown, after which nothing more can be written.
    stream->close_notify();
    (void)::shutdown(fd, SHUT_WR);
    return;
  }
  finish(socket);
  if (ex.hold_open) {
    std::lock_guard lock(mutex_);
    held_.push_back(::dup(socket.fd()));
    return;
  }
  (void)::shutdown(fd, SHUT_WR);
}

}  // namespace tovrel::testing
