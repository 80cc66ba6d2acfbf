#include "broker/exec/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovrel::broker::exec {

namespace {

// What the supervisor reports at the start: the program's pid and the errno of a failed
// start (0 when the program runs).
struct StartReport {
  std::int32_t pid = 0;
  std::int32_t error = 0;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false on end of file or error.
bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void on_child_signal(int) {}

// Everything below runs in the forked supervisor of a multi-threaded process: only calls
// that are safe after fork (system calls, no allocation, no locks).

// Kills every direct child of the supervisor and their groups, reaps, and repeats until
// the supervisor has no children left; re-parented grandchildren are found on the next
// round.
[[noreturn]] void end_everything(pid_t program) {
  char buffer[4096];
  for (;;) {
    ::kill(-program, SIGKILL);
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n;
      pid_t current = 0;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          const char c = buffer[i];
          if (c >= '0' && c <= '9') {
            current = current * 10 + (c - '0');
          } else if (current > 0) {
            ::kill(-current, SIGKILL);
            ::kill(current, SIGKILL);
            current = 0;
          }
        }
      }
      if (current > 0) {
        ::kill(-current, SIGKILL);
        ::kill(current, SIGKILL);
      }
      ::close(fd);
    }
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) ::_exit(0);
    if (fd < 0) ::_exit(0);  // without the children list nothing more can be found
    if (::waitpid(-1, &status, 0) < 0 && errno == ECHILD) ::_exit(0);
  }
}

[[noreturn]] void run_program(int null_fd, int out_fd, int err_fd, int report_fd, const char* cwd,
                              char* const* argv, char* const* envp, const char* const* candidates) {
  ::setpgid(0, 0);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  ::sigaction(SIGCHLD, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = 0;
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) error = errno;
  // Nothing of the broker's beyond the three streams reaches the program.
  if (error == 0) ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  if (error == 0 && cwd[0] != '\0' && ::chdir(cwd) < 0) error = errno;
  if (error == 0) {
    error = ENOENT;
    bool denied = false;
    for (const char* const* c = candidates; *c != nullptr; ++c) {
      ::execve(*c, argv, envp);
      if (errno == EACCES) denied = true;
      else if (errno != ENOENT && errno != ENOTDIR) { error = errno; break; }
    }
    if (error == ENOENT && denied) error = EACCES;
  }
  write_all(report_fd, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void supervise(pid_t broker, int null_fd, int out_fd, int err_fd, int status_fd, int control_fd,
                            const char* cwd, char* const* argv, char* const* envp, const char* const* candidates) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // SIGCHLD wakes the wait below; it is blocked except while waiting.
  struct sigaction wake{};
  wake.sa_handler = on_child_signal;
  ::sigaction(SIGCHLD, &wake, nullptr);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  if (::getppid() != broker) ::_exit(0);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) {
    StartReport failed{0, errno};
    write_all(status_fd, &failed, sizeof failed);
    ::_exit(0);
  }
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(report[0]);
    run_program(null_fd, out_fd, err_fd, report[1], cwd, argv, envp, candidates);
  }
  ::close(report[1]);
  ::close(out_fd);
  ::close(err_fd);
  ::close(null_fd);
  if (program < 0) {
    StartReport failed{0, errno};
    write_all(status_fd, &failed, sizeof failed);
    ::_exit(0);
  }
  ::setpgid(program, program);
  StartReport started{program, 0};
  if (read_all(report[0], &started.error, sizeof started.error) && started.error != 0) {
    write_all(status_fd, &started, sizeof started);
    end_everything(program);
  }
  ::close(report[0]);
  write_all(status_fd, &started, sizeof started);

  // Wait for the program's end without reaping it, so its pid (and group id) cannot be
  // reused while the broker may still signal it; a closed control pipe (the broker ends
  // the tree, or the broker itself died) ends everything at once.
  sigset_t waiting;
  ::sigprocmask(SIG_SETMASK, nullptr, &waiting);
  sigdelset(&waiting, SIGCHLD);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == program) {
      std::int32_t status = -1;
      if (info.si_code == CLD_EXITED) status = info.si_status & 0xFF;
      write_all(status_fd, &status, sizeof status);
      break;
    }
    struct pollfd control{control_fd, POLLIN, 0};
    const int ready = ::ppoll(&control, 1, nullptr, &waiting);
    if (ready > 0) break;
  }
  // The broker closes the control pipe to end the tree.
  char byte;
  for (;;) {
    const ssize_t n = ::read(control_fd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  end_everything(program);
}

// The paths to try for the program: the name itself when it holds "/", otherwise the name
// in each folder of PATH (an empty entry is the working directory).
std::vector<std::string> program_candidates(const std::string& program, std::optional<std::string_view> path) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> out;
  const std::string_view folders = path.value_or("/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    std::string folder(folders.substr(start, end - start));
    if (folder.empty()) folder = ".";
    out.push_back(folder + "/" + program);
    start = end + 1;
  }
  return out;
}

StartErrorKind kind_of_errno(int error) {
  switch (error) {
    case ENOENT: return StartErrorKind::NotFound;
    case EACCES:
    case EPERM: return StartErrorKind::PermissionDenied;
    case EINTR: return StartErrorKind::Interrupted;
    case EINVAL: return StartErrorKind::InvalidInput;
    default: return StartErrorKind::Other;
  }
}

StartError system_error(int error) {
  return StartError{kind_of_errno(error), std::string(std::strerror(error)), std::nullopt};
}

}  // namespace

std::string_view kind_name(StartErrorKind kind) {
  switch (kind) {
    case StartErrorKind::InvalidInput: return "invalid input";
    case StartErrorKind::PermissionDenied: return "permission denied";
    case StartErrorKind::Interrupted: return "interrupted";
    case StartErrorKind::NotFound: return "not found";
    case StartErrorKind::Other: return "other";
  }
  return "other";
}

PreparedCommand::PreparedCommand(std::vector<std::string> argv, std::filesystem::path cwd)
    : argv_(std::move(argv)), cwd_(std::move(cwd)) {}

void PreparedCommand::set_env(std::string_view name, SecretText value) {
  for (auto& [n, v] : env_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  env_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> PreparedCommand::path_value() const {
  for (const auto& [n, v] : env_) {
    if (n == "PATH") return v.view();
  }
  return std::nullopt;
}

std::expected<Child, StartError> PreparedCommand::spawn() {
  if (argv_.empty()) return std::unexpected(StartError{StartErrorKind::InvalidInput, "empty command", std::nullopt});

  // All of it is prepared before the fork: the supervisor may not allocate.
  std::vector<char*> argv;
  for (auto& a : argv_) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::size_t env_size = 0;
  for (const auto& [n, v] : env_) env_size += n.size() + 1 + v.size() + 1;
  SecretBytes env_block = SecretBytes::with_capacity(env_size + 1);
  std::vector<std::size_t> offsets;
  for (const auto& [n, v] : env_) {
    offsets.push_back(env_block.size());
    env_block.append(n);
    env_block.push_back('=');
    env_block.append(v.view());
    env_block.push_back('\0');
  }
  std::vector<char*> envp;
  for (const std::size_t at : offsets) envp.push_back(reinterpret_cast<char*>(env_block.data() + at));
  envp.push_back(nullptr);
  const auto candidates = program_candidates(argv_.front(), path_value());
  std::vector<const char*> candidate_ptrs;
  for (const auto& c : candidates) candidate_ptrs.push_back(c.c_str());
  candidate_ptrs.push_back(nullptr);
  const std::string cwd = cwd_.string();

  int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1}, control[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto close_pipes = [&] {
    for (int* p : {out, err, status, control}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    close_fd(null_fd);
  };
  const auto outputs = [&] {
    if (output_fd_ < 0) return ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0;
    out[1] = ::fcntl(output_fd_, F_DUPFD_CLOEXEC, 0);
    err[1] = ::fcntl(output_fd_, F_DUPFD_CLOEXEC, 0);
    return out[1] >= 0 && err[1] >= 0;
  };
  if (null_fd < 0 || !outputs() || ::pipe2(status, O_CLOEXEC) < 0 || ::pipe2(control, O_CLOEXEC) < 0) {
    const int error = errno;
    close_pipes();
    return std::unexpected(system_error(error));
  }
  const pid_t broker = ::getpid();
  const pid_t supervisor = ::fork();
  if (supervisor == 0) {
    if (out[0] >= 0) ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    ::close(status[0]);
    ::close(control[1]);
    supervise(broker, null_fd, out[1], err[1], status[1], control[0], cwd.c_str(), argv.data(), envp.data(),
              candidate_ptrs.data());
  }
  const int fork_error = errno;
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(status[1]);
  close_fd(control[0]);
  close_fd(null_fd);
  if (supervisor < 0) {
    close_pipes();
    return std::unexpected(system_error(fork_error));
  }

  Child child;
  child.supervisor_ = supervisor;
  child.status_fd_ = status[0];
  child.control_fd_ = control[1];
  child.stdout_fd_ = out[0];
  child.stderr_fd_ = err[0];
  StartReport report;
  if (!read_all(child.status_fd_, &report, sizeof report)) {
    return std::unexpected(StartError{StartErrorKind::Other, "The command's supervisor ended before it started.", std::nullopt});
  }
  if (report.error != 0 || report.pid <= 0) {
    // `child` ends the supervisor when it goes out of scope.
    return std::unexpected(system_error(report.error != 0 ? report.error : ECHILD));
  }
  child.pid_ = report.pid;
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    end_tree();
    pid_ = std::exchange(other.pid_, -1);
    supervisor_ = std::exchange(other.supervisor_, -1);
    status_fd_ = std::exchange(other.status_fd_, -1);
    control_fd_ = std::exchange(other.control_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    exited_ = other.exited_;
    exit_code_ = other.exit_code_;
  }
  return *this;
}

Child::~Child() { end_tree(); }

int Child::take_stdout() { return std::exchange(stdout_fd_, -1); }
int Child::take_stderr() { return std::exchange(stderr_fd_, -1); }

bool Child::wait_for(int timeout_ms) {
  if (exited_) return true;
  if (status_fd_ < 0) return false;
  struct pollfd p{status_fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  std::int32_t status = -1;
  // End of file without a status: the supervisor ended; the status is unavailable.
  if (read_all(status_fd_, &status, sizeof status) && status >= 0) exit_code_ = status;
  exited_ = true;
  close_fd(status_fd_);
  return true;
}

void Child::kill_group() {
  if (pid_ <= 0 || supervisor_ < 0) return;
  // The supervisor keeps the program unreaped until the tree ends, so these ids cannot
  // belong to anyone else yet.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

void Child::end_tree() {
  close_fd(control_fd_);
  if (supervisor_ > 0) {
    int status = 0;
    while (::waitpid(supervisor_, &status, 0) < 0 && errno == EINTR) {
    }
    supervisor_ = -1;
  }
  close_all();
}

void Child::close_all() {
  close_fd(status_fd_);
  close_fd(control_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

}  // namespace tovrel::broker::exec
