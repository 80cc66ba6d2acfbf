#include "platform/opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/thread.hpp"
#include "platform/program_path.hpp"

extern char** environ;

namespace tovrel::platform {
namespace {

class XdgOpener final : public Opener {
 public:
  std::expected<void, std::string> open(std::string_view target) override {
    return spawn_xdg_open(std::string(target), "tovrel-opener");
  }
};

}  // namespace

std::expected<void, std::string> spawn_xdg_open(const std::string& target, std::string_view thread_name) {
  const auto program = find_program("xdg-open");
  if (!program) return std::unexpected(std::string(std::strerror(ENOENT)));
  const std::string prog = program->string();
  char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>(target.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // The exit status says nothing the owner needs; the thread only reaps the child.
  std::thread([pid, name = std::string(thread_name)] {
    set_thread_name(name);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::shared_ptr<Opener> system_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace tovrel::platform
