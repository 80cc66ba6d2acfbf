// One-click host setup: the app runs its own program's `setup` command as a child to write
// Claude Code's or Codex's settings for a new agent token. The token reaches the child on
// its standard input only; the child answers with one status code in a private file. The
// run waits on its own thread ("tovrel-agent-setup"); the window polls the state each frame.
//
// Thread-safety: a `SetupState` belongs to the GUI thread; its worker shares only the stop
// flag and the result slot with it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/secret.hpp"

namespace tovrel::desktop::ui::agent_setup {

inline constexpr std::string_view kThreadName = "tovrel-agent-setup";
inline constexpr std::chrono::milliseconds kPoll{20};
inline constexpr std::chrono::seconds kDeadline{30};
// The status file is read to this many bytes; every code is shorter.
inline constexpr std::size_t kStatusBytes = 65;
inline constexpr std::size_t kTokenMinBytes = 11;
inline constexpr std::size_t kTokenMaxBytes = 1024;

// The outcome of a run whose worker ended without giving one.
inline constexpr std::string_view kStoppedWithoutAnswer = "Setup stopped. Try again or use Advanced setup.";

inline constexpr std::uint8_t kClaudeCode = 0;
inline constexpr std::uint8_t kCodex = 1;

// Success, or the sentence that says what went wrong.
using Outcome = std::expected<void, std::string>;

// Where a run finds the app, the home folder and the search path, and how long it waits;
// the defaults are the running program's, tests inject their own.
struct SetupPlaces {
  std::optional<std::filesystem::path> program;  // none: the running program
  std::optional<std::string> home;               // none: $HOME
  std::optional<std::string> path;               // none: $PATH
  std::chrono::milliseconds deadline = kDeadline;
  // The agent the token belongs to; the child records it in the host's connection record.
  std::optional<std::uint64_t> agent_id;
};

// The variable that tells the setup child which agent its token is for (the token alone
// cannot say, and the child has no vault).
inline constexpr std::string_view kAgentIdVariable = "TOVREL_SETUP_AGENT_ID";

// The child's search path: HOME/.local/bin, the two usual program folders, the app's own
// PATH, HOME/.local/share/pi-node/current/bin, /usr/bin and /bin; none when an entry
// holds ":".
std::optional<std::string> search_path(std::string_view home, const std::optional<std::string>& app_path);

// The worker body: runs the setup child and waits for it; the token is wiped on return.
Outcome setup(bool codex, SecretText token, const std::atomic<bool>& stop_flag, const SetupPlaces& places);
// Kills the child's process group and the child, then reaps it; errors are ignored.
void stop(pid_t child);
// The sentence for the code in the status file (read to 65 bytes, compared exactly).
std::string read_failure_status(const std::filesystem::path& file);

// The outcome of the last run.
struct SetupResult {
  std::uint8_t host = kClaudeCode;
  Outcome outcome;
};

class SetupState {
 public:
  SetupState() = default;
  SetupState(const SetupState&) = delete;
  SetupState& operator=(const SetupState&) = delete;
  // Stops a run in progress and waits for its worker.
  ~SetupState();

  // Starts a run unless one is in progress; `repaint` is called after the result is in.
  void start(bool codex, std::string_view token, std::function<void()> repaint, SetupPlaces places = {});
  bool in_progress() const { return worker_.joinable(); }
  // Takes a finished run's outcome into `result`; true when it just arrived.
  bool poll();
  // Back to idle: a run in progress is stopped and its outcome dropped.
  void reset();

  std::uint8_t host = kClaudeCode;
  std::optional<SetupResult> result;

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    Outcome outcome;
  };
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

}  // namespace tovrel::desktop::ui::agent_setup
