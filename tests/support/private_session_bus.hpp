// A private session bus that starts no service by itself, so nothing it would start
// outlives the test. Test use only.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::testing {

// For a test or benchmark that needs a session of its own; gone with the object.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>" << address_ << "</listen>"
                             "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bus_.emplace("/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + config.string(), "--nofork"});
    ready_ = eventually([&] { return std::filesystem::exists(dir_.path() / "session.bus"); }, std::chrono::seconds(10));
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_ = "unix:path=" + (dir_.path() / "session.bus").string();
  std::optional<ChildProcess> bus_;
  bool ready_ = false;
};

}  // namespace tovrel::testing
