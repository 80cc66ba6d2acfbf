// The byte-level steps of a one-line socket exchange, shared by every line wire: read one
// request line within a limit into wiped memory, tell whether a waiting peer has gone, and
// write one answer line from wiped memory. Thread-safe (each call works on its own socket).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>

#include "common/secret.hpp"

namespace tovrel::owner::socket {

enum class LineFault {
  Io,          // a read error or timeout: the connection ends without an answer
  Incomplete,  // nothing read, no newline within the limit, or the peer closed early
};

struct ReadLine {
  SecretBytes line;         // up to and including the newline
  std::size_t buffered = 0;  // bytes read beyond the line
};

// Reads through an 8 KiB buffer up to the first newline, never more than `limit` bytes, and
// when a deadline is given the whole line must have come by then (ETIMEDOUT), however often
// bytes trickle in within the socket's own read time-out.
// On `Io`, `os_error` (when given) receives the errno of the failed read.
[[nodiscard]] std::expected<ReadLine, LineFault> read_line(
    int fd, std::size_t limit, int* os_error = nullptr,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// The peer counts as gone when it sent more after its line, closed, or the socket failed.
bool peer_left(int fd, std::size_t buffered);
// Writes the text and one newline; false on a write error.
bool write_line(int fd, const SecretText& text);
// Read and write timeouts on a connection.
bool set_timeouts(int fd, std::chrono::seconds timeout);

}  // namespace tovrel::owner::socket
