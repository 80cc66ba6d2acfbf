// Which browser asks: the app hands passkeys and one-time codes to a browser only when it
// knows the browser and knows that no other program drives it. tovrel-browser-guard, a
// small program in the app tree, finds out; this unit finds the guard, checks that it is
// our installed program, runs it in one of its two modes and reads its exit status and
// output as a clean browser, an unsafe instance with its identity, or a refusal.
//
// Thread-safety: no state; calls may run on several connection threads at once. Each
// call blocks up to the guard's time limit, so it never runs on the GUI thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "browser/instance_identity.hpp"
#include "browser/wire.hpp"
#include "common/unique_fd.hpp"
#include "platform/program_identity.hpp"

namespace tovrel::browser::caller {

using wire::WireError;

enum class GuardMode { BrowserParent, SocketPeer };

inline constexpr std::chrono::seconds kGuardTimeLimit{10};
inline constexpr std::chrono::milliseconds kGuardPoll{5};
inline constexpr std::size_t kGuardOutputLimit = 1040;

struct GuardOutcome {
  bool exited = false;  // ended by exiting, not by a signal
  int code = 0;
  std::string output;  // at most kGuardOutputLimit bytes
};

// The standard refusal: the browser handles the request itself.
WireError refused();
// The reading of a finished guard; nothing stands for a killed or unreadable guard.
std::expected<void, WireError> parse_answer(const std::optional<GuardOutcome>& outcome);
// The identity carried by an "unsafe_browser" error, when it is a valid one.
std::optional<trust::InstanceIdentity> unsafe_identity(const WireError& error);

// Where the guard and its standard input come from; the running program's app tree and
// this platform's program check unless a test says otherwise.
struct GuardSetup {
  std::filesystem::path program;  // the running program; its folder must be …/X.app/Contents/MacOS
  std::shared_ptr<const platform::ProgramIdentity> identity;
  static GuardSetup running();
};

// Runs the guard once with `input` as its standard input (the null device when empty).
std::expected<void, WireError> run_guard(const GuardSetup& setup, GuardMode mode,
                                         std::optional<files::UniqueFd> input);

// The browser behind a browser-socket connection: nothing for a clean browser, the
// identity of an unsafe instance, or the refusal.
using PeerResult = std::variant<std::monostate, trust::InstanceIdentity, WireError>;
PeerResult peer_identity_seen(const GuardSetup& setup, int socket_fd);
PeerResult peer_identity_seen(int socket_fd);

// The browser that started the native-messaging host; an unsafe instance passes here.
std::expected<void, WireError> check_browser_parent_for_app(const GuardSetup& setup);
std::expected<void, WireError> check_browser_parent_for_app();

}  // namespace tovrel::browser::caller
