/*
 * Runs a program as a child whose standard input and output are pipes held by the object. spawn
 * prepares the descriptors and signals and hands the process id and the parent's pipe ends to a
 * new HelperProcess. The methods share pid_: a positive value means a child still to be reaped,
 * and -1 means there is none. Both exited and stop set it to -1, so a reaped id is not signalled
 * again.
 */
#include "native/helper_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace tovrel::native {

// The source gets -1, so its destructor does not kill the child that has just moved here.
HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input_(std::move(other.input_)), output_(std::move(other.output_)) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    // The old child must go first, because overwriting pid_ would leave it running with nobody to
    // reap it.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
  }
  return *this;
}

HelperProcess::~HelperProcess() { stop(); }

std::expected<HelperProcess, std::string> HelperProcess::spawn(const std::filesystem::path& program,
                                                               const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // close may change errno, so the cause is saved first.
    const int saved = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(std::string(std::strerror(saved)));
  }
  // From here each early return closes all four ends.
  files::UniqueFd child_in(in[0]), parent_in(in[1]), parent_out(out[0]), child_out(out[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates do not carry close-on-exec, so they stay open in the program while the original
  // pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));

  HelperProcess process;
  process.pid_ = pid;
  process.input_ = std::move(parent_in);
  process.output_ = std::move(parent_out);
  return process;
}

bool HelperProcess::exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return false;
  pid_ = -1;  // reaped, or the question failed: either way nothing is left to wait for
  return true;
}

void HelperProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A signal can interrupt the wait, and giving up then would leave the killed child unreaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  input_.reset();
  output_.reset();
}

}  // namespace tovrel::native
