// The systemd user units that start the bouncer brain's start script: Linux's stand-in for
// the launch agents of the owner's login. Each ".service" file in the user unit folder
// whose ExecStart runs "tools/basemodel/start.sh" is one unit, with the TOVREL_BASE_MODEL
// path its Environment lines give. Tovrel never changes a unit; it only offers the commands
// that remove one.
//
// Thread-safety: `scan` may be called from any thread; the fake has its own lock.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::platform {

struct UserUnit {
  std::filesystem::path path;  // the unit file
  std::string name;            // its file name, the unit's name for systemctl
  std::optional<std::string> base_model;
  friend bool operator==(const UserUnit&, const UserUnit&) = default;
};

class UserUnits {
 public:
  virtual ~UserUnits() = default;
  // The units that start the script, by file name; none when the folder cannot be read.
  virtual std::vector<UserUnit> scan(std::string_view script) = 0;
};

// The units in `folder`; the default folder is "$XDG_CONFIG_HOME/systemd/user", or
// "$HOME/.config/systemd/user".
std::vector<UserUnit> scan_user_units(const std::filesystem::path& folder, std::string_view script);
std::optional<std::filesystem::path> user_unit_folder();
std::shared_ptr<UserUnits> system_user_units();

class FakeUserUnits final : public UserUnits {
 public:
  std::vector<UserUnit> scan(std::string_view) override {
    std::lock_guard lock(mutex);
    return units;
  }
  std::mutex mutex;
  std::vector<UserUnit> units;
};

}  // namespace tovrel::platform
