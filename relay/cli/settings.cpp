/*
 * Locates the settings directory from the environment and, as a separate step, creates it with
 * private permissions. Callers that only need the path can ask for it without touching the disk.
 */
#include "relay/cli/settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace tovrel_relay::cli::settings {
namespace {

namespace fs = std::filesystem;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The view points into the environment itself, so a later change of the variable can invalidate
  // it.
  return std::string_view(value);
}

CliError failed(std::string_view what, int err) {
  // The description of the error kind, without the "errno" number.
  return CliError::relay("Cannot " + std::string(what) + ": " + std::generic_category().message(err) + ".");
}

}  // namespace

std::expected<fs::path, CliError> settings_dir() {
  // A blank or relative XDG_CONFIG_HOME is passed over as if unset, and HOME is tried next.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !blank(*xdg) && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "tovrel-team";
  }
  if (auto home = env("HOME"); home && !blank(*home)) return fs::path(*home) / ".config" / "tovrel-team";
  return std::unexpected(
      CliError::usage("Neither XDG_CONFIG_HOME nor HOME is set, so there is no place for the settings file."));
}

std::expected<void, CliError> ensure_private_dir(const fs::path& dir) {
  // Every missing folder of the path is made private as it is made.
  fs::path partial;
  // Builds the path part by part: for /a/b it tries "/", "/a" and "/a/b". Folders already there
  // give EEXIST and keep their mode.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(failed("create the settings directory", errno));
    }
  }
  // Needed when the directory existed before with a wider mode, which mkdir leaves alone. Only the
  // last folder is changed, not its parents.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(failed("protect the settings directory", errno));
  return {};
}

}  // namespace tovrel_relay::cli::settings
