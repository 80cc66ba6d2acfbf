// Who a browser instance is, read from its process: its arguments (/proc/PID/cmdline), the
// switches that let other programs drive it (an unpacked extension, remote debugging), and,
// when it has one, the instance identity that the browser guard reports: which browser,
// which data folder, which debugging transport, which unsafe switches. The same browser
// started the same way gives the same document, so the owner's trust in it can be kept.
// Every read is bounded before it is made. Free functions; thread-safe.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::browser::guard {

inline constexpr std::size_t kMaxArgumentBuffer = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxArgumentCount = 256;
inline constexpr std::size_t kMaxArgumentBytes = 65536;
inline constexpr std::size_t kMaxProfileBytes = 700;
inline constexpr std::size_t kMaxUnsafeSwitches = 16;
inline constexpr std::size_t kMaxIdentityBytes = 1024;

// The one failure of the guard: a reason, and for an unsafe instance its identity.
struct Refused {
  std::string reason;
  bool unsafe_switch = false;
  std::optional<std::string> identity;
};
template <class T>
using Checked = std::expected<T, Refused>;

inline std::unexpected<Refused> refuse(std::string reason) { return std::unexpected(Refused{std::move(reason), false, {}}); }

// A browser the guard accepts: its installed executable and the fixed values it reports.
struct KnownBrowser {
  std::string_view identifier;    // as "com.google.Chrome"
  std::string_view team;
  std::string_view executable;    // canonical path of the root-owned program
  std::string_view profile_root;  // its data folder under ~/.config
};
std::span<const KnownBrowser> known_browsers();

// The arguments held in a /proc/PID/cmdline buffer, the executable argument first.
Checked<std::vector<std::string>> parse_process_arguments(std::string_view bytes);
Checked<std::vector<std::string>> process_arguments(pid_t pid);

// The normalised name of the first unsafe switch, or nothing.
std::optional<std::string> unsafe_switch(std::span<const std::string> arguments);
// The identity switches (user-data-dir, remote-debugging-port, remote-debugging-pipe) and
// their values.
Checked<std::map<std::string, std::string>> effective_identity_switches(std::span<const std::string> arguments);
// The process's current folder, or nothing.
std::optional<std::string> browser_working_directory(pid_t pid);
// The identity document: compact JSON, keys sorted, "/" written as "\/".
Checked<std::string> instance_identity(std::span<const std::string> arguments, const KnownBrowser& browser,
                                       const std::optional<std::string>& cwd,
                                       const std::optional<std::filesystem::path>& home);

}  // namespace tovrel::browser::guard
