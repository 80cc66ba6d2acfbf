// The tovrel-browser-guard program: is the browser at the other end of the native-messaging
// host a known browser, reached through the genuine tovrel-browser-host of this very app
// tree, and does that browser instance run with switches that let other programs drive it?
// It answers by exit status and one line: "ok" (0), "unsafe-switch " and the instance
// identity (2), or a refusal on standard error (1).
//
// On Linux a process is known by its executable (/proc/PID/exe): ours are the installed
// programs of the app tree, a browser one of the root-owned programs of the known table.
// (pid, start time) stands for the audit token and is read again after the slow steps, so
// that a process replaced under a reused pid never passes. Single-threaded; no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "programs/browser_identity.hpp"

namespace tovrel::browser::guard {

// A process as it was when it was looked at.
struct Token {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot, from /proc/PID/stat
  friend bool operator==(const Token&, const Token&) = default;
};
std::optional<Token> audit_token(pid_t pid);
std::optional<pid_t> parent_pid(pid_t pid);

struct CheckedProcess {
  pid_t pid = 0;
  Token token;
  std::optional<std::string> identity;  // only for a browser that runs with an unsafe switch
};

// The app tree that holds this guard.
Checked<std::filesystem::path> own_app();
Checked<void> check_browser_parent(const std::filesystem::path& app);
Checked<void> check_socket_peer(const std::filesystem::path& app);
Checked<CheckedProcess> check_host(const Token& token, const std::filesystem::path& app);
Checked<CheckedProcess> check_browser(pid_t pid);

// The whole run: arguments, checks, answer; the exit status.
int run_guard(int argc, char** argv);

}  // namespace tovrel::browser::guard
