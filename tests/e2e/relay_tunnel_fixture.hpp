// What the relay's tunnel tests share: a loopback account service with the tunnel on, an
// account with its first device signed in over HTTP and the node's access through it, an
// echo server behind the node, and TLS to the node from a chosen source address.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/socket.hpp"
#include "common/tls.hpp"
#include "connect/client/client.hpp"
#include "connect/tunnel_access/registration.hpp"
#include "net/certificate.hpp"
#include "node/tunnel_link/registration.hpp"
#include "relay/account_service/device_list.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::tunnel_e2e {

using namespace std::chrono_literals;
using plainhttp::testing::Answer;
using plainhttp::testing::RawClient;
using tovrel::json::Json;
namespace io = tovrel::io;

inline constexpr std::string_view kOrigin = "http://127.0.0.1:8444";
inline constexpr std::string_view kZone = "nodes.example";
inline constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::optional<Answer> send(std::uint16_t port, std::string_view method, std::string_view target,
                           const std::string& body, std::string_view token = {}) {
  std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:8444\r\n";
  if (!token.empty()) bytes += "Authorization: Bearer " + std::string(token) + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  RawClient client(port);
  if (!client.send(bytes)) return std::nullopt;
  return client.answer();
}

inline Json result_of(const std::optional<Answer>& answer) {
  EXPECT_TRUE(answer);
  if (!answer) return Json();
  EXPECT_EQ(answer->status_line, "HTTP/1.1 200 OK") << answer->body;
  const Json parsed = Json::parse(answer->body);
  return parsed.contains("result") ? parsed["result"] : parsed;
}

// The answer's status code ("200"); empty, and a failure, for none.
inline std::string status_of(const std::optional<Answer>& answer) {
  EXPECT_TRUE(answer);
  return answer ? answer->status_line.substr(9, 3) : std::string();
}

// The relay settings of the tests: loopback, the data in `dir`, at kOrigin.
inline config::RelayConfig relay_config(const std::filesystem::path& dir) {
  config::RelayConfig c;
  c.data_dir = dir;
  c.backups_dir = dir / "backups";
  c.public_url = std::string(kOrigin);
  c.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
  c.listen = io::SocketAddr::loopback_v4(0);
  return c;
}

// An account with its first device, signed in: the account token is its bearer.
struct AccountDevice {
  device::DeviceKey key = *device::DeviceKey::generate();
  std::string account_id;
  std::string device_id;
  std::string token;

  std::string sign(const device::Bytes& message) const { return device::encode_b64(*key.sign(message)); }

  void create(std::uint16_t port, std::string id) {
    account_id = std::move(id);
    const auto recovery = *device::RecoveryKey::from_code(tovrel::crypto::view("recovery code of " + account_id));
    const account::DeviceEntry root{api::ListOp::root, key.public_key(), key.public_key(), {}, std::nullopt, "Mac"};
    const Json body{{"account_id", account_id},
                    {"name", "Ada"},
                    {"device_name", "Mac"},
                    {"platform", "linux"},
                    {"public_key", key.public_key_b64()},
                    {"recovery_key", recovery.public_key_b64()},
                    {"signature", sign(device::account_message(kOrigin, key.public_key_b64(), recovery.public_key_b64()))},
                    {"statement", sign(account::list_message(kOrigin, account_id, 1, std::nullopt, root))}};
    result_of(send(port, "POST", "/v1/account", body.dump()));
    sign_in(port);
  }

  void sign_in(std::uint16_t port) {
    const Json challenge = result_of(send(port, "POST", "/v1/account/challenge",
                                          Json{{"account_id", account_id}, {"public_key", key.public_key_b64()}}.dump()));
    const std::string nonce = challenge["nonce"];
    const auto message = device::account_sign_in_message(kOrigin, account_id, key.public_key_b64(), nonce);
    const Json granted = result_of(send(port, "POST", "/v1/account/token",
                                        Json{{"account_id", account_id}, {"public_key", key.public_key_b64()},
                                             {"nonce", nonce}, {"signature", sign(message)}}
                                            .dump()));
    token = granted["token"];
    device_id = granted["device_id"];
  }
};

// Echoes every connection's bytes back until it ends.
class EchoServer {
 public:
  EchoServer() : listener_(*io::listen_loopback(io::SocketAddr::loopback_v4(0))) {
    address_ = *listener_.local_addr();
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        auto socket = io::accept_from(listener_, 200ms);
        if (!socket) continue;
        connections_.emplace_back([s = std::make_shared<io::Socket>(std::move(*socket))] {
          std::array<std::uint8_t, 4096> buffer{};
          for (;;) {
            auto n = s->read_some(buffer);
            if (!n || *n == 0 || !s->write_all(std::span(buffer).first(*n))) break;
          }
        });
      }
    });
  }
  ~EchoServer() {
    stop_.store(true);
    thread_.join();
    for (auto& c : connections_) c.join();
  }
  const io::SocketAddr& address() const { return address_; }

 private:
  io::Socket listener_;
  io::SocketAddr address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
};

// The relay settings of an account service with the tunnel and its two public listeners on.
inline config::RelayConfig tunnel_relay_config(const std::filesystem::path& dir) {
  config::RelayConfig c = relay_config(dir);
  c.connect.account_routes = true;
  c.accounts_per_day = 20;
  c.accounts_max = 100;
  c.connect.tunnel = true;
  c.connect.node_zone = std::string(kZone);
  c.connect.tunnel_ingress = io::SocketAddr::loopback_v4(0);
  c.connect.tunnel_acme = io::SocketAddr::loopback_v4(0);
  return c;
}

inline std::string read_exactly(tovrel::tls::Stream& stream, std::size_t n) {
  std::string out;
  std::array<std::uint8_t, 4096> buffer{};
  while (out.size() < n) {
    auto got = stream.read_some(buffer);
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return out;
}

// Sends `text` over a TLS session whose leaf is `leaf`, and reads the echo. A caller that
// counts the visits that fail itself passes `quiet`, so one failed handshake is no failure.
inline std::string echo_over_tls(io::Socket socket, std::string_view server_name, std::string_view text,
                          const std::vector<std::uint8_t>& leaf, bool quiet = false) {
  auto config = tovrel::tls::ClientConfig::leaf_checked(
      [leaf](std::span<const std::uint8_t> der) { return std::equal(der.begin(), der.end(), leaf.begin(), leaf.end()); },
      {"http/1.1"});
  EXPECT_TRUE(config);
  if (!config) return {};
  (void)socket.set_read_timeout(10s);
  auto stream = tovrel::tls::Stream::connect(std::move(socket), *config, server_name);
  if (!quiet) {
    EXPECT_TRUE(stream) << stream.error().detail;
  }
  if (!stream) return {};
  const bool written = bool(stream->write_all(bytes_of(text)));
  if (!quiet) {
    EXPECT_TRUE(written);
  }
  if (!written) return {};
  return read_exactly(*stream, text.size());
}

// A TCP connection to `addr` from the local source address `from`.
inline io::Socket dial_from(const std::string& from, const io::SocketAddr& addr) {
  sockaddr_in source{};
  source.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, from.c_str(), &source.sin_addr), 1);
  io::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(s.fd(), reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
  EXPECT_EQ(::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length), 0);
  return s;
}

inline tovrel::net::certificate::NodeCertificate copy_of(const tovrel::net::certificate::NodeCertificate& c) {
  return {c.cert_der, c.key_der.clone(), c.pin};
}

// The account of this computer as the tunnel uses it: the device signs in over the account
// routes, and signs in again when the service no longer takes its token.
class DeviceAuth final : public tovrel::node::tunnel::TunnelAuth {
 public:
  DeviceAuth(AccountDevice& device, std::atomic<std::uint16_t>& port) : device_(device), port_(port) {}

  std::string origin() const override { return "http://127.0.0.1:" + std::to_string(port_.load()); }
  std::expected<void, tovrel::node::tunnel::Failure> with_token(const Step& step) override {
    std::string token;
    {
      std::lock_guard lock(mutex_);
      token = device_.token;
    }
    auto result = step(tovrel::SecretText(std::string_view(token)));
    if (result || result.error().kind != tovrel::node::tunnel::Failure::Kind::SignInRefused) return result;
    {
      std::lock_guard lock(mutex_);
      device_.sign_in(port_.load());
      token = device_.token;
    }
    return step(tovrel::SecretText(std::string_view(token)));
  }
  bool has_account() const override { return true; }
  std::optional<std::string> device_id() const override { return device_.device_id; }
  void sign_out() override {}
  std::expected<api::TunnelNodeView, tovrel::node::tunnel::Failure> register_node(const tovrel::SecretText& token,
                                                                std::string_view name, std::string_view pin) override {
    ++registrations;
    const auto client = tovrel::connect::client::ConnectClient(*tovrel::connect::client::RelayUrl::parse(origin()));
    return tovrel::connect::tunnel::register_node(client, token, name, pin);
  }

  std::atomic<int> registrations{0};

 private:
  AccountDevice& device_;
  std::atomic<std::uint16_t>& port_;
  std::mutex mutex_;
};

// A record header that promises a 512-byte ClientHello, and four of its bytes.
inline const std::vector<std::uint8_t> kHalfHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc};

inline constexpr int kMostHalfHellos = 20'000;

// Addresses that each keep `per_address` connections holding half a ClientHello, opening
// a connection again once the ingress closed it, within `per_minute` new ones an address
// and kMostHalfHellos in all.
class HalfHellos {
 public:
  HalfHellos(std::vector<std::string> addresses, const io::SocketAddr& ingress, int per_address, int per_minute)
      : ingress_(ingress) {
    for (auto& address : addresses) {
      threads_.emplace_back([this, address = std::move(address), per_address, per_minute] {
        hold(address, per_address, per_minute);
      });
    }
  }
  HalfHellos(const HalfHellos&) = delete;
  HalfHellos& operator=(const HalfHellos&) = delete;
  ~HalfHellos() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int opened() const { return opened_.load(); }
  int cut() const { return cut_.load(); }

 private:
  void hold(const std::string& from, int per_address, int per_minute) {
    std::vector<io::Socket> held;
    int made = 0;
    const auto began = std::chrono::steady_clock::now();
    while (!stop_) {
      std::erase_if(held, [this](const io::Socket& s) {
        pollfd p{s.fd(), POLLIN | POLLRDHUP, 0};
        const bool ended = ::poll(&p, 1, 0) > 0;
        if (ended) ++cut_;
        return ended;
      });
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
      while (static_cast<int>(held.size()) < per_address && made < per_minute * (minutes.count() + 1) &&
             opened_.load() < kMostHalfHellos) {
        auto s = dial_from(from, ingress_);
        (void)s.write_all(kHalfHello);
        held.push_back(std::move(s));
        ++made;
        ++opened_;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  io::SocketAddr ingress_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0}, cut_{0};
  std::vector<std::thread> threads_;
};

}  // namespace tovrel_relay::server::tunnel_e2e
