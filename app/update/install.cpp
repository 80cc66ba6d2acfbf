/*
 * Starts a shell script that replaces the installed app with a staged new version once the running
 * app has quit. spawn joins the shell functions and the steps into one text, and passes the job as
 * arguments with a small environment to spawn_detached. The script checks the staged tree, sets
 * the installed app aside, puts the new one in place and checks it again; it then deletes the old
 * copy or brings it back. The caller learns only whether the shell started; the outcome goes to
 * the job's log.
 */
#include "app/update/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/update/system.hpp"

namespace tovrel::desktop::update::install {

namespace {

// The checks of a tree that `verify_signature` makes, as far as a shell can: Tovrel's
// identifier and the expected update key in Info.json, the program in place, and nothing in
// the tree but folders and plain files.
constexpr std::string_view kDefinitions = R"SH(
verify() {
  if [ ! -d "$1" ] || [ -L "$1" ]; then echo "verify: $1 is not a folder"; return 1; fi
  prog="$1/Contents/MacOS/tovrel"
  if [ ! -f "$prog" ] || [ -L "$prog" ] || [ ! -x "$prog" ]; then echo "verify: $prog is not a program"; return 1; fi
  info="$1/Contents/Info.json"
  if [ ! -f "$info" ] || [ -L "$info" ]; then echo "verify: $info is missing"; return 1; fi
  if ! grep -q '"CFBundleIdentifier": *"com.ostrun.tovrel"' "$info"; then echo "verify: $1 is not Tovrel"; return 1; fi
  if ! grep -q "\"TovrelUpdateKey\": *\"$TEAM\"" "$info"; then echo "verify: $1 trusts another update key"; return 1; fi
  odd=$(find "$1" ! -type d ! -type f -print 2>&1 | head -n 1)
  if [ -n "$odd" ]; then echo "verify: $odd is neither a file nor a folder"; return 1; fi
  return 0
}
copy_tree() {
  /usr/bin/cp -R --no-dereference --preserve=mode,timestamps "$1" "$2"
}
launch() {
  "$1/Contents/MacOS/tovrel" </dev/null >/dev/null 2>&1 &
}
)SH";

// The log path is checked first, because later failures are reported there. Exit code 2 means a
// bad argument, 1 a failure during the work. The wait allows 600 probes 0.2 seconds apart, about
// two minutes. The old app is set aside in its own folder, so both moves are renames there, and
// restore can undo the change until the second check has passed. On one file system the new
// version is moved too; across two it is copied and the staged tree removed. "result: ok" is
// logged before the relaunch.
constexpr std::string_view kSteps = R"SH(
set -u
umask 077
PID="${1:-}"; STAGED="${2:-}"; INSTALLED="${3:-}"; TEAM="${4:-}"; LOG="${5:-}"; RELAUNCH="${6:-}"
case "$LOG" in /*) ;; *) exit 2 ;; esac
say() { printf '%s\n' "$1" >> "$LOG"; }
finish() { say "result: $1"; exit "$2"; }
case "$PID" in ''|*[!0-9]*) finish "failed: the process ID is not valid" 2 ;; esac
case "$TEAM" in *[!A-Z0-9]*) finish "failed: the team ID is not valid" 2 ;; esac
[ "${#TEAM}" -eq 10 ] || finish "failed: the team ID is not valid" 2
case "$STAGED" in /*.app) ;; *) finish "failed: the path of the new version is not valid" 2 ;; esac
case "$INSTALLED" in /*.app) ;; *) finish "failed: the path of the installed app is not valid" 2 ;; esac
case "$RELAUNCH" in 0|1) ;; *) finish "failed: the relaunch flag is not valid" 2 ;; esac
say "Installing $STAGED to $INSTALLED after process $PID quits."
probes=0
while kill -0 "$PID" 2>/dev/null; do
  probes=$((probes + 1))
  [ "$probes" -gt 600 ] && finish "failed: Tovrel did not quit" 1
  sleep 0.2
done
if [ ! -d "$STAGED" ] || [ -L "$STAGED" ]; then finish "failed: the new version is missing" 1; fi
verify "$STAGED" >> "$LOG" 2>&1 || finish "failed: the new version did not pass the signature check" 1
PARENT=$(dirname -- "$INSTALLED")
[ -d "$PARENT" ] || finish "failed: the folder of the app is missing" 1
OLD="$PARENT/.Tovrel-previous-$$.app"
restore() {
  rm -rf -- "$INSTALLED"
  if [ -e "$OLD" ] || [ -L "$OLD" ]; then mv -- "$OLD" "$INSTALLED"; fi
}
if [ -e "$INSTALLED" ] || [ -L "$INSTALLED" ]; then
  mv -- "$INSTALLED" "$OLD" || finish "failed: the installed app cannot be moved aside" 1
fi
device() { stat -c %d -- "$1" 2>/dev/null || stat -f %d -- "$1"; }
if [ "$(device "$STAGED")" = "$(device "$PARENT")" ]; then
  if ! mv -- "$STAGED" "$INSTALLED"; then restore; finish "failed: the new version cannot be moved into place" 1; fi
else
  if ! copy_tree "$STAGED" "$INSTALLED" >> "$LOG" 2>&1; then
    restore; finish "failed: the new version cannot be copied into place" 1
  fi
  rm -rf -- "$STAGED"
fi
if ! verify "$INSTALLED" >> "$LOG" 2>&1; then
  restore; finish "failed: the installed copy did not pass the signature check" 1
fi
rm -rf -- "$OLD"
say "result: ok"
if [ "$RELAUNCH" = "1" ]; then launch "$INSTALLED" >> "$LOG" 2>&1; fi
exit 0
)SH";

}  // namespace

// Must come before the steps in the joined script, which call verify, copy_tree and launch. The
// text ends with a line feed, so the steps can follow directly.
std::string_view definitions() { return kDefinitions; }
std::string_view steps() { return kSteps; }

// With "sh -c" the word after the script becomes $0, so the process ID is $1 and the relaunch flag
// $6. This order must match the assignments at the top of the steps. As separate arguments, paths
// with spaces or quotes are not read as shell code.
std::vector<std::string> shell_arguments(const Job& job, std::string_view script) {
  return {"/bin/sh",
          "-c",
          std::string(script),
          "tovrel-update",
          std::to_string(job.pid),
          job.staged.string(),
          job.installed.string(),
          job.team,
          job.log.string(),
          job.relaunch ? "1" : "0"};
}

// argv must not be empty, and its first element must be a path, since posix_spawn does not search
// PATH. A returned process ID says that the program started, not that it succeeded.
Expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                            bool new_session, const char* cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  // Without a session of its own the installer would get the terminal's hangup with the app.
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  if (cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, cwd);
  std::vector<char*> args;
  // posix_spawn wants pointers to non-const characters but does not change them. They point into
  // argv and env, which outlive the call; each array needs a closing null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The error number is the return value; errno is not the place to look for it.
  const int error = ::posix_spawn(&pid, argv.front().c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  try {
    // Waits for the child so that it does not remain a zombie while the app still runs. The thread
    // outlives this function, so it holds its own copy of pid. A wait interrupted by a signal is
    // repeated.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The process runs without us; it is reaped when the app ends.
  }
  return pid;
}

Expected<pid_t, std::string> spawn(const Job& job) {
  // The child gets this PATH and those session variables that are set, nothing else. A relaunched
  // app inherits the same short environment from the script.
  std::vector<std::string> env = {"PATH=" + std::string(system::kToolPath)};
  for (auto name : kSessionVariables) {
    if (const char* value = std::getenv(std::string(name).c_str())) env.push_back(std::string(name) + "=" + value);
  }
  std::string script(definitions());
  script += steps();
  const bool new_session = true;
  // Starting in "/" keeps the installer from depending on the app's working directory.
  return spawn_detached(shell_arguments(job, script), env, new_session, "/");
}

}  // namespace tovrel::desktop::update::install
