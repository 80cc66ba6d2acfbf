/*
 * Starts child processes on three pipes and collects their output and exit status. spawn_piped
 * does the plumbing; run_process builds on it and serves all three pipes from one poll loop until
 * both outputs end or the time is up, then closes and reaps. A caller that uses spawn_piped
 * directly finishes with reap().
 */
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

// Only standard error is read here, so the caller must have dealt with standard output first: a
// child blocked on a full pipe would not end. The descriptors stay open.
int reap(PipedChild& child, std::string& errors) {
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.err, buffer, sizeof buffer)) > 0;) errors.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  child.pid = -1;
  // A child ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

PipedChild spawn_piped(const std::filesystem::path& program, const std::vector<std::string>& args, char** envp) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting our ends; holding a copy of in[1], it would
  // never see its own input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive the exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of `all`, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
  // The child's ends are closed here whether or not the spawn worked; while this process held
  // out[1] or err[1], reading the output would never reach its end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns its error number, so the text comes from rc and not from errno.
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  return PipedChild{pid, in[1], out[0], err[0]};
}

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::string& input, std::chrono::milliseconds timeout) {
  const PipedChild child = spawn_piped(program, args, environ);
  const pid_t pid = child.pid;
  const int in_fd = child.in, out_fd = child.out, err_fd = child.err;

  ProcessResult result;
  std::size_t written = 0;
  // With no input, the child sees the end of its standard input right away.
  if (input.empty()) ::close(in_fd);
  bool in_open = !input.empty();
  bool out_open = true, err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // Runs until both outputs are closed, which can be later than the child's exit if a process it
  // started still holds them.
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    // Closed pipes are left out of fds, so positions shift; -1 marks a pipe that is not polled
    // this round.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { fds[n] = {out_fd, POLLIN, 0}; out_i = n++; }
    if (err_open) { fds[n] = {err_fd, POLLIN, 0}; err_i = n++; }
    if (in_open) { fds[n] = {in_fd, POLLOUT, 0}; in_i = n++; }
    // After EINTR the revents are still 0, so nothing is read or written and the loop works out
    // the time left again.
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    auto drain = [&](int idx, int fd, std::string& to, bool& open) {
      // A hang-up is read too, since the pipe may still hold data; the end shows as a read of 0.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got <= 0) {
        open = false;
      } else {
        to.append(buf, static_cast<std::size_t>(got));
      }
    };
    drain(out_i, out_fd, result.out, out_open);
    drain(err_i, err_fd, result.err, err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // Closing after the last byte tells the child that its input is complete.
      if (w < 0 || written == input.size()) {
        ::close(in_fd);
        in_open = false;
      }
    }
  }
  // Still open when the loop ended before all the input was written.
  if (in_open) ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // After a timeout this is normally 137, from the SIGKILL above.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tovrel::testing
