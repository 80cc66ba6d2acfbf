// A fake brain host for tests of head-set placement: it speaks the head-set routes of the
// model server API on 127.0.0.1 (PUT "/v1/heads/{hash}" with a 100-continue upload, and
// DELETE of the same path; its readiness check and question always say ready), keeps the hashes it holds up to a fixed room, and answers
// "heads_full" when that room is used up. A script may answer any request instead.
// Plain HTTP, or TLS with a test CA's certificate. One connection at a time on its own
// thread; stops and joins in its destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.hpp"
#include "common/tls.hpp"

namespace tovrel::testing {

class FakeBrainHost {
 public:
  struct Request {
    std::string method;  // "PUT" or "DELETE"
    std::string hash;    // the path after "/v1/heads/"
    std::string bearer;
    std::string manifest;  // the decoded "Tovrel-Manifest" header
    std::size_t body_bytes = 0;
  };
  struct Reply {
    std::uint16_t status = 200;
    std::string body;
  };
  // Nothing: the host answers as a brain host would.
  using Script = std::function<std::optional<Reply>(const Request&)>;

  explicit FakeBrainHost(std::size_t room = 8, std::optional<tls::ServerConfig> tls = std::nullopt);
  ~FakeBrainHost();
  FakeBrainHost(const FakeBrainHost&) = delete;
  FakeBrainHost& operator=(const FakeBrainHost&) = delete;

  std::uint16_t port() const { return port_; }
  void script(Script script);
  // Refuses every other bearer with 401.
  void expect_bearer(std::string token);
  void hold(std::string hash);
  std::set<std::string> held() const;
  std::vector<Request> requests() const;

 private:
  void run();
  template <class S>
  void serve(S& stream);
  Reply answer(const Request& request);

  std::size_t room_;
  std::optional<tls::ServerConfig> tls_;
  io::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Script script_;
  std::optional<std::string> bearer_;
  std::set<std::string> held_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace tovrel::testing
