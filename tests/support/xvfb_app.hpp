// Starts a program under `xvfb-run`, as a desktop session would give it a display, for
// end-to-end tests of the window. The program learns its display and X authority from
// xvfb-run; a small shell step writes both to a file so the test can reach the same
// display. A program still running when the object goes is ended with its X server (TERM, then
// KILL to the whole group).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/owner_line.hpp"

extern char** environ;

namespace tovrel::testing {

class XvfbApp {
 public:
  // `server_args` are Xvfb's own ("-screen 0 1180x800x24 -fbdir …"); `program_args` (no
  // single quotes in them) follow the program.
  XvfbApp(const std::filesystem::path& program, const std::string& server_args, std::filesystem::path display_file,
          const std::vector<std::string>& program_args = {})
      : display_file_(std::move(display_file)) {
    std::string script = "printf '%s %s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > '" + display_file_.string() +
                         "'; exec '" + program.string() + "'";
    for (const auto& a : program_args) script += " '" + a + "'";
    std::vector<std::string> args = {"xvfb-run", "-a", "-s", server_args, "sh", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A group of its own, so that ending it reaches Xvfb and the program too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawnp(&pid_, "xvfb-run", nullptr, &attr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
  }
  XvfbApp(const XvfbApp&) = delete;
  XvfbApp& operator=(const XvfbApp&) = delete;
  ~XvfbApp() {
    if (pid_ == 0 || done_) return;
    ::kill(-pid_, SIGTERM);
    if (!wait_for(std::chrono::seconds(10))) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }

  bool started() const { return pid_ != 0; }
  // Whether the display file is written.
  bool has_display() const { return std::filesystem::exists(display_file_); }
  // DISPLAY and XAUTHORITY as xvfb-run gave them to the program.
  std::pair<std::string, std::string> display() const {
    std::string display, authority;
    std::ifstream in(display_file_);
    in >> display >> authority;
    return {display, authority};
  }
  // Waits for xvfb-run to end; its wait status is then `status()`.
  bool wait_for(std::chrono::milliseconds limit) {
    return eventually([&] { return done_ || (done_ = ::waitpid(pid_, &status_, WNOHANG) == pid_); }, limit);
  }
  int status() const { return status_; }

 private:
  std::filesystem::path display_file_;
  pid_t pid_ = 0;
  int status_ = -1;
  bool done_ = false;
};

}  // namespace tovrel::testing
