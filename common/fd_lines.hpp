// Whole writes and single lines on a plain file descriptor (a terminal, a pipe, a local
// socket, a file), retried across signals. Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::files {

// Writes all of `text`; false when the descriptor takes no more.
bool write_all(int fd, std::string_view text);
// The same on a socket, without SIGPIPE when the peer has gone.
bool send_all(int fd, std::string_view text);

// One line of at most `most` bytes without its newline: to the first newline, the limit or
// the end of the stream. Reads byte by byte, so nothing after the newline is consumed;
// nothing on a read error or time-out.
std::optional<std::string> read_line(int fd, std::size_t most);

}  // namespace tovrel::files
