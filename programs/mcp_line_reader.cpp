/*
 * Splits a descriptor's bytes into lines within one fixed buffer. `next` first drops the line it
 * returned before, then searches and reads until it meets a line feed, the end, an error or the
 * limit. `line_of` notes how many bytes the line used, which the following call removes.
 */
#include "programs/mcp_line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.hpp"

namespace tovrel::agent::mcp {

McpLineReader::McpLineReader(int fd) : fd_(fd), buffer_(SecretBytes::zeroed(kMaxMcpLine + 1)) {}

void McpLineReader::drop_returned() {
  if (consumed_ == 0) return;
  std::uint8_t* data = buffer_.data();
  std::memmove(data, data + consumed_, filled_ - consumed_);
  // With 10 bytes filled and 6 consumed, 4 move to the front and bytes 4 to 9 are wiped.
  wipe(data + (filled_ - consumed_), consumed_);
  filled_ -= consumed_;
  consumed_ = 0;
}

McpLineReader::Read McpLineReader::line_of(std::size_t length, std::size_t consumed) {
  consumed_ = consumed;
  const std::string_view line(reinterpret_cast<const char*>(buffer_.data()), length);
  if (!text::is_valid_utf8(line)) return Read{Status::NotUtf8, {}, 0};
  return Read{Status::Line, line, 0};
}

McpLineReader::Read McpLineReader::next() {
  drop_returned();
  std::size_t searched = 0;
  for (;;) {
    const std::string_view held(reinterpret_cast<const char*>(buffer_.data()), filled_);
    if (const auto end = held.find('\n', searched); end != std::string_view::npos) {
      // A line feed at index 65536 makes 65,537 bytes, one too many.
      if (end + 1 > kMaxMcpLine) return Read{Status::TooLarge, {}, 0};
      return line_of(end, end + 1);
    }
    // The bytes held so far contain no line feed, so they are not searched again.
    searched = filled_;
    if (filled_ > kMaxMcpLine) return Read{Status::TooLarge, {}, 0};
    const ssize_t n = ::read(fd_, buffer_.data() + filled_, buffer_.size() - filled_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Read{Status::Failed, {}, errno};
    }
    if (n == 0) {
      if (filled_ == 0) return Read{Status::End, {}, 0};
      // A last line without its line feed still counts as a line.
      return line_of(filled_, filled_);
    }
    filled_ += static_cast<std::size_t>(n);
  }
}

}  // namespace tovrel::agent::mcp
