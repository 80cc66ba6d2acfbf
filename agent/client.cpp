/*
 * Carries one request to the broker over a Unix stream socket and turns the reply into a decoded
 * answer or an IoError. The two public entry points differ only in whether they pass an observer;
 * both run the same private exchange. That builds and measures the line, connects, sets the socket
 * time-outs, writes and then reads, and the first step to fail ends it with its own error. System
 * errors become an IoKind through one mapping, so callers can choose by kind and need no errno.
 */
#include "agent/client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/paths.hpp"
#include "common/unique_fd.hpp"

namespace tovrel::agent::client {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kSocketVariable = "TOVREL_BROKER_SOCKET";
constexpr const char* kSocketFileName = "broker.sock";
// A write may take this long at most, whatever the caller's time-out.
constexpr milliseconds kMaxWriteTime = std::chrono::seconds(30);
constexpr milliseconds kLongKindTimeout = std::chrono::seconds(600);
constexpr milliseconds kShortKindTimeout = std::chrono::seconds(30);

}  // namespace

IoKind kind_of_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EPIPE: return IoKind::BrokenPipe;
    // A blocking send or receive whose socket time-out runs out fails with EAGAIN, so here it
    // stands for a time-out and not for a call to repeat.
    case EAGAIN:
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    case EINVAL:
    case ENAMETOOLONG: return IoKind::InvalidInput;
    default: return IoKind::Other;
  }
}

namespace {

std::unexpected<IoError> io_fail(IoKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

std::unexpected<IoError> errno_fail(int error) { return io_fail(kind_of_errno(error), std::strerror(error)); }

std::unexpected<IoError> cancelled() { return io_fail(IoKind::Interrupted, "Request cancelled."); }

// Whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000 µs. An all-zero timeval
// would mean "no limit" to the socket, which is why set_timeouts refuses zero first.
timeval to_timeval(milliseconds time) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(time.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((time.count() % 1000) * 1000);
  return tv;
}

std::expected<void, IoError> connect_to(int fd, const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socket.native();
  // A path as long as sun_path is refused too, because one byte must stay for the terminating
  // zero, which the zeroed address supplies.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    // No socket can be there: say so as for a missing one, not as a fault of the request.
    return io_fail(IoKind::NotFound, "the socket path is empty or too long");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return errno_fail(errno);
  }
  return {};
}

std::expected<void, IoError> set_timeouts(int fd, milliseconds timeout) {
  if (timeout.count() <= 0) return io_fail(IoKind::InvalidInput, "the time-out must be longer than zero");
  // With a time-out of 600 s, reads wake after 100 ms and a send gives up after 30 s; with 40 ms
  // both limits are 40 ms.
  const timeval read_tv = to_timeval(std::min(timeout, kReadSlice));
  const timeval write_tv = to_timeval(std::min(timeout, kMaxWriteTime));
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_tv, sizeof read_tv) != 0) return errno_fail(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_tv, sizeof write_tv) != 0) return errno_fail(errno);
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // If the broker has closed its end this gives EPIPE; without MSG_NOSIGNAL the signal would by
    // default end the whole process.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    // send may take only part of the text, so the rest goes round again.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads until a line feed has arrived, then decodes everything received as one answer:
// bytes after the line feed (a second line) make the answer invalid.
std::expected<wire::WireResponse, IoError> read_answer(int fd, milliseconds timeout, const Observe* observe) {
  // The clock starts once the request is written, so connecting and writing do not use up the
  // wait. It is a steady clock, which changes of the system time do not move.
  const auto deadline = Clock::now() + timeout;
  // The answer may quote secret values that masking missed, and the chunk too: both are wiped.
  SecretBytes received;
  SecretBytes chunk_buffer = SecretBytes::zeroed(kReadChunk);
  char* chunk = reinterpret_cast<char*>(chunk_buffer.data());
  for (;;) {
    // Both checks come before each read, also after a piece has arrived, so a broker that sends a
    // few bytes at a time cannot stretch the wait. If both hold, cancelling wins over the
    // time-out.
    if (observe != nullptr && (*observe)()) return cancelled();
    if (Clock::now() >= deadline) return io_fail(IoKind::TimedOut, "Broker response timed out.");
    const ssize_t n = ::recv(fd, chunk, kReadChunk, 0);
    if (n < 0) {
      // The read slice expiring, or a signal: look at the deadline and the observer again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) continue;
      return errno_fail(errno);
    }
    // The broker closed before any line feed came. Even complete JSON is refused then, since
    // nothing shows that the answer was finished.
    if (n == 0) return io_fail(IoKind::InvalidData, "Incomplete broker response.");
    const std::size_t before = received.size();
    received.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    // Tested before the line feed is looked for, so an answer over the limit fails even when it is
    // complete. Exactly kMaxResponseBytes still passes.
    if (received.size() > kMaxResponseBytes) return io_fail(IoKind::InvalidData, "Broker response too large.");
    // Earlier pieces are known to hold no line feed, so the search begins at the new bytes.
    if (received.view().find('\n', before) == std::string_view::npos) continue;
    auto response = wire::read_response(received.view());
    if (!response) return io_fail(IoKind::InvalidData, "Invalid broker response.");
    return std::move(*response);
  }
}

std::expected<wire::WireResponse, IoError> send(const std::filesystem::path& socket, const SecretText& token,
                                                wire::Action action, const SendOptions& options,
                                                const Observe* observe) {
  // The default time-out and the version below both look at the action, so they must be taken
  // before it is moved into the request.
  const milliseconds timeout = options.timeout.value_or(default_timeout(action));
  SecretText line;
  {
    // The block ends the life of the request, and of the token clone in it, before the connection
    // is opened.
    wire::WireRequest request;
    request.v = wire::required_version(action);
    request.token = token.clone();
    request.host_session = options.host_session;
    request.action = std::move(action);
    // A wiped buffer: the line carries the token and possibly a secret value.
    line = wire::write_request(request);
  }
  // The line feed is still to come, hence >=: JSON of kMaxRequestLine - 1 bytes passes and then
  // fills the limit exactly.
  if (line.size() >= wire::kMaxRequestLine) return io_fail(IoKind::InvalidInput, "the request is too large");
  line.append("\n");
  // The last point at which abandoning means that the broker has seen nothing.
  if (observe != nullptr && (*observe)()) return cancelled();

  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno_fail(errno);
  if (auto connected = connect_to(fd.get(), socket); !connected) return std::unexpected(connected.error());
  if (auto set = set_timeouts(fd.get(), timeout); !set) return std::unexpected(set.error());
  if (auto written = write_all(fd.get(), line.view()); !written) return std::unexpected(written.error());
  // Dropped now and not at the return, because the wait that follows may last ten minutes.
  line.clear();
  return read_answer(fd.get(), timeout, observe);
}

}  // namespace

std::string_view kind_text(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::ConnectionRefused: return "connection refused";
    case IoKind::ConnectionReset: return "connection reset";
    case IoKind::BrokenPipe: return "broken pipe";
    case IoKind::TimedOut: return "timed out";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::Other: return "other error";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind lacks its phrase.
  return "other error";
}

std::filesystem::path default_socket_path() {
  const char* configured = std::getenv(kSocketVariable);
  if (configured != nullptr && *configured != '\0') return std::filesystem::path(configured);
  return paths::data_dir() / kSocketFileName;
}

// Only the outer kind is looked at: a tracked action gets 600 s whatever it wraps, and a kind
// missing from the list gets 30 s.
milliseconds default_timeout(const wire::Action& action) {
  switch (action.kind()) {
    case wire::Kind::Tracked:
    case wire::Kind::FillInBrowser:
    case wire::Kind::Run:
    case wire::Kind::CaptureCredential:
    case wire::Kind::AskOwnerForCredential:
    case wire::Kind::UpdateCredential: return kLongKindTimeout;
    default: return kShortKindTimeout;
  }
}

std::expected<wire::WireResponse, IoError> send_with(const std::filesystem::path& socket, const SecretText& token,
                                                     wire::Action action, const SendOptions& options) {
  return send(socket, token, std::move(action), options, nullptr);
}

std::expected<wire::WireResponse, IoError> send_observed(const std::filesystem::path& socket, const SecretText& token,
                                                         wire::Action action, const SendOptions& options,
                                                         const Observe& observe) {
  // A plain pointer to the caller's callback is enough, as send has finished with it before this
  // returns.
  return send(socket, token, std::move(action), options, &observe);
}

}  // namespace tovrel::agent::client
