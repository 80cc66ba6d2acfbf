// The commands of the model server's Python environment: the install steps that uv runs
// to build it (environment, model package, base-model packages, weights) and the start of
// the server itself through its start script. Each command runs with a cleared
// environment plus a short list of passed variables, in its own process group, with both
// outputs in a log file.
//
// Pure functions except `spawn_step` and `spawn_server`, which start processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/exec/child.hpp"
#include "broker/model_server/settings.hpp"
#include "common/secret.hpp"

namespace tovrel::broker::model_server {

inline constexpr std::string_view kQuelmPackage = "quelm[serve]==0.3.20";
inline constexpr std::string_view kDownloadLabel = "Downloading the model weights";
inline constexpr std::string_view kDefaultChildPath = "/usr/bin:/bin:/usr/sbin:/sbin";

struct InstallStep {
  fs::path program;
  std::vector<std::string> args;
  std::string_view label;
  // The program and its arguments separated by spaces, unquoted.
  std::string line() const;
  friend bool operator==(const InstallStep&, const InstallStep&) = default;
};

// The arguments of the environment-creation step, or none when its Python exists.
std::optional<std::vector<std::string>> venv_args(const fs::path& quelm_dir);
std::vector<InstallStep> install_steps(const fs::path& uv, const fs::path& quelm_dir,
                                       const std::optional<fs::path>& requirements,
                                       const std::optional<fs::path>& fetch_script, const fs::path& python);

// The step in `quelm_dir` with uv's environment; both outputs to `log_fd`.
exec::PreparedCommand install_command(const InstallStep& step, const fs::path& quelm_dir);
// "/bin/bash" running the start script with the server's environment and address.
exec::PreparedCommand server_command(const Ready& ready, std::uint16_t port, const SecretText* api_key);
// Opens the server log and starts the server with both outputs in it.
Expected<exec::Child, std::string> spawn_server(const Ready& ready, std::uint16_t port, const SecretText* api_key,
                                                const fs::path& log);

}  // namespace tovrel::broker::model_server
