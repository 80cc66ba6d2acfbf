// Connecting an agent host to the vault: the host kinds, the "Connect an Agent" sheet,
// registering or reusing the agent and asking the owner to confirm its token, reconnecting
// the agent an earlier setup recorded, and reading the host's files to say whether it is
// set up.
//
// Thread-safety: GUI thread only. `host_health` keeps its last answers under a lock of its
// own, so it may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::agent_onboarding {

enum class ConnectHost : std::uint8_t { ClaudeCode = 0, Codex = 1, T3Code = 2, Other = 3 };
inline constexpr ConnectHost kHosts[] = {ConnectHost::ClaudeCode, ConnectHost::Codex, ConnectHost::T3Code,
                                         ConnectHost::Other};

std::string_view label(ConnectHost host);
std::string_view detail_line(ConnectHost host);
std::string_view default_name(ConnectHost host);
// From an agent's name: "codex", else "t3", else "claude" (ASCII letters lower-cased), else Other.
ConnectHost guess(std::string_view name);

// What the app keeps for onboarding between frames.
struct Onboarding {
  ConnectHost host = ConnectHost::ClaudeCode;
  std::string name;
  std::optional<ConnectHost> pending_host;
  std::optional<std::uint64_t> connect_target;
  std::uint8_t setup_host = 0;  // 0 Claude Code, 1 Codex
  // The fresh-token sheet's memory of the token it shows: the token's SHA-256, whether
  // "Advanced setup" is open, and the host it uses for that token.
  std::optional<std::array<std::uint8_t, 32>> token_digest;
  bool advanced_open = false;
  std::optional<ConnectHost> chosen_host;

  // Back to a new app's state, as when the vault locks: the sheet forgets its token.
  void forget_sheet() {
    token_digest.reset();
    advanced_open = false;
    pending_host.reset();
    chosen_host.reset();
    host = ConnectHost::ClaudeCode;
  }
};

inline constexpr std::string_view kNotConnected = "Not connected";
inline constexpr std::string_view kNeedsConnection = "Needs repair: connection missing";
inline constexpr std::string_view kNeedsHook = "Needs repair: hook missing";
inline constexpr std::string_view kSetUp = "Set up · connection unverified";
inline constexpr std::string_view kNoVerifiedAgent =
    "This connection has no verified agent identity. Select the agent in Agents and reconnect it explicitly.";
// An outside file larger than this counts as invalid.
inline constexpr std::size_t kMaxHostFileBytes = 1 << 20;

struct HostHealth {
  std::string state;
  std::string detail;
  std::optional<std::string> action;
  friend bool operator==(const HostHealth&, const HostHealth&) = default;
};

// Reads the host's six files (CLAUDE_CONFIG_DIR and CODEX_HOME respected); never fails.
// The answer is reused while every file keeps its inode, size and change time.
HostHealth host_health(const std::filesystem::path& home, bool codex);

// Sets the name to the host's default and opens the sheet.
void open(AppHost& app);
// Draws the "Connect an Agent" sheet and acts on it.
void sheet(AppHost& app);
// Asks the owner to confirm a new token for the active agent of that name, or the first
// token of a new one, which is registered only once the check passed.
void connect(AppHost& app, ConnectHost host, std::string name);
// The agents page shows `agent`, the one a connect just gave a token, and the fresh-token
// sheet knows the host was meant for it.
void show_connected(AppHost& app, std::uint64_t agent);
// Reconnects the agent that the host's connection record names, when it is unambiguous.
void repair_host(AppHost& app, bool codex);

}  // namespace tovrel::desktop::ui::agent_onboarding
