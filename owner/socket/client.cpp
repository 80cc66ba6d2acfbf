/*
 * Performs one request and answer exchange over a Unix socket. The request is turned into a line
 * first, then the connection is made, the peer's user is checked and timeouts are set, and only
 * then is anything written. Each failing step returns at once with a SendError, whose message
 * method supplies the owner's sentence. The descriptor is held by an owning handle, so early
 * returns need no cleanup.
 */
#include "owner/socket/client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/secret.hpp"
#include "common/socket_files.hpp"
#include "common/unique_fd.hpp"
#include "owner/socket/line_io.hpp"
#include "owner/socket/owner_wire.hpp"

namespace tovrel::owner::client {

namespace {

std::unexpected<SendError> failed(auto kind) { return std::unexpected(SendError{std::move(kind)}); }

SystemError system_error(int number) { return {number, os_error_text(number)}; }

// The limit applies to each blocking call on the socket, not to the exchange as a whole.
bool set_timeout(int fd, int option, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  return ::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof(limit)) == 0;
}

// Writes every byte; the errno of the failed step, or 0.
int write_all(int fd, const SecretText& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    // The stream may accept only part of the line, so the loop continues from the bytes already
    // taken. MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a signal that would end
    // the process.
    const ssize_t n = ::send(fd, line.view().data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      // A signal interrupted the call before any byte was sent, so the same part is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The request line, its line feed included; none when it is too long to be read whole.
std::optional<SecretText> request_line(std::optional<std::string_view> session, wire::Command command) {
  SecretText line;
  {
    wire::Request request{wire::kWireVersion, std::nullopt, std::move(command)};
    if (session) request.session = SecretText(*session);
    line = wire::write_request(request);
  }  // the session copy and the command's secrets are wiped here, before any connection
  // The line feed is left out of the count: a line of 2,097,152 bytes holds 2,097,151 of JSON and
  // passes, and one byte more is refused.
  if (line.size() - 1 > kMaxRequestJson) return std::nullopt;
  return line;
}

}  // namespace

std::string SendError::message() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, NotRunning>) {
          return k.error.text + ". Check the socket path. If Tovrel is closed, open Tovrel.app, then try again.";
        } else if constexpr (std::is_same_v<K, TooLarge>) {
          return "The request is too large.";
        } else if constexpr (std::is_same_v<K, Io>) {
          // The last branch takes whatever kind is left, today only BadResponse. A kind added to
          // the variant would silently get that sentence unless it has its own branch.
          return "The connection to Tovrel failed: " + k.error.text;
        } else {
          return "Tovrel sent a response that is not valid.";
        }
      },
      kind);
}

std::filesystem::path default_socket_path() { return socket::default_socket_path(); }

Expected<wire::Response, SendError> send(const std::filesystem::path& socket_path,
                                         std::optional<std::string_view> session, wire::Command command) {
  std::optional<SecretText> line = request_line(session, std::move(command));
  if (!line) return failed(TooLarge{});

  // A socket address has a small fixed space for the path, so a path that does not fit is reported
  // before any socket is opened.
  const auto address = socket_files::socket_address(socket_path);
  if (!address) return failed(Io{system_error(ENAMETOOLONG)});
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed(Io{system_error(errno)});
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    // Saved at once, because building the message below could change errno.
    const int err = errno;
    // ENOENT means there is no socket file, and ECONNREFUSED that nothing listens on it. Both are
    // reported as the app not running; other errors stay connection failures.
    if (err == ENOENT || err == ECONNREFUSED) {
      return failed(NotRunning{SystemError{
          err, fmt::format("Cannot connect to the Tovrel owner socket {}: {}", socket_path.string(), os_error_text(err))}});
    }
    return failed(Io{system_error(err)});
  }
  // The path comes from the environment: a socket that another user serves would receive
  // the session token and any passphrase in the command, so it is never written to.
  const auto peer = socket_files::peer_uid(fd.get());
  if (!peer) return failed(Io{system_error(errno)});
  if (*peer != ::geteuid()) {
    return failed(Io{SystemError{
        EPERM, fmt::format("the owner socket is served by another user (uid {}). Nothing was sent.", *peer)}});
  }
  // Set before the first write, so that a stalled peer cannot block the caller without end.
  if (!set_timeout(fd.get(), SO_RCVTIMEO, kReadTimeoutSeconds) ||
      !set_timeout(fd.get(), SO_SNDTIMEO, kWriteTimeoutSeconds)) {
    return failed(Io{system_error(errno)});
  }
  if (const int err = write_all(fd.get(), *line); err != 0) return failed(Io{system_error(err)});
  // Drops the request before waiting for the answer, so the token and any passphrase do not stay
  // in memory during a wait of up to 240 seconds per read.
  line.reset();

  int read_error = 0;
  auto answer = socket::read_line(fd.get(), kMaxAnswerLine, &read_error);
  if (!answer) {
    // Only a failed read has a system error to show; the other line faults count as an invalid
    // response.
    if (answer.error() == socket::LineFault::Io) return failed(Io{system_error(read_error)});
    return failed(BadResponse{});
  }
  auto response = wire::read_response(answer->line.view());
  if (!response) return failed(BadResponse{});
  return std::move(*response);
}

}  // namespace tovrel::owner::client
