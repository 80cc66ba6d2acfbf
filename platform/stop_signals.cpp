#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tovrel::platform {
namespace {

constexpr std::array kStopSignals = {SIGTERM, SIGINT, SIGHUP};
constexpr char kSignalByte = 's';
constexpr char kEndByte = 'e';

// The write end for the handler; a handler may touch nothing but a lock-free value.
std::atomic<int> g_write_end{-1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const int fd = g_write_end.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &kSignalByte, 1);  // a full pipe already holds a wake-up
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  (void)::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  g_write_end.store(pipe_[1]);
  watcher_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "tovrel-signals");
    char byte = 0;
    while (true) {
      const ssize_t n = ::read(pipe_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kEndByte) return;
      if (!requested_.exchange(true, std::memory_order_acq_rel) && on_stop_) on_stop_();
    }
  });
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
}

StopSignals::~StopSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) ::sigaction(signal, &action, nullptr);
  g_write_end.store(-1);
  if (watcher_.joinable()) {
    // The end byte may wait behind a signal byte; the watcher reads both in order.
    while (::write(pipe_[1], &kEndByte, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    }
    watcher_.join();
  }
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace tovrel::platform
