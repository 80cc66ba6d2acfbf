/*
 * Each folder is derived from the environment on every call, with nothing cached, so a changed
 * variable shows at once. The optional functions report that no base is known, while the folder
 * functions built on them fall back to a path below the current directory.
 */
#include "common/paths.hpp"

#include <cstdlib>

namespace tovrel::paths {
namespace {
namespace fs = std::filesystem;

fs::path home_or_here() { return home_dir().value_or(fs::path(".")); }

// A relative or empty XDG variable is ignored, as the XDG Base Directory rules say.
std::optional<fs::path> xdg(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return std::nullopt;
  return fs::path(v);
}

// With HOME=/home/a, XDG_DATA_HOME=/d gives /d, but the relative value "d" gives
// /home/a/.local/share.
std::optional<fs::path> base(const char* name, const fs::path& below_home) {
  if (auto set = xdg(name)) return set;
  if (auto home = home_dir()) return *home / below_home;
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return std::nullopt;
  return fs::path(h);
}

std::optional<fs::path> data_home() { return base("XDG_DATA_HOME", fs::path(".local") / "share"); }
std::optional<fs::path> state_home() { return base("XDG_STATE_HOME", fs::path(".local") / "state"); }

// With neither variable usable this is ./.local/share/tovrel, relative to the working directory.
fs::path data_dir() { return data_home().value_or(home_or_here() / ".local" / "share") / "tovrel"; }
fs::path group_dir() { return data_dir() / "group"; }
fs::path log_dir() { return state_home().value_or(home_or_here() / ".local" / "state") / "tovrel" / "logs"; }
fs::path desktop_node_dir() { return data_dir() / "desktop-node"; }

}  // namespace tovrel::paths
