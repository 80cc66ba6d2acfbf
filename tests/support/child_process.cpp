/*
 * Talks to a spawned program through three pipes. Bytes from standard output first land in one
 * buffer, and both the line reader and the byte reader cut from its front, so a test can mix the
 * two without losing anything. Waiting for output or for the exit also empties standard error, so
 * a child that writes a lot there does not stall on a full pipe. The exit status is kept once the
 * child is reaped, which tells the destructor whether there is still a process to kill.
 */
#include "tests/support/child_process.hpp"
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tovrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as no limit at all.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Every changed name is left out of the inherited entries and then added at most once, so a
// variable never appears with both its old and its new value. A nullopt is only left out.
std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (!changes.contains(name)) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 137.
int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> vars = environment(env);
  // These point into the strings of `vars`, so they are taken only once that list is complete, and
  // it must live until the spawn returns. The null ends the array.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const PipedChild child = spawn_piped(program, args, envp.data());
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  err_ = child.err;
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  close_input();
  // A child that was already reaped is skipped, since its pid may by then belong to another
  // process.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// The constructor ignores SIGPIPE, so a child that closed its input shows here as a failed write
// instead of ending the test process.
bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Only the first poll waits for `timeout_ms`. After some bytes the timeout drops to zero, so the
// rest of the loop takes just what is already there.
void ChildProcess::drain_error(int timeout_ms) {
  if (err_ < 0) return;
  pollfd fd{err_, POLLIN, 0};
  while (::poll(&fd, 1, timeout_ms) > 0) {
    char buf[4096];
    const ssize_t got = ::read(err_, buf, sizeof buf);
    if (got <= 0) {
      ::close(err_);
      err_ = -1;
      return;
    }
    error_.append(buf, static_cast<std::size_t>(got));
    timeout_ms = 0;
  }
}

// True means that at least one byte was added to `pending_`; false means the end, an error or the
// deadline.
bool ChildProcess::fill(Clock::time_point deadline) {
  if (out_ < 0) return false;
  for (;;) {
    drain_error(0);
    pollfd fd{out_, POLLIN, 0};
    // Slices of at most 50 ms, so that standard error is emptied again while standard output stays
    // quiet. A deadline already past still gets one look at the pipe.
    const int ready = ::poll(&fd, 1, std::min(left_ms(deadline), 50));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) {
      char buf[65536];
      const ssize_t got = ::read(out_, buf, sizeof buf);
      if (got <= 0) {
        ::close(out_);
        out_ = -1;
        return false;
      }
      pending_.append(buf, static_cast<std::size_t>(got));
      return true;
    }
    if (left_ms(deadline) == 0) return false;
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // With "ab\ncd" buffered this returns "ab" and leaves "cd", which waits for its line feed or
    // for `read_bytes`.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::string ChildProcess::read_bytes(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pending_.size() < count && fill(deadline)) {
  }
  const std::size_t take = std::min(count, pending_.size());
  std::string bytes = pending_.substr(0, take);
  pending_.erase(0, take);
  return bytes;
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return *status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = status_of(raw);
      // The child's last words may still be in the pipe after its exit.
      drain_error(200);
      return *status_;
    }
    if (left_ms(deadline) == 0) return -1;
    drain_error(20);
  }
}

std::string ChildProcess::error_output() {
  drain_error(0);
  return error_;
}

}  // namespace tovrel::testing
