#include "agent/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/unique_fd.hpp"

namespace tovrel::agent::client {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A write may take this long at most, whatever the caller's limit.
constexpr milliseconds kMaxWriteTime = std::chrono::seconds(30);
constexpr milliseconds kLongKindLimit = std::chrono::seconds(600);
constexpr milliseconds kShortKindLimit = std::chrono::seconds(30);

IoKind kind_of_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EPIPE: return IoKind::BrokenPipe;
    case EAGAIN:
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINVAL:
    case ENAMETOOLONG: return IoKind::InvalidInput;
    default: return IoKind::Other;
  }
}

std::unexpected<IoError> io_fail(IoKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

std::unexpected<IoError> errno_fail(int error) { return io_fail(kind_of_errno(error), std::strerror(error)); }

timeval to_timeval(milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "no limit"
  return tv;
}

std::expected<void, IoError> connect_to(int fd, const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socket.native();
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return io_fail(IoKind::InvalidInput, "the socket path is empty or too long");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return errno_fail(errno);
  }
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view text, milliseconds limit) {
  const timeval tv = to_timeval(std::min(limit, kMaxWriteTime));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno_fail(errno);
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return io_fail(IoKind::TimedOut, "The broker did not take the request in time.");
      return errno_fail(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<wire::WireResponse, IoError> read_answer(int fd, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string received;
  char chunk[kReadChunk];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return io_fail(IoKind::TimedOut, "Broker response timed out.");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    if (ready == 0) continue;  // the deadline check above decides
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno_fail(errno);
    }
    if (n == 0) return io_fail(IoKind::InvalidData, "Incomplete broker response.");
    const std::size_t before = received.size();
    received.append(chunk, static_cast<std::size_t>(n));
    const auto newline = received.find('\n', before);
    if (newline != std::string::npos) {
      auto response = wire::read_response(std::string_view(received).substr(0, newline));
      if (!response) return io_fail(IoKind::InvalidData, "Invalid broker response.");
      return std::move(*response);
    }
    if (received.size() > kMaxResponseBytes) return io_fail(IoKind::InvalidData, "Broker response too large.");
  }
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
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::Other: return "other error";
  }
  return "other error";
}

milliseconds default_time_limit(const wire::Action& action) {
  switch (action.kind()) {
    case wire::Kind::Tracked:
    case wire::Kind::FillInBrowser:
    case wire::Kind::Run:
    case wire::Kind::CaptureCredential:
    case wire::Kind::AskOwnerForCredential:
    case wire::Kind::UpdateCredential: return kLongKindLimit;
    default: return kShortKindLimit;
  }
}

std::expected<wire::WireResponse, IoError> send_with(const std::filesystem::path& socket, const SecretText& token,
                                                     wire::Action action, const SendOptions& options) {
  const milliseconds limit = options.time_limit.value_or(default_time_limit(action));
  wire::WireRequest request;
  request.v = wire::required_version(action);
  request.token = token.clone();
  request.host_session = options.host_session;
  request.action = std::move(action);

  // The line is a wiped buffer: it carries the token and possibly a secret value.
  SecretText line = wire::write_request(request);
  if (line.size() >= wire::kMaxRequestLine) return io_fail(IoKind::InvalidInput, "the request is too large");
  line.append("\n");

  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno_fail(errno);
  if (auto connected = connect_to(fd.get(), socket); !connected) return std::unexpected(connected.error());
  if (auto written = write_all(fd.get(), line.view(), limit); !written) return std::unexpected(written.error());
  line.clear();
  return read_answer(fd.get(), limit);
}

}  // namespace tovrel::agent::client
