// What the relay's tunnel tests share: a loopback account service with the tunnel on, an
// account with its first device signed in over HTTP, and an echo server behind the node.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/socket.hpp"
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

}  // namespace tovrel_relay::server::tunnel_e2e
