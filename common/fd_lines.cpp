/*
 * Moves text through a descriptor despite short writes and signals: both writers share one loop
 * and differ only in the system call.
 */
#include "common/fd_lines.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tovrel::files {
namespace {

template <class Write>
bool write_loop(std::string_view text, Write write) {
  while (!text.empty()) {
    const ssize_t n = write(text);
    if (n < 0 && errno == EINTR) continue;
    // A count of zero also counts as failure, since retrying it could loop forever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool write_all(int fd, std::string_view text) {
  return write_loop(text, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

bool send_all(int fd, std::string_view text) {
  return write_loop(text, [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

std::optional<std::string> read_line(int fd, std::size_t most) {
  std::string line;
  char c = 0;
  while (line.size() < most) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // End of stream returns what was gathered, so an immediate end looks the same as an empty
    // line.
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace tovrel::files
