/*
 * Readers that cut one HTTP/1 body out of a byte stream shared with whatever follows it.
 * `EqualReader` handles a body of known length and `ChunkedReader` a chunked one; both ask the
 * source for no more than the body holds, and report a source that ends early as an error, so a
 * zero-byte read into a non-empty buffer means a complete body. `FusedReader` and `UntilEnd` wrap
 * another reader to make that end permanent or to signal it through a flag.
 */
#include "relay/plainhttp/body.hpp"

#include <algorithm>
#include <array>

namespace tovrel_relay::plainhttp {

namespace {

std::unexpected<IoError> framing_error() {
  return std::unexpected(IoError{IoKind::invalid_data, false, false, "invalid chunk framing"});
}

std::unexpected<IoError> short_read() {
  return std::unexpected(IoError{IoKind::unexpected_eof, false, false, "failed to fill whole buffer"});
}

// One byte of the source; a source end is an unexpected end of stream.
IoResult<std::uint8_t> read_byte(Reader& source) {
  std::uint8_t byte = 0;
  for (;;) {
    auto n = source.read({&byte, 1});
    if (!n && n.error().kind == IoKind::interrupted) continue;
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return short_read();
    return byte;
  }
}

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_extension_byte(std::uint8_t c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

}  // namespace

// Reads and discards what the caller left unread, so that the source stands at the first byte
// after the body. It gives up quietly on an error or an early end, as a destructor has nobody to
// report to.
EqualReader::~EqualReader() {
  std::array<std::uint8_t, kDrainPiece> piece{};
  while (left_ > 0) {
    auto n = source_->read({piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left_, piece.size()))});
    if (!n || *n == 0) return;
    left_ -= *n;
  }
}

IoResult<std::size_t> EqualReader::read(std::span<std::uint8_t> out) {
  if (out.empty() || left_ == 0) return 0;
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size()));
  auto n = source_->read(out.first(want));
  if (!n) return n;
  if (*n == 0) return std::unexpected(IoError{IoKind::unexpected_eof, false, false, "incomplete body"});
  left_ -= *n;
  return *n;
}

IoResult<void> ChunkedReader::expect_line_end() {
  auto cr = read_byte(*source_);
  if (!cr) return std::unexpected(cr.error());
  auto lf = read_byte(*source_);
  if (!lf) return std::unexpected(lf.error());
  if (*cr != '\r' || *lf != '\n') return framing_error();
  return {};
}

// Reads one size line up to its CR LF and sets `chunk_left_` only once the line is complete.
// "1A;x" gives 1, then 1 * 16 + 10 = 26, and the extension is checked but ignored.
IoResult<void> ChunkedReader::read_size_line() {
  std::uint64_t size = 0;
  std::size_t length = 0;
  bool in_extension = false;
  for (;;) {
    auto byte = read_byte(*source_);
    if (!byte) return std::unexpected(byte.error());
    auto c = *byte;
    if (c == '\r') {
      if (length == 0) return framing_error();
      auto lf = read_byte(*source_);
      if (!lf) return std::unexpected(lf.error());
      if (*lf != '\n') return framing_error();
      chunk_left_ = size;
      return {};
    }
    // Counts extension bytes too, which bounds a line that never ends.
    if (++length >= kChunkLineLimit) return framing_error();
    if (in_extension) {
      if (!is_extension_byte(c)) return framing_error();
      continue;
    }
    // A semicolon in first place fails this test and is then refused as a non-digit, so a size
    // needs at least one digit.
    if (c == ';' && length > 1) {
      in_extension = true;
      continue;
    }
    auto digit = hex_value(c);
    // Tested before the shift: a size above `UINT64_MAX >> 4` would lose its top bits and wrap to
    // a smaller chunk.
    if (digit < 0 || size > (UINT64_MAX >> 4)) return framing_error();
    size = (size << 4) | static_cast<std::uint64_t>(digit);
  }
}

IoResult<std::size_t> ChunkedReader::read(std::span<std::uint8_t> out) {
  if (out.empty() || finished_) return 0;
  if (!in_chunk_) {
    if (auto line = read_size_line(); !line) return std::unexpected(line.error());
    if (chunk_left_ == 0) {
      // Trailer fields are not accepted: the last chunk is followed by the final CR LF.
      if (auto end = expect_line_end(); !end) return std::unexpected(end.error());
      finished_ = true;
      return 0;
    }
    in_chunk_ = true;
  }
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, out.size()));
  auto n = source_->read(out.first(want));
  if (!n) return n;
  if (*n == 0) return std::unexpected(IoError{IoKind::unexpected_eof, false, false, "incomplete chunk"});
  chunk_left_ -= *n;
  // The CR LF after the data is consumed together with the chunk's last byte, so the next call
  // starts directly at a size line.
  if (chunk_left_ == 0) {
    if (auto end = expect_line_end(); !end) return std::unexpected(end.error());
    in_chunk_ = false;
  }
  return *n;
}

IoResult<std::size_t> FusedReader::read(std::span<std::uint8_t> out) {
  if (!inner_) return 0;
  auto n = inner_->read(out);
  // An error keeps the inner reader; only its end releases it, after which each call returns 0.
  if (n && *n == 0) inner_.reset();
  return n;
}

IoResult<std::size_t> UntilEnd::read(std::span<std::uint8_t> out) {
  auto n = inner_->read(out);
  // A zero-byte read into an empty buffer says nothing about the end, so it does not set the flag.
  if (n && *n == 0 && !out.empty()) finished_->store(true);
  return n;
}

}  // namespace tovrel_relay::plainhttp
