// The one-line JSON socket server: one request line and one answer line per connection on
// a Unix socket, for any protocol that fits `LineWire` (the owner wire, the browser wire).
// Socket threads never touch the vault: they read and parse the line, hand it to the GUI
// thread in an `Envelope`, wake the GUI, wait for its answer within a deadline and write it
// back. Connections, line lengths and waits are bounded, and lines are read into and
// answers written from memory that is wiped after use. A peer of another user is closed
// without an answer.
//
// Thread-safety: `start_line` spawns one acceptor thread ("tovrel-{name}-socket") and the
// connection threads ("tovrel-{name}-conn"), one per connection served at once; a connection
// thread stays for the next connection (common/connection_threads.hpp). The `OwnerSocket`
// it returns belongs to one owner, and `stop` (or dropping it) joins the acceptor, ends the
// free connection threads and removes the socket file.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/connection_threads.hpp"
#include "common/error.hpp"
#include "common/secret.hpp"
#include "common/socket_files.hpp"
#include "common/stop_signal.hpp"
#include "common/thread.hpp"
#include "owner/socket/channel.hpp"
#include "owner/socket/line_io.hpp"

namespace tovrel::owner::socket {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Repaint = std::function<void()>;

template <class W>
concept LineWire = requires(const W& wire, std::string_view line, int fd, const typename W::Request& request,
                            const typename W::Response& response) {
  { W::kName } -> std::convertible_to<std::string_view>;
  { W::kMaxConnections } -> std::convertible_to<std::size_t>;
  { W::kMaxLine } -> std::convertible_to<std::size_t>;
  { W::kBusySentence } -> std::convertible_to<std::string_view>;
  { wire.parse(line) } -> std::same_as<std::expected<typename W::Request, typename W::Response>>;
  { wire.check_peer(fd, request) } -> std::same_as<std::optional<typename W::Response>>;
  { wire.watched(request) } -> std::same_as<CancelFlag>;
  { W::error(std::string(), std::string()) } -> std::same_as<typename W::Response>;
  { W::write(response) } -> std::same_as<SecretText>;
};

template <class Request, class Response>
struct Envelope {
  Request request;
  ReplySender<Response> reply;  // exactly one answer goes here
};

// The waits of the server; the defaults are the protocol's, tests shorten them.
struct LineTimes {
  std::chrono::nanoseconds answer_deadline = std::chrono::seconds(230);
  std::chrono::milliseconds peer_check = std::chrono::milliseconds(100);
  std::chrono::milliseconds accept_poll = std::chrono::milliseconds(50);
  std::chrono::seconds io_timeout = std::chrono::seconds(30);
  // The whole request line must come within this, so that a client trickling a byte now and
  // then inside the read time-out cannot hold a connection slot for as long as it likes.
  std::chrono::milliseconds line_deadline = std::chrono::seconds(30);
};

inline constexpr std::string_view kIncomplete = "The request is too long or incomplete.";
inline constexpr std::string_view kStopping = "Tovrel is stopping. Nothing changed.";
inline constexpr std::string_view kStoppedUnanswered = "Tovrel stopped before it answered. Nothing changed.";
inline constexpr std::string_view kTimeout =
    "Tovrel did not answer in time. If an owner check is open, it can still finish in the app.";
inline constexpr std::string_view kWatchedTimeout = "Tovrel did not answer in time. Nothing was signed or filled.";

// The running server of one socket.
class OwnerSocket {
 public:
  struct Shared {
    StopSignal stop;
    std::atomic<std::size_t> active{0};
  };

  OwnerSocket(std::filesystem::path path, std::shared_ptr<Shared> shared, std::thread acceptor)
      : path_(std::move(path)), shared_(std::move(shared)), acceptor_(std::move(acceptor)) {}
  OwnerSocket(OwnerSocket&&) noexcept = default;
  OwnerSocket& operator=(OwnerSocket&& other) noexcept {
    stop();
    path_ = std::move(other.path_);
    shared_ = std::move(other.shared_);
    acceptor_ = std::move(other.acceptor_);
    return *this;
  }
  OwnerSocket(const OwnerSocket&) = delete;
  OwnerSocket& operator=(const OwnerSocket&) = delete;
  ~OwnerSocket() { stop(); }

  // Stops accepting, joins the acceptor and removes the socket file; connections being
  // served finish their one exchange.
  void stop() {
    if (!shared_ || shared_->stop.raise()) return;
    if (acceptor_.joinable()) acceptor_.join();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::size_t active() const { return shared_ ? shared_->active.load() : 0; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
  std::thread acceptor_;
};

template <LineWire W>
using EnvelopeOf = Envelope<typename W::Request, typename W::Response>;

namespace detail {

template <LineWire W>
typename W::Response ask_ui(const Sender<EnvelopeOf<W>>& sender, const Repaint& repaint, typename W::Request request,
                            const LineTimes& times) {
  auto [reply, answer] = reply_channel<typename W::Response>();
  if (!sender.send(EnvelopeOf<W>{std::move(request), std::move(reply)})) {
    return W::error("stopped", std::string(kStopping));
  }
  if (repaint) repaint();
  const auto deadline = std::chrono::steady_clock::now() + times.answer_deadline;
  auto outcome = answer.wait_until(std::optional(deadline));
  if (auto* response = std::get_if<0>(&outcome)) return std::move(*response);
  if (std::holds_alternative<TimedOut>(outcome)) return W::error("timeout", std::string(kTimeout));
  return W::error("stopped", std::string(kStoppedUnanswered));
}

template <LineWire W>
std::optional<typename W::Response> ask_ui_watching(const Sender<EnvelopeOf<W>>& sender, const Repaint& repaint,
                                                    typename W::Request request, int fd, std::size_t buffered,
                                                    const CancelFlag& cancel, const LineTimes& times) {
  auto [reply, answer] = reply_channel<typename W::Response>();
  if (!sender.send(EnvelopeOf<W>{std::move(request), std::move(reply)})) {
    return W::error("stopped", std::string(kStopping));
  }
  if (repaint) repaint();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto outcome = answer.wait_until(std::optional(std::chrono::steady_clock::now() + times.peer_check));
    if (auto* response = std::get_if<0>(&outcome)) return std::move(*response);
    if (std::holds_alternative<SenderDropped>(outcome)) return W::error("stopped", std::string(kStoppedUnanswered));
    if (peer_left(fd, buffered)) {
      cancel->store(true);
      if (repaint) repaint();
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() - start >= times.answer_deadline) {
      cancel->store(true);
      if (repaint) repaint();
      return W::error("timeout", std::string(kWatchedTimeout));
    }
  }
}

// After a refusal (busy, a line too long): closing a socket with unread input resets it,
// and the client may lose the answer or fail writing its line. Reading a little of what it
// sent first avoids that; bounded so that the thread never waits long.
inline void refuse_gently(int fd) {
  ::shutdown(fd, SHUT_WR);
  char scrap[4096];
  for (int round = 0; round < 4; ++round) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 25) <= 0) break;
    const ssize_t got = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
    if (got <= 0) break;
  }
  wipe(scrap, sizeof scrap);  // the refused line may hold a secret
}

template <LineWire W>
void serve(const W& wire, files::UniqueFd connection, const Sender<EnvelopeOf<W>>& sender, const Repaint& repaint,
           const LineTimes& times) {
  const int fd = connection.get();
  // Every local server refuses peers of other users.
  const auto uid = socket_files::peer_uid(fd);
  if (!uid || *uid != ::geteuid()) return;
  if (!set_timeouts(fd, times.io_timeout)) return;
  auto read = read_line(fd, W::kMaxLine, nullptr, std::chrono::steady_clock::now() + times.line_deadline);
  if (!read) {
    if (read.error() == LineFault::Incomplete) {
      (void)write_line(fd, W::write(W::error("bad_request", std::string(kIncomplete))));
      refuse_gently(fd);  // the rest of a line too long is still on its way
    }
    return;
  }
  auto parsed = wire.parse(read->line.view());
  read->line.clear();  // wipes the request line as soon as it is parsed
  std::optional<typename W::Response> answer;
  if (!parsed) {
    answer = std::move(parsed.error());
  } else if (auto refused = wire.check_peer(fd, *parsed)) {
    answer = std::move(*refused);
  } else if (CancelFlag cancel = wire.watched(*parsed)) {
    answer = ask_ui_watching<W>(sender, repaint, std::move(*parsed), fd, read->buffered, cancel, times);
  } else {
    answer = ask_ui<W>(sender, repaint, std::move(*parsed), times);
  }
  if (answer) (void)write_line(fd, W::write(*answer));  // a failed write has no one left to tell
}

template <LineWire W>
void accept_loop(std::shared_ptr<const W> wire, files::UniqueFd listener, Sender<EnvelopeOf<W>> sender,
                 Repaint repaint, std::shared_ptr<OwnerSocket::Shared> shared, LineTimes times) {
  // Counts a connection, or answers "busy" beyond the wire's limit.
  const auto admit = [shared](int fd) {
    if (shared->active.fetch_add(1) < W::kMaxConnections) return true;
    shared->active.fetch_sub(1);
    const files::UniqueFd refused(fd);
    (void)write_line(fd, W::write(W::error("busy", std::string(W::kBusySentence))));
    refuse_gently(fd);
    return false;
  };
  // Never more connection threads than connections served at once; a free one accepts the
  // next connection itself, and this thread takes those that come while none is free.
  const auto threads = ConnectionThreads::create_listening(fmt::format("tovrel-{}-conn", W::kName),
                                                           W::kMaxConnections, std::move(listener), admit);
  const auto make_serve = [&]() -> ConnectionThreads::Serve {
    return [wire, sender, repaint, shared, times](int fd) {
      serve<W>(*wire, files::UniqueFd(fd), sender, repaint, times);
      shared->active.fetch_sub(1);
    };
  };
  while (!shared->stop.raised()) {
    if (!threads->await_unclaimed(shared->stop, times.accept_poll)) continue;
    // Accepted connections are blocking: Linux does not pass O_NONBLOCK on to them.
    const int fd = ::accept4(threads->listener(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 || !admit(fd)) continue;
    if (!threads->hand(fd, make_serve)) {
      ::close(fd);  // no thread for it: dropped without an answer
      shared->active.fetch_sub(1);
    }
  }
  threads->stop();
}

}  // namespace detail

// Starts the server of one socket: checks the folder, removes a stale socket, listens with
// mode 0600 and spawns the acceptor. Returns the server and the GUI's end of the envelopes.
template <LineWire W>
Result<std::pair<OwnerSocket, Receiver<EnvelopeOf<W>>>> start_line(std::shared_ptr<const W> wire,
                                                                   const std::filesystem::path& path, Repaint repaint,
                                                                   LineTimes times = {}) {
  if (auto ok = socket_files::prepare_directory(path); !ok) return std::unexpected(ok.error());
  if (auto ok = socket_files::remove_stale_socket(path); !ok) return std::unexpected(ok.error());
  const auto address = socket_files::socket_address(path);
  if (!address) return std::unexpected(Error{"invalid_input", "the socket path is too long"});
  files::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return std::unexpected(Error{"io", fmt::format("cannot make a socket: {}", std::strerror(errno))});
  // Nobody else can reach the socket in its 0700 folder; it is made 0600 before it listens.
  // The process umask is left alone: other threads create files at the same time.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0)
    return std::unexpected(Error{"io", fmt::format("cannot bind the socket: {}", std::strerror(errno))});
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 64) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(Error{"io", fmt::format("cannot listen on the socket: {}", std::strerror(error))});
  }
  auto [sender, receiver] = channel<EnvelopeOf<W>>();
  auto shared = std::make_shared<OwnerSocket::Shared>();
  std::thread acceptor([wire, listener = std::move(listener), sender, repaint, shared, times]() mutable {
    set_thread_name(fmt::format("tovrel-{}-socket", W::kName));
    detail::accept_loop<W>(std::move(wire), std::move(listener), std::move(sender), std::move(repaint), shared, times);
  });
  return std::pair{OwnerSocket(path, std::move(shared), std::move(acceptor)), std::move(receiver)};
}

}  // namespace tovrel::owner::socket
