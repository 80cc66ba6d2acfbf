// tovrel-credential-bridge: started by the app as its child, it listens on "cp.sock" in a
// private folder of the app group, checks each connecting AutoFill peer and its request,
// passes the request to the app as a line on standard output and the app's answer, read
// from standard input, back as one frame. One thread, one poll loop; at most 8 connections.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "helpers/bridge/lines.hpp"

namespace tovrel::helpers::bridge {

inline constexpr std::chrono::seconds kFrameReadTime{10};
inline constexpr std::size_t kMaxConnections = 8;
inline constexpr int kSendTimeoutSeconds = 5;
inline constexpr int kListenBacklog = 16;
inline constexpr std::size_t kAppReadBytes = 65'536;
inline constexpr std::size_t kConnectionReadBytes = kMaxRequestBytes + 4;
inline constexpr int kLongestPollMilliseconds = 60'000;

struct BridgeFailure {
  std::string code;
  std::string message;
};

struct BridgeSettings {
  std::string socket_directory;
  std::string socket_path;
  std::string team;
  std::string extension_path;
  pid_t parent = 0;
  std::chrono::seconds timeout = kRequestTimeout;
};

// The parent must be the `tovrel` of this bridge's own app tree, the same process after
// the check.
Expected<BridgeSettings, BridgeFailure> load_settings();

class BridgeServer {
 public:
  // Prepares the socket folder, clears a stale socket and listens.
  static Expected<std::unique_ptr<BridgeServer>, BridgeFailure> create(BridgeSettings settings);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // The loop; gives the exit status.
  int run();

 private:
  struct Connection {
    int fd = -1;
    Provenance peer;
    FrameReader reader{kMaxRequestBytes};
    std::optional<std::string> rid;
    std::optional<BridgeOp> op;
    std::chrono::steady_clock::time_point deadline;
  };

  explicit BridgeServer(BridgeSettings settings) : settings_(std::move(settings)) {}
  void handle_input();
  void handle_app_line(std::string_view line);
  void handle_listener();
  void handle_connection(int fd);
  void forward(Connection& connection, const std::string& body);
  void expire_deadlines();
  int poll_timeout() const;
  void end(int fd, const std::optional<Bytes>& frame);
  bool write_app(const std::optional<std::string>& line);
  void stop_connections();
  void cleanup();
  static std::string op_text(const Connection& c);

  BridgeSettings settings_;
  int listener_ = -1;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::map<int, Connection> connections_;
  std::string input_;
  bool discarding_ = false;
  bool stopping_ = false;
  int exit_status_ = 0;
};

void log_line(std::string_view text);

// The program: arguments, settings, server and exit status (writes the error line itself).
int bridge_main(int argc);

}  // namespace tovrel::helpers::bridge
