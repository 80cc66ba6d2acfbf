// Installing a staged app: the app cannot replace itself, so it starts a small shell
// script, the installer, and quits. The installer waits for the app's process to end,
// checks the staged tree again, moves the installed tree aside, moves or copies the new one
// into place, checks it, puts the old one back on any failure, optionally starts the new
// app, and writes its result as the last "result: " line of "install.log", which the next
// start reads.
//
// Thread-safety: the functions share nothing; `spawn` leaves one unnamed thread that reaps
// the shell while the app still runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tovrel::desktop::update::install {

namespace fs = std::filesystem;

struct Job {
  fs::path staged;     // the update folder's "Tovrel.app"
  fs::path installed;  // the running app tree
  std::string team;    // the update key id the staged tree must name
  fs::path log;        // the update folder's "install.log"
  std::uint32_t pid = 0;
  bool relaunch = false;
};

// Variables of the app's session that the new app needs when the installer starts it
// (its display, its session bus, its home); nothing else of the app's environment passes.
inline constexpr std::string_view kSessionVariables[] = {"HOME",        "DISPLAY",   "WAYLAND_DISPLAY",
                                                         "XDG_RUNTIME_DIR", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                                                         "LANG"};

// The shell functions verify, copy_tree and launch, which the steps call.
std::string_view definitions();
// The installer's steps; its arguments are PID STAGED INSTALLED TEAM LOG RELAUNCH.
std::string_view steps();

// The arguments of "/bin/sh" for a job: "-c", the script, "tovrel-update", then the six values.
std::vector<std::string> shell_arguments(const Job& job, std::string_view script);

// Starts "/bin/sh" with the installer in a session of its own, "/" as working directory,
// the null device as its three streams and only PATH and the session variables set, and a
// thread that reaps it. A failure is the system's text.
Expected<pid_t, std::string> spawn(const Job& job);

// Starts `argv` detached from the app (streams on the null device) with `env`, in `cwd` when
// given, and reaps it on an unnamed thread. A failure is the system's text.
Expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                            bool new_session, const char* cwd);

}  // namespace tovrel::desktop::update::install
