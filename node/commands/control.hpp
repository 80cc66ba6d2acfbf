// The running node's two files for the other node commands: the control socket
// "serve.sock" (one request line, "ping" or "stop", served by the thread
// "tovrel-node-control") and the state file "state.json", which says how the node is
// reached. The socket file is 0600 from the moment it exists, and a peer of another user
// is refused. `Control` is owned by the node's main thread; the stop flag and the waiters
// are what it shares with its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/thread.hpp"
#include "common/unique_fd.hpp"
#include "node/commands/cli.hpp"

namespace tovrel_relay::node::serve {

inline constexpr std::string_view kSocketFile = "serve.sock";
inline constexpr std::string_view kStateFile = "state.json";
// A request line is read up to this many bytes, within this time.
inline constexpr std::size_t kMaxRequest = 64;
inline constexpr std::chrono::seconds kIoTimeout{2};
inline constexpr std::chrono::milliseconds kAcceptPause{100};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// The clients that asked to stop; each sees its connection close when the node has stopped.
struct Waiters {
  std::mutex mutex;
  std::vector<tovrel::files::UniqueFd> connections;
};

class Control {
 public:
  // `what` names the program that owns the directory and `stop_with` the command line that
  // stops it, for the refusal when one already runs there.
  static CliResult<Control> start(const std::filesystem::path& data_dir, StopFlag stop,
                                  std::string_view what = "A node", std::string_view stop_with = "serve --stop");

  Control(Control&&) noexcept = default;
  Control& operator=(Control&&) noexcept = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  ~Control() { finish(); }

  // Ends the thread, removes the socket and closes the waiting connections; a second call
  // does nothing.
  void finish();

 private:
  Control() = default;

  std::filesystem::path socket_;
  std::shared_ptr<std::atomic<bool>> closing_;
  std::shared_ptr<Waiters> waiters_;
  tovrel::NamedThread thread_;
};

// Serves one accepted connection.
void answer(tovrel::files::UniqueFd connection, std::atomic<bool>& stop, Waiters& waiters);
// A node answers "running" on the data directory's socket.
bool is_running(const std::filesystem::path& data_dir);
// True when a node was running and has stopped within `wait`, false when none answered.
CliResult<bool> stop_running(const std::filesystem::path& data_dir, std::chrono::seconds wait);

struct ServeState {
  std::string version;
  std::uint32_t pid = 0;
  std::uint64_t started_at = 0;
  std::string origin;
  std::uint16_t port = 0;
  std::string pin;
  std::string route;
  bool serve_without_peer_addresses = false;
  std::vector<std::string> bound;
  std::string tailnet_listen;
  std::vector<std::string> alternatives;
  std::string name;
  std::optional<std::string> push_gateway;
  std::string key_source;

  // The record as pretty JSON, keys in the order above.
  std::string to_json() const;
  static CliResult<std::optional<ServeState>> load(const std::filesystem::path& data_dir);
};

}  // namespace tovrel_relay::node::serve
