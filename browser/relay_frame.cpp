/*
 * Moves length-prefixed messages over file descriptors and turns responses into text for them.
 * Reading and writing both go through loops that carry on after partial transfers and interrupted
 * calls, since a pipe may pass on fewer bytes than asked for. After a failure in the middle of a
 * frame the stream is no longer at a frame boundary.
 */
#include "browser/relay_frame.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

namespace tovrel::browser::relay {
namespace {

constexpr std::string_view kHostFailed =
    R"({"ok":false,"code":"stopped","message":"The host failed.","data":{"type":"none"}})";

// Reads until `out` is full or the input ends; the count read, or -1 with errno set.
ssize_t read_full(int fd, std::uint8_t* out, std::size_t size) {
  // A count below `size` means that the input ended early; callers compare the two to tell a clean
  // end from a cut frame.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

Status write_full(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("io", fmt::format("Writing a frame failed: {}.", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::unexpected<Error> read_failed() { return fail("io", fmt::format("Reading a frame failed: {}.", std::strerror(errno))); }

}  // namespace

Result<std::variant<SecretBytes, EndOfInput>> read_frame(int fd) {
  std::uint8_t prefix[4];
  const ssize_t got = read_full(fd, prefix, sizeof prefix);
  if (got < 0) return read_failed();
  // Only an end before any prefix byte is clean; one to three bytes are a cut frame.
  if (got == 0) return EndOfInput{};
  if (got < 4) return fail("unexpected_end", "The input ended inside a frame length.");
  std::uint32_t length = 0;
  std::memcpy(&length, prefix, sizeof length);  // native byte order, as browsers write it
  // Checked before the buffer is made, since a 32-bit prefix could otherwise ask for almost 4 GiB.
  if (length > kMaxFrameBytes) return fail("invalid_data", "the message is too long");
  SecretBytes frame = SecretBytes::zeroed(length);
  const ssize_t body = read_full(fd, frame.data(), length);
  if (body < 0) return read_failed();
  if (static_cast<std::size_t>(body) < length) return fail("unexpected_end", "The input ended inside a frame.");
  return frame;
}

Status write_frame(int fd, std::string_view text) {
  // Keeps the cast below from cutting the length: a text of 2^32 + 2 bytes would be announced as
  // 2.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail("invalid_data", "the message is too long");
  const auto length = static_cast<std::uint32_t>(text.size());
  if (auto wrote = write_full(fd, &length, sizeof length); !wrote) return wrote;
  return write_full(fd, text.data(), text.size());
}

SecretText encode(const wire::Response& response) {
  try {
    return response.write();
  } catch (const std::bad_alloc&) {
    return SecretText(kHostFailed);
  }
}

}  // namespace tovrel::browser::relay
