/*
 * Splits a socket's byte stream into lines within one buffer. The first filled_ bytes are held,
 * and the first consumed_ of them belong to the line handed out last. next() drops that line, then
 * receives only while the held bytes contain no line feed.
 */
#include "agent/request_lines.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "agent/wire.hpp"
#include "common/socket_files.hpp"

namespace tovrel::agent::wire {

RequestLineReader::RequestLineReader(int fd) : fd_(fd), buffer_(SecretBytes::zeroed(kMaxRequestLine)) {}

// Leaves the counters alone, so next() still drops the wiped line.
void RequestLineReader::wipe_line() { wipe(buffer_.data(), consumed_); }

RequestLineReader::Read RequestLineReader::next(std::chrono::steady_clock::time_point deadline) {
  // Drop the previous line: move what followed it to the front and wipe the rest.
  std::uint8_t* data = buffer_.data();
  if (consumed_ > 0) {
    // With 30 bytes held and 12 consumed, 18 move to the front; memmove allows the overlap.
    std::memmove(data, data + consumed_, filled_ - consumed_);
    filled_ -= consumed_;
    wipe(data + filled_, kMaxRequestLine - filled_);
    consumed_ = 0;
  }
  std::size_t searched = 0;
  for (;;) {
    if (const void* lf = std::memchr(data + searched, '\n', filled_ - searched)) {
      const auto end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - data);
      consumed_ = end + 1;
      return {Status::Line, std::string_view(reinterpret_cast<const char*>(data), end), 0};
    }
    // Bytes already searched are not scanned again after the next receive.
    searched = filled_;
    // Must come before recv, which would be asked for zero bytes and return 0, like a peer that
    // has ended.
    if (filled_ == kMaxRequestLine) return {Status::TooLongOrIncomplete, {}, 0};
    if (deadline != std::chrono::steady_clock::time_point::max() && !socket_files::readable_before(fd_, deadline)) {
      return {Status::Failed, {}, errno};
    }
    const ssize_t n = ::recv(fd_, data + filled_, kMaxRequestLine - filled_, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Status::Failed, {}, errno};
    }
    if (n == 0) return {filled_ == 0 ? Status::CleanEnd : Status::TooLongOrIncomplete, {}, 0};
    filled_ += static_cast<std::size_t>(n);
  }
}

}  // namespace tovrel::agent::wire
