/*
 * Runs a helper program as a child with its standard streams redirected, and owns both the process
 * id and the parent's pipe ends. `spawn` creates the pipes, lists the redirections and signal
 * settings for `posix_spawn`, then moves the parent's ends into the returned object. A positive
 * `pid_` means there is still a child to reap; `exited` polls for that, while `stop` kills and
 * waits. Moves and the destructor rest on the same rule, so one object at a time answers for a
 * child.
 */
#include "common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace tovrel::process {

// The source is left with -1, so its destructor does not kill the child that moved here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)),
      succeeded_(other.succeeded_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be killed and reaped before its id is overwritten. The self-check
    // above keeps a self-move from killing its own child.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    errors_ = std::move(other.errors_);
    succeeded_ = other.succeeded_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

std::expected<ChildProcess, std::string> ChildProcess::spawn(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args, Options options) {
  // With `Null` or `Given` both stay empty, so `input()` then holds no pipe.
  files::UniqueFd child_in, parent_in;
  if (options.input == Options::Input::Pipe) {
    int in[2];
    // Close-on-exec keeps the original pipe descriptors out of the child's program; the copies
    // that `dup2` makes lack the flag and survive.
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    child_in.reset(in[0]);
    parent_in.reset(in[1]);
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  files::UniqueFd parent_out(out[0]), child_out(out[1]);
  files::UniqueFd parent_err, child_err;
  if (options.capture_errors) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    parent_err.reset(err[0]);
    child_err.reset(err[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (options.input) {
    case Options::Input::Pipe: posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO); break;
    case Options::Input::Null: posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0); break;
    case Options::Input::Given: posix_spawn_file_actions_adddup2(&actions, options.given_input, STDIN_FILENO); break;
  }
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
  if (options.capture_errors) {
    posix_spawn_file_actions_adddup2(&actions, child_err.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // A helper must not inherit the app's blocked or ignored signals: it would survive the
  // end of its input or a broken pipe.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    // Group 0 makes the child's own pid its group id, which `kill_group` relies on when it negates
    // `pid_`.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  char* no_environment[] = {nullptr};
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                               options.empty_environment ? no_environment : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // `posix_spawn` returns the error number itself, so `rc` is read here and not `errno`.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));

  ChildProcess process;
  process.pid_ = pid;
  process.input_ = std::move(parent_in);
  process.output_ = std::move(parent_out);
  process.errors_ = std::move(parent_err);
  return process;
}

bool ChildProcess::exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return false;
  // Death by a signal, a non-zero status or a failed wait all count as no success.
  succeeded_ = got == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  pid_ = -1;  // reaped, or the question failed: either way nothing is left to wait for
  return true;
}

void ChildProcess::kill_group() {
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

void ChildProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // The wait blocks until the killed child is reaped; a signal handler interrupting it only
    // causes another try.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  input_.reset();
  output_.reset();
  errors_.reset();
}

}  // namespace tovrel::process
