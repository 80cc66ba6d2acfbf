// A private desktop session for tests of the Secret Service layer: a session bus of its own
// and gnome-keyring on it with an unlocked login keyring, in a temporary home. The bus and
// the keyring are killed when the object is dropped. GDBus keeps one session connection
// per process, so a test program starts at most one of these (`shared`) and keeps it to
// its end. Test use only.
#pragma once

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/private_session_bus.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::testing {

class SecretSession {
 public:
  static bool available() {
    return ::access("/usr/bin/dbus-daemon", X_OK) == 0 && ::access("/usr/bin/gnome-keyring-daemon", X_OK) == 0 &&
           ::access("/usr/bin/busctl", X_OK) == 0;
  }

  // The one session of this test program, started at the first call; null when it could
  // not start.
  static SecretSession* shared() {
    static std::unique_ptr<SecretSession> session = [] {
      auto s = std::make_unique<SecretSession>();
      return s->ready_ ? std::move(s) : nullptr;
    }();
    return session.get();
  }

  SecretSession() {
    if (!bus_.ready()) return;
    const std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home_.path().string()}, {"XDG_RUNTIME_DIR", home_.path().string()},
        {"XDG_DATA_HOME", (home_ / "data").string()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    // A password on standard input makes the daemon create the login keyring, unlocked.
    keyring_.emplace("/usr/bin/gnome-keyring-daemon",
                     std::vector<std::string>{"--unlock", "--components=secrets", "--foreground"}, env);
    keyring_->write("tovrel-test");
    keyring_->close_input();
    ready_ = eventually([&] { return has_default_collection(); }, std::chrono::seconds(10));
    if (!ready_) return;
    // The bus dies before the program ends; GDBus would otherwise end the program with it.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
  }
  SecretSession(const SecretSession&) = delete;
  SecretSession& operator=(const SecretSession&) = delete;

  // Stops the keyring: the session then has no Secret Service.
  void stop_keyring() { keyring_.reset(); }

 private:
  bool has_default_collection() const {
    auto answer = run_process("/usr/bin/busctl", {"--address=" + bus_.address(), "call", "org.freedesktop.secrets",
                                                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                                  "ReadAlias", "s", "default"});
    return answer.exit_status == 0 && answer.out.find("/collection/") != std::string::npos;
  }

  TempDir home_;
  PrivateSessionBus bus_;
  ScopedEnv bus_env_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  std::optional<ChildProcess> keyring_;
  bool ready_ = false;
};

}  // namespace tovrel::testing
