/*
 * Runs a child in a session of its own behind a pseudo-terminal and gathers what it prints. Both
 * ways of starting go through launch, which forks and wires the descriptors, and differ only in
 * what the child then runs. The parent keeps nonblocking ends of the terminal and of the error
 * pipe. Waiting for a text or for the exit keeps pumping both into buffers, so output does not
 * pile up in the kernel meanwhile.
 */
#include "tests/support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace tovrel::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The descriptor must be nonblocking, or the loop would wait for the child to write more. No data
// yet, end of file and an error all end it alike.
void drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) return;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

PseudoTerminal PseudoTerminal::launch(const std::function<void()>& exec_or_run, const TerminalOptions& options) {
  PseudoTerminal t;
  t.master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (t.master_ < 0 || ::grantpt(t.master_) != 0 || ::unlockpt(t.master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const std::string slave = ::ptsname(t.master_);
  int err_pipe[2];
  int in_pipe[2];
  // Close-on-exec drops the pipe ends at execv; the copies dup2 makes on descriptors 0 to 2 lack
  // that flag and survive.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  t.pid_ = ::fork();
  if (t.pid_ == 0) {
    ::setsid();
    int tty = -1;
    if (options.controlling_terminal) {
      tty = ::open(slave.c_str(), O_RDWR);  // the first terminal a session leader opens becomes its own
    } else {
      tty = ::open("/dev/null", O_RDWR);
    }
    ::dup2(options.stdin_from_pipe ? in_pipe[0] : tty, STDIN_FILENO);
    ::dup2(tty, STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    // Returns only when the exec failed; 127 is the shell's status for a command not found.
    exec_or_run();
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  if (!options.stdin_text.empty()) {
    (void)!::write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  ::close(in_pipe[1]);
  t.err_ = err_pipe[0];
  ::fcntl(t.err_, F_SETFL, O_NONBLOCK);
  ::fcntl(t.master_, F_SETFL, O_NONBLOCK);
  return t;
}

PseudoTerminal PseudoTerminal::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     TerminalOptions options) {
  return launch(
      [&] {
        // The pointers lead into `name` and `copy`, so both must stay unchanged until execv, which
        // also needs the closing null.
        std::vector<char*> argv;
        std::string name = program.string();
        argv.push_back(name.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(name.c_str(), argv.data());
      },
      options);
}

PseudoTerminal PseudoTerminal::fork(const std::function<int()>& body, TerminalOptions options) {
  // _exit skips the exit handlers and the buffered output that the child inherited from the test
  // program.
  return launch([&] { ::_exit(body()); }, options);
}

// The source is left with -1 for the process and both descriptors, so its destructor kills and
// closes nothing.
PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      master_(std::exchange(other.master_, -1)),
      err_(std::exchange(other.err_, -1)),
      screen_(std::move(other.screen_)),
      err_text_(std::move(other.err_text_)),
      consumed_(other.consumed_),
      status_(other.status_) {}

PseudoTerminal::~PseudoTerminal() {
  // A status of 0 or more means the child was already reaped; its number may by then belong to
  // another process.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (err_ >= 0) ::close(err_);
}

void PseudoTerminal::pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{master_, POLLIN, 0}, {err_, POLLIN, 0}};
  ::poll(fds, 2, static_cast<int>(limit.count()));
  drain(master_, screen_);
  drain(err_, err_text_);
}

bool PseudoTerminal::expect(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The search starts again at the same place after each read, so a text split over two reads is
    // found. With "ok ok" on the screen, the first expect of "ok" moves consumed_ to 2 and the
    // second to 5.
    const auto at = screen_.find(text, consumed_);
    if (at != std::string::npos) {
      consumed_ = at + text.size();
      return true;
    }
    if (Clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(20));
  }
}

void PseudoTerminal::type(std::string_view bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }

void PseudoTerminal::end_of_input() {
  termios attributes{};
  ::tcgetattr(master_, &attributes);
  // Falls back to 4, Control-D, when the terminal has no such character or its settings could not
  // be read, as the struct starts zeroed.
  const char eof = static_cast<char>(attributes.c_cc[VEOF] ? attributes.c_cc[VEOF] : 4);
  type(std::string_view(&eof, 1));
}

int PseudoTerminal::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (status_ < 0) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A child ended by SIGTERM (15) gives 143. The stored status also lets later calls return
      // without waiting again.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status_ = 128 + SIGKILL;
      break;
    }
    pump(std::chrono::milliseconds(20));
  }
  // Picks up what the child wrote between the last pump and its exit.
  pump(std::chrono::milliseconds(0));
  return status_;
}

std::string PseudoTerminal::err() {
  drain(err_, err_text_);
  return err_text_;
}

}  // namespace tovrel::testing
