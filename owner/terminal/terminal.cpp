/*
 * Moves secrets and messages between descriptors and wiped buffers. Each secret, typed, piped or
 * stored, passes through `read_bytes`, loses its line ending and is then checked by `to_secret`,
 * so the size and UTF-8 rules stand in one place. The hidden prompt wraps that path in a change of
 * terminal settings and puts the old ones back before it looks at the result.
 */
#include "owner/terminal/terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "common/text.hpp"
#include "common/unique_fd.hpp"

namespace tovrel::owner::terminal {

namespace {

constexpr std::size_t kChunk = 8 * 1024;
constexpr std::size_t kHiddenRoom = 256;
constexpr std::size_t kFileRoom = 4096;

std::unexpected<Error> io_failure(std::string message) { return fail("io", std::move(message)); }
std::unexpected<Error> system_failure(int err) { return io_failure(os_error_text(err)); }

// O_NOCTTY keeps the open from giving the process a controlling terminal, and O_CLOEXEC keeps the
// descriptor out of programs it may start.
files::UniqueFd open_terminal() { return files::UniqueFd(::open(kTerminalPath, O_RDWR | O_NOCTTY | O_CLOEXEC)); }

// Strips the whole run of trailing CR and LF bytes, so Enter alone leaves an empty value.
void drop_line_endings(SecretBytes& bytes) {
  std::size_t size = bytes.size();
  while (size > 0 && (bytes.data()[size - 1] == '\n' || bytes.data()[size - 1] == '\r')) --size;
  bytes.resize(size);
}

SecretResult whole_source(int fd) {
  auto bytes = read_bytes(fd, kSecretReadLimit, kFileRoom, true);
  if (!bytes) return std::unexpected(bytes.error());
  std::size_t size = bytes->size();
  // A carriage return goes only when a line feed followed it: "word\r\n" gives "word", but
  // "word\r" stays whole and "word\n\n" keeps one line feed.
  if (size > 0 && bytes->data()[size - 1] == '\n') {
    --size;
    if (size > 0 && bytes->data()[size - 1] == '\r') --size;
  }
  bytes->resize(size);
  return to_secret(std::move(*bytes));
}

}  // namespace

int write_text(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the text, so the next round starts after the bytes already
    // taken.
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

Result<SecretBytes> read_bytes(int fd, std::size_t limit, std::size_t room, bool to_eof) {
  SecretBytes out = SecretBytes::with_capacity(room);
  std::array<std::uint8_t, kChunk> chunk{};
  // Runs on each way out, the failed read included, because the chunk holds a plain copy of what
  // was read.
  struct WipeChunk {
    std::array<std::uint8_t, kChunk>& bytes;
    ~WipeChunk() { wipe(bytes.data(), bytes.size()); }
  } wipe_chunk{chunk};
  // Reaching the limit is no error here: 70,000 bytes of input end as 65,538, which `to_secret`
  // then refuses as too large.
  while (out.size() < limit) {
    // Reading one line byte by byte past what we need would eat the next line of a pipe.
    const std::size_t want = to_eof ? std::min(chunk.size(), limit - out.size()) : 1;
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (n == 0) break;
    out.append(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    if (!to_eof && chunk[0] == '\n') break;
  }
  return out;
}

SecretResult to_secret(SecretBytes bytes) {
  // Size comes first, since input cut at the read limit may end inside a character and would
  // otherwise be reported as bad UTF-8.
  if (bytes.size() > kMaxSecret) return io_failure("the value is larger than 64 KiB");
  if (!text::is_valid_utf8(bytes.view())) return io_failure("the value is not UTF-8 text");
  return SecretText(std::move(bytes));
}

SecretResult read_hidden(std::string_view prompt) {
  files::UniqueFd tty = open_terminal();
  if (!tty) return io_failure("there is no terminal for a hidden prompt. Pipe the value on stdin.");
  termios saved{};
  if (::tcgetattr(tty.get(), &saved) != 0) return system_failure(errno);
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH also throws away input not yet read, so keys pressed before echo went off do not
  // become part of the secret.
  if (::tcsetattr(tty.get(), TCSAFLUSH, &quiet) != 0) return system_failure(errno);

  // The lambda keeps its early returns inside this function, so a failed prompt, read or check
  // still reaches the restore below.
  SecretResult value = [&]() -> SecretResult {
    if (const int err = write_text(tty.get(), prompt); err != 0) return system_failure(err);
    auto bytes = read_bytes(tty.get(), kSecretReadLimit, kHiddenRoom, false);
    if (!bytes) return std::unexpected(bytes.error());
    drop_line_endings(*bytes);
    return to_secret(std::move(*bytes));
  }();
  const bool restored = ::tcsetattr(tty.get(), TCSAFLUSH, &saved) == 0;
  // Taken at once, because the write below may change errno. It has a meaning only when the
  // restore failed.
  const int restore_error = errno;
  (void)write_text(tty.get(), "\n");  // the Enter was not echoed; nothing to do if this fails
  if (!value) return value;
  if (!restored) return system_failure(restore_error);  // `value` is wiped as it goes
  return value;
}

SecretResult read_hidden_twice(std::string_view first_prompt, std::string_view second_prompt) {
  auto first = read_hidden(first_prompt);
  if (!first) return first;
  auto second = read_hidden(second_prompt);
  if (!second) return second;
  if (!first->bytes().equals(second->bytes().bytes())) return io_failure("the two values are not the same");
  return first;
}

SecretResult read_file_secret(const std::filesystem::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return system_failure(errno);
  return whole_source(fd.get());
}

SecretResult read_stdin_secret() { return whole_source(STDIN_FILENO); }

void tell(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  files::UniqueFd tty = open_terminal();
  (void)write_text(tty ? tty.get() : STDERR_FILENO, line);  // a message that cannot be shown is dropped
}

bool confirm(std::string_view question) {
  files::UniqueFd tty = open_terminal();
  if (!tty) return false;
  std::string prompt(question);
  prompt += " [y/N] ";
  if (write_text(tty.get(), prompt) != 0) return false;
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(tty.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a failed read means no, even when "y" came before it without a line feed.
    if (n <= 0) return false;
    if (c == '\n') break;
    line.push_back(c);
  }
  const std::string_view answer = text::trim_white_space(line);
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

}  // namespace tovrel::owner::terminal
