// What the TLS front benchmarks put behind the front and in front of it: a plain HTTP server
// on 127.0.0.1, one thread per connection, that answers request after request ("ok", or a
// large body to "GET /big") and closes after an answer to a request that asks it to close or
// after the large body; the node's generated certificate; and a TLS client that takes any
// certificate, since the benchmarks measure forwarding, not trust.
//
// Thread-safe: the origin serves from its own threads; the certificate and client are made
// once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/socket.hpp"
#include "common/tls.hpp"
#include "net/certificate.hpp"
#include "net/tls_front.hpp"

namespace tovrel::bench {

class FrontOrigin {
 public:
  // `big_bytes` is the body of "GET /big".
  explicit FrontOrigin(std::size_t big_bytes = 0) : big_bytes_(big_bytes) {
    listener_ = *io::listen_loopback(io::SocketAddr::loopback_v4(0), 1024);
    addr_ = *listener_.local_addr();
    thread_ = std::thread([this] { run(); });
  }
  FrontOrigin(const FrontOrigin&) = delete;
  FrontOrigin& operator=(const FrontOrigin&) = delete;
  ~FrontOrigin() {
    stop_ = true;
    listener_.shutdown_both();
    thread_.join();
  }
  const io::SocketAddr& addr() const { return addr_; }

 private:
  void run() {
    using namespace std::chrono_literals;
    while (!stop_) {
      auto s = io::accept_from(listener_, 100ms);
      if (!s) continue;
      std::thread([socket = std::move(*s), big = big_bytes_]() mutable { serve(std::move(socket), big); }).detach();
    }
  }
  static bool send(io::Socket& socket, std::string_view text) {
    return socket.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).has_value();
  }
  static void serve(io::Socket socket, std::size_t big_bytes) {
    std::string pending;
    std::uint8_t buf[4096];
    for (;;) {
      const auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto n = socket.read_some(buf);
        if (!n || *n == 0) return;
        pending.append(reinterpret_cast<const char*>(buf), *n);
        continue;
      }
      const std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      if (head.starts_with("GET /big ")) {
        if (!send(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big_bytes) + "\r\nConnection: close\r\n\r\n"))
          return;
        const std::vector<std::uint8_t> chunk(1 << 16, 'x');
        for (std::size_t sent = 0; sent < big_bytes;) {
          const std::size_t n = std::min(chunk.size(), big_bytes - sent);
          if (!socket.write_all(std::span(chunk).first(n))) return;
          sent += n;
        }
        return;
      }
      const bool close = head.find("Connection: close") != std::string::npos;
      if (!send(socket, close ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                              : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") ||
          close) {
        return;
      }
    }
  }

  std::size_t big_bytes_;
  io::Socket listener_;
  io::SocketAddr addr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline const net::certificate::NodeCertificate& node_certificate() {
  static const auto cert = *net::certificate::NodeCertificate::generate("Bench Mac");
  return cert;
}

// A front on 127.0.0.1 with the node's certificate, in loopback mode, forwarding to `origin`.
inline net::tls_front::FrontOptions loopback_front(const FrontOrigin& origin) {
  const auto& cert = node_certificate();
  net::tls_front::FrontOptions options;
  options.addresses = {*net::IpAddr::parse("127.0.0.1")};
  options.certificate = {cert.cert_der, cert.key_der.clone(), cert.pin};
  options.upstream = origin.addr();
  options.loopback_listen = true;
  options.loopback_peers = true;
  return options;
}

inline const tls::ClientConfig& any_certificate_client() {
  static const auto config =
      *tls::ClientConfig::leaf_checked([](std::span<const std::uint8_t>) { return true; }, {"http/1.1"});
  return config;
}

}  // namespace tovrel::bench
