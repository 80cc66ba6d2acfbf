// What the local model server manager works with: the settings file "bouncer.json" with
// its start mode, the folders and files of the Python environment and of the start
// script, the model hub cache, the two logs, the user's launch agents that already run
// the start script, and the checks built on them.
//
// Free functions and plain values; no shared state. Only `read_launch_agent` starts a
// process (the property-list converter).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/unique_fd.hpp"

namespace tovrel::broker::model_server {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultUrl = "http://127.0.0.1:8770";
inline constexpr std::uint16_t kDefaultPort = 8770;
inline constexpr std::size_t kMaxSettingsBytes = 65536;
inline constexpr std::size_t kMaxLogBytes = 1048576;
inline constexpr std::size_t kLogTailBytes = 8192;
inline constexpr std::size_t kMaxLaunchAgentBytes = 262144;
inline constexpr std::string_view kScriptPath = "tools/basemodel/start.sh";
inline constexpr std::string_view kCheckpointName = "tovrel-base-v1.safetensors";
// The base weights that the first start downloads from the model hub: build settings
// (TOVREL_MODEL_HUB_REPOSITORY, an owner/name id, and TOVREL_MODEL_HUB_REVISION, a pinned
// 40-hex commit id).
inline constexpr std::string_view kHubRepository = TOVREL_MODEL_HUB_REPOSITORY;
inline constexpr std::string_view kHubRevision = TOVREL_MODEL_HUB_REVISION;

enum class StartMode : std::uint8_t { WithTovrel, WhenNeeded, External, Off };
std::string_view mode_name(StartMode mode);
std::optional<StartMode> mode_of(std::string_view name);

struct BouncerSettings {
  StartMode start = StartMode::WhenNeeded;
  std::uint32_t idle_minutes = 30;  // 10, 30 or 60
  std::optional<std::string> url;   // normalised

  // Never fails: what cannot be read gives the defaults.
  static BouncerSettings load(const fs::path& path);
  // Writes the whole file to a temporary name, syncs it and moves it into place.
  static Status save(const BouncerSettings& settings, const fs::path& path);
  std::string to_text() const;

  friend bool operator==(const BouncerSettings&, const BouncerSettings&) = default;
};

// The URL in the bouncer client's normal form, or the client's refusal text.
Expected<std::string, std::string> validate_url(std::string_view text);

struct Layout {
  std::optional<fs::path> script;
  fs::path quelm_dir;
  std::vector<fs::path> checkpoints;
  fs::path log;

  static Layout discover();
  fs::path python() const { return quelm_dir / ".venv" / "bin" / "python"; }
  fs::path quelm_serve() const { return quelm_dir / ".venv" / "bin" / "quelm-serve"; }
  bool venv_ready() const;
  std::optional<fs::path> fetch_script() const;
  std::optional<fs::path> requirements() const;
  fs::path install_log() const { return log.parent_path() / "bouncer-install.log"; }
  // The first checkpoint that is a regular file.
  std::optional<fs::path> checkpoint() const;
};

struct Host {
  std::vector<fs::path> uv_dirs;
  std::optional<fs::path> launch_agents;
  std::optional<fs::path> hf_cache;

  static Host discover();
};

struct Ready {
  fs::path script;
  fs::path quelm_dir;
  std::optional<fs::path> checkpoint;
  friend bool operator==(const Ready&, const Ready&) = default;
};

// Why the model server cannot run, with its sentence (`text`).
struct Problem {
  struct NoScript {};
  struct NoVenv {
    fs::path program;
  };
  struct PortTaken {
    std::uint16_t port = 0;
  };
  struct BadUrl {
    std::string text;
  };
  struct Spawn {
    std::string text;
  };
  struct Exited {
    std::string text;
  };
  struct NoAnswer {
    std::uint64_t seconds = 0;
  };
  struct Readiness {
    std::string text;
  };
  std::variant<NoScript, NoVenv, PortTaken, BadUrl, Spawn, Exited, NoAnswer, Readiness> kind;

  std::string text() const;
  // Failures after which a question within a minute does not start the server again.
  bool pauses_starts() const;
  // Failures whose log tail is worth showing.
  bool reads_log() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
};

using Preflight = std::variant<Ready, Problem>;

std::optional<fs::path> find_script(const fs::path& program);
std::vector<fs::path> uv_dirs(const std::optional<fs::path>& home, const std::optional<std::string>& path);
std::optional<fs::path> find_uv(const std::vector<fs::path>& dirs);
std::optional<fs::path> hf_hub_cache(const std::optional<fs::path>& home, const std::optional<std::string>& hub_cache,
                                     const std::optional<std::string>& hf_home);
Preflight preflight(const Layout& layout);
bool weights_cached(const fs::path& hub_cache, bool also_main);

// The log opened for appending (0600, its folder 0700), cut to empty beyond 1 MiB.
Result<files::UniqueFd> open_log(const fs::path& path);
// At most the last `n` non-blank lines of the last 8 KiB, oldest first; empty on errors.
std::vector<std::string> log_tail(const fs::path& path, std::size_t n);

struct LaunchAgent {
  fs::path path;
  std::string label;
  std::optional<std::string> base_model;
  friend bool operator==(const LaunchAgent&, const LaunchAgent&) = default;
};

std::vector<LaunchAgent> scan_launch_agents(const fs::path& folder);
std::optional<LaunchAgent> read_launch_agent(const fs::path& file);
std::optional<LaunchAgent> parse_launch_agent(const fs::path& file, const json::Json& value);

// The variable of the app's environment when it is set and not empty.
std::optional<std::string> env_text(const char* name);

}  // namespace tovrel::broker::model_server
