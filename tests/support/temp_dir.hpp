// Test helpers: a private temporary folder removed afterwards, and scoped environment
// variables (HOME above all, so that tests never touch the real data directory).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tovrel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it when dropped.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The whole file as bytes; empty when it cannot be read.
std::string file_contents(const std::filesystem::path& path);

// A temporary HOME for the life of the object.
class TempHome {
 public:
  TempHome() : env_("HOME", dir_.path().string()) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
  // The system's folders then lie under this home, whatever the session that runs the test set.
  ScopedEnv data_home_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv state_home_{"XDG_STATE_HOME", std::nullopt};
};

}  // namespace tovrel::testing
