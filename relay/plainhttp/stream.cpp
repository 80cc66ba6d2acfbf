/*
 * Moves bytes between the relay's HTTP code and a socket, a file or memory. Each source supplies a
 * single `read`, and the helpers on `Reader` loop over it until the span is full or a read returns
 * 0, which means the end. The buffers wrap another reader or writer that they own, so small
 * requests cost few calls on the stream below. Output sits in memory until the buffer would
 * overflow or `flush` is called, so a sender must flush after its last write.
 */
#include "relay/plainhttp/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace tovrel_relay::plainhttp {

namespace {
constexpr std::size_t kReadPiece = 8192;
}  // namespace

IoResult<void> Reader::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto n = read(out);
    if (!n) {
      // An interrupted read delivered nothing, so the same remaining span is tried again.
      if (n.error().kind == IoKind::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(IoError{IoKind::unexpected_eof, false, false, "failed to fill whole buffer"});
    out = out.subspan(*n);
  }
  return {};
}

IoResult<void> Reader::read_to_end(std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, kReadPiece> piece{};
  for (;;) {
    auto n = read(piece);
    if (!n) {
      if (n.error().kind == IoKind::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return {};
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

IoResult<void> Reader::read_to_string(std::string& out) {
  std::vector<std::uint8_t> bytes;
  auto result = read_to_end(bytes);
  // Appended before the result is returned, so a failed read still hands over the bytes that came
  // before the failure.
  out.append(bytes.begin(), bytes.end());
  return result;
}

IoResult<std::size_t> MemoryReader::read(std::span<std::uint8_t> out) {
  // `position_` never passes the size, so the subtraction cannot wrap; at the end it gives 0,
  // which readers take as the end.
  auto n = std::min(out.size(), bytes_.size() - position_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, out.begin());
  position_ += n;
  return n;
}

IoResult<std::size_t> FileReader::read(std::span<std::uint8_t> out) {
  for (;;) {
    auto n = ::read(fd_.get(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(tovrel::io::io_error_from_errno(errno));
  }
}

ReadHalf::~ReadHalf() { ::shutdown(socket_.fd(), SHUT_RD); }

IoResult<std::size_t> ReadHalf::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (auto ready = deadline_->before_read(); !ready) return std::unexpected(ready.error());
  for (;;) {
    auto n = ::recv(socket_.fd(), out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A socket's receive timeout surfaces as EAGAIN, so it becomes would-block instead of a
    // general errno error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(IoError{IoKind::would_block, false, false, "the read waited its whole allowance"});
    }
    return std::unexpected(tovrel::io::io_error_from_errno(errno));
  }
}

WriteHalf::~WriteHalf() { ::shutdown(socket_.fd(), SHUT_WR); }

IoResult<std::size_t> BufferedInput::read(std::span<std::uint8_t> out) {
  // Without this, an empty request on a drained buffer would go on to `fill` and might wait for
  // the peer.
  if (out.empty()) return 0;
  if (start_ == end_) {
    // A read as large as the buffer goes straight to the stream.
    if (out.size() >= buffer_.size()) return inner_->read(out);
    auto filled = fill();
    if (!filled) return std::unexpected(filled.error());
    if (*filled == 0) return 0;
  }
  auto n = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), buffer_.data() + start_, n);
  start_ += n;
  return n;
}

IoResult<std::size_t> BufferedInput::fill() {
  // Any unread bytes are dropped here, so call this only on a drained buffer. Resetting first also
  // leaves it empty if the read fails.
  start_ = end_ = 0;
  auto n = inner_->read(buffer_);
  if (!n) return std::unexpected(n.error());
  end_ = *n;
  return *n;
}

IoResult<void> BufferedOutput::write_all(std::span<const std::uint8_t> data) {
  // With 1000 bytes held, 24 more still fit, while 25 force a flush first. Flushing before a large
  // block goes straight through keeps the bytes in order.
  if (buffer_.size() + data.size() > kOutputBuffer) {
    if (auto flushed = flush(); !flushed) return flushed;
    if (data.size() >= kOutputBuffer) return inner_->write_all(data);
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return {};
}

IoResult<void> BufferedOutput::flush() {
  if (!buffer_.empty()) {
    auto written = inner_->write_all(buffer_);
    // Cleared even after a failed write, so a later flush does not send the same bytes twice.
    buffer_.clear();
    if (!written) return written;
  }
  return inner_->flush();
}

}  // namespace tovrel_relay::plainhttp
