#include "helpers/tool/owner_session.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace tovrel::helpers {

namespace {

class LogindWatch final : public OwnerSessionWatch {
 public:
  LogindWatch() {
    char* session = nullptr;
    if (sd_pid_get_session(::getpid(), &session) >= 0 && session != nullptr) {
      session_ = session;
      std::free(session);
    }
  }
  ~LogindWatch() override {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }

  bool active() override {
    if (session_.empty()) return false;
    if (sd_session_is_active(session_.c_str()) <= 0) return false;
    char* state = nullptr;
    if (sd_session_get_state(session_.c_str(), &state) < 0 || state == nullptr) return false;
    const bool online = std::strcmp(state, "active") == 0;
    std::free(state);
    if (!online) return false;
    return !locked_hint();
  }

  bool watch() override {
    if (bus_ != nullptr) return true;
    if (sd_bus_open_system(&bus_) < 0) {
      bus_ = nullptr;
      return false;
    }
    add_match("type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager',member='PrepareForSleep'", &LogindWatch::on_sleep);
    if (!session_.empty()) {
      const std::string path = session_path();
      add_match("type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Session',member='Lock',path='" + path + "'", &LogindWatch::on_lock);
      add_match("type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='" + path + "'", &LogindWatch::on_properties);
    }
    return true;
  }

  int event_fd() override { return bus_ == nullptr ? -1 : sd_bus_get_fd(bus_); }
  short event_mask() override { return bus_ == nullptr ? 0 : static_cast<short>(sd_bus_get_events(bus_)); }

  std::vector<std::string> take_events() override {
    if (bus_ != nullptr) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
    }
    return std::exchange(events_, {});
  }

  double idle_seconds() override {
    if (session_.empty() || bus_ == nullptr) return -1;
    // logind keeps the session's last input as IdleSinceHintMonotonic while it is idle.
    std::uint64_t since = 0;
    int idle = 0;
    sd_bus_error error{};  // all empty, as SD_BUS_ERROR_NULL
    const std::string path = session_path();
    if (sd_bus_get_property_trivial(bus_, "org.freedesktop.login1", path.c_str(), "org.freedesktop.login1.Session",
                                    "IdleHint", &error, 'b', &idle) < 0) {
      sd_bus_error_free(&error);
      return -1;
    }
    if (idle == 0) return 0;
    if (sd_bus_get_property_trivial(bus_, "org.freedesktop.login1", path.c_str(), "org.freedesktop.login1.Session",
                                    "IdleSinceHintMonotonic", &error, 't', &since) < 0) {
      sd_bus_error_free(&error);
      return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double now_us = static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
    const double seconds = (now_us - static_cast<double>(since)) / 1e6;
    return seconds < 0 ? 0 : seconds;
  }

 private:
  using Handler = int (*)(sd_bus_message*, void*, sd_bus_error*);

  void add_match(const std::string& rule, Handler handler) {
    (void)sd_bus_add_match(bus_, nullptr, rule.c_str(), handler, this);  // a missing match only loses that event
  }

  std::string session_path() const {
    char* path = nullptr;
    std::string out;
    if (sd_bus_path_encode("/org/freedesktop/login1/session", session_.c_str(), &path) >= 0 && path != nullptr) {
      out = path;
      std::free(path);
    }
    return out;
  }

  bool locked_hint() {
    sd_bus* bus = bus_;
    sd_bus* own = nullptr;
    if (bus == nullptr) {
      if (sd_bus_open_system(&own) < 0) return false;
      bus = own;
    }
    int locked = 0;
    sd_bus_error error{};  // all empty, as SD_BUS_ERROR_NULL
    const std::string path = session_path();
    const int r = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path.c_str(),
                                              "org.freedesktop.login1.Session", "LockedHint", &error, 'b', &locked);
    sd_bus_error_free(&error);
    if (own != nullptr) sd_bus_flush_close_unref(own);
    return r >= 0 && locked != 0;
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
  static int on_properties(sd_bus_message* message, void* self, sd_bus_error*) {
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0) return 0;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(message, "s", &name) < 0) return 0;
      if (name != nullptr && std::strcmp(name, "Active") == 0) {
        int value = 1;
        if (sd_bus_message_read(message, "v", "b", &value) >= 0 && value == 0)
          static_cast<LogindWatch*>(self)->events_.push_back("session_resigned");
      } else if (sd_bus_message_skip(message, "v") < 0) {
        return 0;
      }
      sd_bus_message_exit_container(message);
    }
    return 0;
  }

  std::string session_;
  sd_bus* bus_ = nullptr;
  std::vector<std::string> events_;
};

}  // namespace

std::unique_ptr<OwnerSessionWatch> make_logind_watch() { return std::make_unique<LogindWatch>(); }

}  // namespace tovrel::helpers
