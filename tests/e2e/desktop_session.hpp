// The desktop session of the window tests that run the app tree's own helper programs: a
// session bus with a Secret Service (gnome-keyring) that keeps what the Keychain helper
// stores, a private bus with a logind stand-in passed as the system bus, and the app tree
// installed as hard links, so that the helpers accept the app as their parent.
//
// Thread-safety: the test's thread only.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::testing {

inline const std::filesystem::path kSessionData = TOVREL_E2E_DATA_DIR;
inline const std::filesystem::path kSessionPython = "/usr/bin/python3";

// The main program, its helpers and its browser programs in an app tree of their own, as
// installed: hard links to the built ones. The main program's path in it.
inline std::filesystem::path installed_tree(const std::filesystem::path& root) {
  const std::filesystem::path contents = root / "prefix" / "Tovrel.app" / "Contents";
  const std::filesystem::path built = std::filesystem::path(TOVREL_BIN_DIR).parent_path();
  for (const char* program : {"MacOS/tovrel", "MacOS/tovrel-helper", "MacOS/tovrel-browser-host",
                              "MacOS/tovrel-browser-guard", "MacOS/tovrel-netns-forward",
                              "Helpers/TovrelKeychain.app/Contents/MacOS/TovrelKeychain",
                              "Helpers/TovrelNotify.app/Contents/MacOS/TovrelNotify"}) {
    std::filesystem::create_directories((contents / program).parent_path());
    std::filesystem::create_hard_link(built / program, contents / program);
  }
  return contents / "MacOS" / "tovrel";
}

// The session around the window: its bus with an unlocked login keyring, and a private
// bus with the logind stand-in that the app's helpers take for the system bus.
class DesktopSession {
 public:
  static bool available() {
    return ::access("/usr/bin/dbus-daemon", X_OK) == 0 && ::access("/usr/bin/gnome-keyring-daemon", X_OK) == 0 &&
           ::access("/usr/bin/busctl", X_OK) == 0 &&
           run_process(kSessionPython, {"-c", "import dbus, gi"}).exit_status == 0;
  }

  explicit DesktopSession(const std::filesystem::path& home)
      : session_address_("unix:path=" + (home / "session.bus").string()),
        system_address_("unix:path=" + (home / "system.bus").string()),
        session_env_("DBUS_SESSION_BUS_ADDRESS", session_address_),
        system_env_("DBUS_SYSTEM_BUS_ADDRESS", system_address_) {
    using namespace std::chrono_literals;
    session_bus_.emplace("/usr/bin/dbus-daemon", bus_arguments(home, "session", session_address_));
    system_bus_.emplace("/usr/bin/dbus-daemon", bus_arguments(home, "system", system_address_));
    ready_ = eventually(
        [&] { return std::filesystem::exists(home / "session.bus") && std::filesystem::exists(home / "system.bus"); }, 10s);
    if (!ready_) return;
    // A password on standard input makes the daemon create the login keyring, unlocked.
    keyring_.emplace("/usr/bin/gnome-keyring-daemon",
                     std::vector<std::string>{"--unlock", "--components=secrets", "--foreground"});
    keyring_->write("tovrel-test");
    keyring_->close_input();
    logind_.emplace(kSessionPython,
                    std::vector<std::string>{(kSessionData / "logind_standin.py").string(), system_address_});
    ready_ = logind_->read_line(10s) == "ready" &&
             eventually([] { return run_process(kSessionPython, {"-c", kKeyringReady}).exit_status == 0; }, 10s);
  }

  bool ready() const { return ready_; }

  // A bus that lets its clients talk and own names, and starts no service by itself, so
  // nothing it would start outlives the test.
  static std::vector<std::string> bus_arguments(const std::filesystem::path& home, const std::string& name,
                                                const std::string& address) {
    const std::filesystem::path config = home / (name + "-bus.conf");
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>" << address << "</listen>"
                             "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    return {"--config-file=" + config.string(), "--nofork"};
  }

  // A method of the stand-in's session, as logind's clients call it.
  static int session_call(const std::string& method, std::vector<std::string> args = {}) {
    std::vector<std::string> call = {"--system", "call", "org.freedesktop.login1", "/org/freedesktop/login1/session/c1",
                                     "org.freedesktop.login1.Session", method};
    call.insert(call.end(), args.begin(), args.end());
    return run_process("/usr/bin/busctl", call).exit_status;
  }

  // The record the Keychain helper keeps under a service and an account; empty when none.
  static std::string stored(const std::string& service, const std::string& account) {
    return run_process(kSessionPython, {(kSessionData / "secret_read.py").string(), service, account}).out;
  }

 private:
  static constexpr const char* kKeyringReady =
      "import dbus, sys\n"
      "s = dbus.Interface(dbus.SessionBus().get_object('org.freedesktop.secrets', '/org/freedesktop/secrets'),"
      " 'org.freedesktop.Secret.Service')\n"
      "sys.exit(0 if s.ReadAlias('default') != '/' else 1)\n";

  std::string session_address_, system_address_;
  ScopedEnv session_env_, system_env_;
  std::optional<ChildProcess> session_bus_, system_bus_, keyring_, logind_;
  bool ready_ = false;
};

}  // namespace tovrel::testing
