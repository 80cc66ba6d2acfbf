// The WebSocket relay of an intercepted connection (RFC 6455): every frame is parsed in
// both directions and only frames the proxy can check are passed on. The program may never
// send a placeholder inside a frame; every real value in a service frame is turned back
// into its placeholder before the program sees it. Frames that break the protocol end the
// relay with a close frame to each side and a report. Also the upgrade's handshake checks.
// Frames are read and written by common/websocket.hpp.
//
// A relay runs on two threads (the caller's and "tovrel-run-proxy-ws"), which share the
// two endpoints (each behind its own lock) and atomics only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/proxy_per_run/echo.hpp"
#include "broker/proxy_per_run/http1.hpp"
#include "common/secret.hpp"
#include "common/socket.hpp"
#include "common/tls.hpp"

namespace tovrel::broker::proxy::ws {

inline constexpr std::size_t kFrameLimit = 1'048'576;

struct Limits {
  std::size_t frame_limit = kFrameLimit;
  std::chrono::milliseconds idle = std::chrono::seconds(300);
  std::chrono::milliseconds close_wait = std::chrono::seconds(5);
};

// One side of the relay.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // 0 at the end of the stream; a time limit passing is an error of kind timed_out.
  virtual io::IoResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
  virtual io::IoResult<void> write_all(std::span<const std::uint8_t> data) = 0;
  virtual void shutdown() = 0;
};

// An endpoint over one intercepted TLS session, read and written by the two directions.
class TlsEndpoint final : public Endpoint {
 public:
  explicit TlsEndpoint(tls::Stream stream) : shared_(std::move(stream)) {}
  io::IoResult<std::size_t> read(std::span<std::uint8_t> out) override { return shared_.read_some(out); }
  io::IoResult<void> write_all(std::span<const std::uint8_t> data) override { return shared_.write_all(data); }
  void shutdown() override { shared_.shutdown(); }

 private:
  tls::SharedStream shared_;
};

struct RelaySecrets {
  std::vector<std::string> placeholders;  // the program's frames must not hold these
  std::vector<echo::Pair> pairs;          // (real value, placeholder) and echo forms
  std::vector<std::string> names;         // for messages, in the run's order
  std::string name(std::size_t index) const { return index < names.size() ? names[index] : "a secret"; }
};

struct Report {
  enum class Kind : std::uint8_t { ProgramRefused, ServiceRefused, Replaced };
  Kind kind;
  std::string message;
};
using ReportFn = std::function<void(const Report&)>;

// Nothing when the 101 answer is acceptable, else the sentence why not.
std::optional<std::string> check_accept(std::span<const std::uint8_t> head);
bool has_token(const http1::Headers& headers, std::string_view name, std::string_view token);
// The upgrade request as the service gets it: no extension is offered.
void handshake_request(http1::Headers& headers);

// Runs both directions until the relay ends.
void relay(Endpoint& program, Endpoint& service, SecretBytes program_ahead, SecretBytes service_ahead,
           const RelaySecrets& secrets, const Limits& limits, const ReportFn& report);

}  // namespace tovrel::broker::proxy::ws
