/*
 * Spawns a program with posix_spawn and passes its pid to a detached thread that waits for it.
 * File actions and attributes are prepared first, used by the one spawn call and destroyed before
 * its result is looked at, so both outcomes release them. Success means that the program was
 * started, not that it did its work.
 */
#include "platform/detached_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/thread.hpp"

extern char** environ;

namespace tovrel::platform {

std::expected<void, std::string> start_detached(const std::filesystem::path& program, std::string_view argument,
                                                const char* thread_name) {
  const std::string prog = program.string();
  const std::string arg(argument);
  // These pointers refer to prog and arg, which must live until posix_spawn returns.
  char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>(arg.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Sockets and vault files the app holds must not reach the opened program.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  // A child inherits the calling thread's signal mask; the empty set keeps signals blocked here
  // from staying blocked there.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // The exit status says nothing the owner needs; the thread only reaps the child.
  std::thread([pid, thread_name] {
    // The thread holds the pointer, not a copy of the text, so the name must outlive this call, as
    // a string literal does.
    set_thread_name(thread_name);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tovrel::platform
