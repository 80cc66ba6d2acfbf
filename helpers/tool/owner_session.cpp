#include "helpers/tool/owner_session.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace tovrel::helpers {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

// The X server's count of milliseconds since the last input of any kind, through the
// screen saver extension; none without a display or the extension.
class XIdle {
 public:
  ~XIdle() {
    if (info_ != nullptr) XFree(info_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  std::optional<double> seconds() {
    if (!open()) return std::nullopt;
    if (XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_) == 0) return std::nullopt;
    return static_cast<double>(info_->idle) / 1000.0;
  }

 private:
  bool open() {
    if (display_ != nullptr) return info_ != nullptr;
    if (tried_) return false;
    tried_ = true;
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return false;
    int event_base = 0, error_base = 0;
    if (XScreenSaverQueryExtension(display_, &event_base, &error_base)) info_ = XScreenSaverAllocInfo();
    return info_ != nullptr;
  }

  bool tried_ = false;
  Display* display_ = nullptr;
  XScreenSaverInfo* info_ = nullptr;
};

// Everything about the session comes from logind over the system bus, so the helper reads
// the same session whether logind put this process in it or only knows it by its process.
class LogindWatch final : public OwnerSessionWatch {
 public:
  ~LogindWatch() override {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  bool active() override {
    const std::string& path = session_path();
    if (path.empty()) return false;
    int active = 0, locked = 0;
    if (!read_bool(path, "Active", active) || active == 0) return false;
    if (read_text(path, "State") != "active") return false;
    return read_bool(path, "LockedHint", locked) && locked == 0;
  }

  bool watch() override {
    if (watching_) return true;
    if (bus() == nullptr) return false;
    watching_ = true;
    add_match("type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',"
              "member='PrepareForSleep'",
              &LogindWatch::on_sleep);
    if (const std::string& path = session_path(); !path.empty()) {
      add_match("type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Session',"
                "member='Lock',path='" + path + "'",
                &LogindWatch::on_lock);
      add_match("type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
                "member='PropertiesChanged',path='" + path + "'",
                &LogindWatch::on_properties);
    }
    return true;
  }

  int event_fd() override { return watching_ ? sd_bus_get_fd(bus_) : -1; }
  short event_mask() override { return watching_ ? static_cast<short>(sd_bus_get_events(bus_)) : 0; }

  std::vector<std::string> take_events() override {
    if (watching_) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
    }
    return std::exchange(events_, {});
  }

  double idle_seconds() override {
    // The X server counts every input event itself; logind's idle hint is only as good as
    // the session's idle tracker, which many sessions do not run.
    if (auto seconds = x_idle_.seconds()) return *seconds;
    return logind_idle_seconds();
  }

 private:
  using Handler = int (*)(sd_bus_message*, void*, sd_bus_error*);

  sd_bus* bus() {
    if (bus_ == nullptr && !bus_failed_ && sd_bus_open_system(&bus_) < 0) {
      bus_ = nullptr;
      bus_failed_ = true;
    }
    return bus_;
  }

  void add_match(const std::string& rule, Handler handler) {
    (void)sd_bus_add_match(bus_, nullptr, rule.c_str(), handler, this);  // a missing match only loses that event
  }

  // The object path of this process's session: the one logind put it in, else the one
  // logind names for its process id. Looked up once.
  const std::string& session_path() {
    if (looked_up_) return path_;
    looked_up_ = true;
    char* session = nullptr;
    if (sd_pid_get_session(::getpid(), &session) >= 0 && session != nullptr) {
      char* path = nullptr;
      if (sd_bus_path_encode("/org/freedesktop/login1/session", session, &path) >= 0 && path != nullptr) {
        path_ = path;
        std::free(path);
      }
      std::free(session);
      return path_;
    }
    if (bus() == nullptr) return path_;
    sd_bus_error error{};  // all empty, as SD_BUS_ERROR_NULL
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "GetSessionByPID", &error, &reply, "u", static_cast<std::uint32_t>(::getpid())) >= 0) {
      const char* path = nullptr;
      if (sd_bus_message_read(reply, "o", &path) >= 0 && path != nullptr) path_ = path;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return path_;
  }

  bool read_bool(const std::string& path, const char* name, int& value) {
    if (bus() == nullptr) return false;
    sd_bus_error error{};
    const int r =
        sd_bus_get_property_trivial(bus_, kLogind, path.c_str(), kSessionInterface, name, &error, 'b', &value);
    sd_bus_error_free(&error);
    return r >= 0;
  }

  std::string read_text(const std::string& path, const char* name) {
    if (bus() == nullptr) return {};
    sd_bus_error error{};
    char* text = nullptr;
    std::string out;
    if (sd_bus_get_property_string(bus_, kLogind, path.c_str(), kSessionInterface, name, &error, &text) >= 0 &&
        text != nullptr) {
      out = text;
    }
    std::free(text);
    sd_bus_error_free(&error);
    return out;
  }

  double logind_idle_seconds() {
    const std::string& path = session_path();
    if (path.empty() || bus() == nullptr) return -1;
    int idle = 0;
    if (!read_bool(path, "IdleHint", idle)) return -1;
    if (idle == 0) return 0;
    // logind keeps the session's last input as IdleSinceHintMonotonic while it is idle.
    std::uint64_t since = 0;
    sd_bus_error error{};
    const int r = sd_bus_get_property_trivial(bus_, kLogind, path.c_str(), kSessionInterface,
                                              "IdleSinceHintMonotonic", &error, 't', &since);
    sd_bus_error_free(&error);
    if (r < 0) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double now_us = static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
    const double seconds = (now_us - static_cast<double>(since)) / 1e6;
    return seconds < 0 ? 0 : seconds;
  }

  static int on_sleep(sd_bus_message* message, void* self, sd_bus_error*) {
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) >= 0 && starting)
      static_cast<LogindWatch*>(self)->events_.push_back("system_sleep");
    return 0;
  }
  static int on_lock(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<LogindWatch*>(self)->events_.push_back("screen_locked");
    return 0;
  }
  // The session switched away (Active false) or a screen locker locked it by itself
  // (LockedHint true, which no Lock signal announces).
  static int on_properties(sd_bus_message* message, void* self, sd_bus_error*) {
    auto& events = static_cast<LogindWatch*>(self)->events_;
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0) return 0;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(message, "s", &name) < 0) return 0;
      int value = 0;
      if (name != nullptr && std::strcmp(name, "Active") == 0) {
        if (sd_bus_message_read(message, "v", "b", &value) >= 0 && value == 0) events.push_back("session_resigned");
      } else if (name != nullptr && std::strcmp(name, "LockedHint") == 0) {
        if (sd_bus_message_read(message, "v", "b", &value) >= 0 && value != 0) events.push_back("screen_locked");
      } else if (sd_bus_message_skip(message, "v") < 0) {
        return 0;
      }
      sd_bus_message_exit_container(message);
    }
    return 0;
  }

  sd_bus* bus_ = nullptr;
  bool bus_failed_ = false;
  bool watching_ = false;
  bool looked_up_ = false;
  std::string path_;
  std::vector<std::string> events_;
  XIdle x_idle_;
};

}  // namespace

std::unique_ptr<OwnerSessionWatch> make_logind_watch() { return std::make_unique<LogindWatch>(); }

}  // namespace tovrel::helpers
