// A relay on loopback that plays the two sign-in routes and the device list for a test of
// the relay client, counting what reaches it; a test may answer other routes itself.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "relay/plainhttp/server_fixture.hpp"
#include "sync/relay_client/call.hpp"

namespace tovrel::sync::relay::testing {

namespace plain = tovrel_relay::plainhttp;
inline constexpr std::string_view kTeam = "t_abcde23456";

inline plain::Response answer_with(std::uint16_t status, std::string_view body) {
  auto response = plain::Response::from_string(body);
  response.set_status(status);
  return response;
}

struct SignInRelay {
  // `settings`: a relay that keeps connections, for one.
  explicit SignInRelay(plain::ServerSettings settings = {})
      : server([this](plain::Request request) { answer(std::move(request)); }, std::move(settings)) {
    origin = base();
  }

  // The relay's settings for keeping every connection open between requests.
  static plain::ServerSettings keeping() {
    plain::ServerSettings settings;
    settings.keep_alive = plain::KeepAlivePolicy{[](const io::SocketAddr&, const io::SocketAddr&) { return true; }};
    return settings;
  }

  // How many connections carried the requests so far (one peer port each).
  std::size_t connections() const {
    std::lock_guard lock(ports_mutex);
    return ports.size();
  }

  void answer(plain::Request request) {
    {
      std::lock_guard lock(ports_mutex);
      ports.insert(request.peer_addr() ? request.peer_addr()->port() : 0);
    }
    // Read as the relay reads its bodies, so that a relay that keeps connections keeps this one.
    std::string sent;
    (void)request.as_reader().read_to_string(sent);
    const std::string& target = request.target();
    std::uint16_t status = 200;
    std::string body;
    if (target == "/v1/auth/challenge") {
      ++challenges;
      // Several callers overlap in time only when a sign-in takes a moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (refuse_challenge) {
        status = 401;
        body = R"({"ok":false,"error":{"code":"unauthorized"}})";
      } else {
        body = R"({"ok":true,"result":{"expires_at":4000000000,"nonce":")" + std::string(43, 'A') + R"(","origin":")" +
               origin + R"("}})";
      }
    } else if (target == "/v1/auth/token") {
      ++tokens;
      body = R"({"ok":true,"result":{"token":"tovrel_acc_)" + std::string(kTeam) + R"(_0123abcd","expires_at":)" +
             std::to_string(expires_at) + R"(,"team_id":")" + team + R"(","team":"Platform","member_id":2,)" +
             R"("member_name":"Ann","role":"owner","device_id":)" + std::to_string(device) + R"(,"key_holder":true}})";
    } else if (other) {
      ++others;
      (void)request.respond(other(request));
      return;
    } else if (target == "/v1/devices") {
      ++lists;
      if (lists_refused-- > 0) {
        status = 401;
        body = R"({"ok":false,"error":{"code":"unauthorized"}})";
      } else {
        body = R"({"ok":true,"result":[{"id":4,"member_id":2,"member_name":"Ann","name":"laptop","key_holder":true,)"
               R"("created_at":1700000000,"current":true,"extra":[1]}]})";
      }
    }
    auto response = plain::Response::from_string(body);
    response.set_status(status);
    (void)request.respond(std::move(response));
  }

  RelayUrl url() const { return RelayUrl::parse(base()).value(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  // Answers every other route when set.
  std::function<plain::Response(plain::Request&)> other;
  std::atomic<int> others = 0;
  std::atomic<int> challenges = 0;
  std::atomic<int> tokens = 0;
  std::atomic<int> lists = 0;
  std::atomic<int> lists_refused = 0;
  std::atomic<bool> refuse_challenge = false;
  std::string origin;
  std::string team = std::string(kTeam);
  std::uint64_t device = 4;
  std::uint64_t expires_at = 4'000'000'000;
  mutable std::mutex ports_mutex;
  std::set<std::uint16_t> ports;
  plain::testing::ServedServer server;
};

}  // namespace tovrel::sync::relay::testing
