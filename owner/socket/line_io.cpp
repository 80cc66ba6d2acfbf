/*
 * Moves one line in and one line out of a connected socket, wiping the local buffers that received
 * bytes from the peer. `set_timeouts` comes first, because the blocking calls in `read_line` and
 * `write_line` run under its limits. `read_line` counts what arrived after the newline, and the
 * caller hands that count to `peer_left` while it waits for an answer.
 */
#include "owner/socket/line_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/socket_files.hpp"

namespace tovrel::owner::socket {

namespace {

constexpr std::size_t kReadChunk = 8 * 1024;

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

std::expected<ReadLine, LineFault> read_line(int fd, std::size_t limit, int* os_error,
                                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  ReadLine out;
  // Only the bytes a read put in the chunk can hold anything, so only they are wiped.
  std::array<std::uint8_t, kReadChunk> chunk;
  // Wipes on every way out of the function. `used` is the largest read so far: after reads of 8000
  // and 100 bytes, the tail of the first is still in the chunk, so 8000 are wiped.
  struct WipeChunk {
    std::array<std::uint8_t, kReadChunk>& bytes;
    std::size_t used = 0;
    ~WipeChunk() { wipe(bytes.data(), used); }
  } wipe_chunk{chunk};
  while (out.line.size() < limit) {
    // The limit includes the newline: with a limit of 10, nine bytes and a newline fit, while ten
    // bytes without one end as `Incomplete`.
    const std::size_t want = std::min(chunk.size(), limit - out.line.size());
    if (deadline && !socket_files::readable_before(fd, *deadline)) {
      if (os_error) *os_error = errno;
      return std::unexpected(LineFault::Io);
    }
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (os_error) *os_error = errno;
      return std::unexpected(LineFault::Io);
    }
    if (n == 0) break;
    wipe_chunk.used = std::max(wipe_chunk.used, static_cast<std::size_t>(n));
    const auto* begin = chunk.data();
    const auto* end = begin + n;
    const auto* newline = std::find(begin, end, std::uint8_t{'\n'});
    if (newline != end) {
      out.line.append(std::span<const std::uint8_t>(begin, newline + 1));
      // For "ab\ncd" the line is "ab\n" and this is 2; the extra bytes themselves are not kept.
      out.buffered = static_cast<std::size_t>(end - newline - 1);
      return out;
    }
    out.line.append(std::span<const std::uint8_t>(begin, end));
  }
  return std::unexpected(LineFault::Incomplete);
}

bool peer_left(int fd, std::size_t buffered) {
  if (buffered > 0) return true;
  if (!set_blocking(fd, false)) return true;
  std::uint8_t byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  // Saved at once, since later calls may change errno.
  const int error = errno;
  wipe(&byte, 1);
  bool gone = true;
  if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) gone = false;
  // The answer is written on this socket next, and `write_line` takes EAGAIN for a failure, so it
  // must block again.
  if (!set_blocking(fd, true)) return true;
  return gone;
}

bool write_line(int fd, const SecretText& text) {
  // The answer is already in wiped memory: it goes out with its newline in one call, with
  // no second copy of it to wipe.
  static constexpr char kNewline = '\n';
  iovec parts[2] = {{const_cast<char*>(text.view().data()), text.size()},
                    {const_cast<char*>(&kNewline), 1}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  while (message.msg_iovlen > 0) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    // Handles partial sends: if 3 of 5 text bytes went out, the first part shrinks to its last 2.
    // An empty text is skipped here because its length is 0.
    while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
      left -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + left;
      message.msg_iov->iov_len -= left;
    }
  }
  return true;
}

bool set_timeouts(int fd, std::chrono::seconds timeout) {
  // A zero time-out would mean waiting without limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count());
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

}  // namespace tovrel::owner::socket
