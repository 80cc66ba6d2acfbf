// Talking to the person at the controlling terminal while standard output may be a pipe:
// secrets typed with echo off, read from a file or from standard input, a value typed twice,
// a yes/no question and a message line. The terminal is always "/dev/tty", opened per call
// and closed before returning. Secrets are collected in wiped buffers, at most 64 KiB, and
// come back as SecretText; every failure wipes what was read and leaves the terminal's
// settings as they were. Blocks the calling thread without a time limit; no shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace tovrel::owner::terminal {

inline constexpr std::size_t kMaxSecret = 64 * 1024;
// Two bytes over the limit plus a line ending is still seen as too large, not cut.
inline constexpr std::size_t kSecretReadLimit = kMaxSecret + 2;
inline constexpr const char* kTerminalPath = "/dev/tty";

// Failures are I/O errors (code "io"); their message is what callers print.
using SecretResult = Result<SecretText>;

// One line typed at the terminal with echo off; Enter or end of input alone is empty.
SecretResult read_hidden(std::string_view prompt);
// The value typed twice; "the two values are not the same" when they differ.
SecretResult read_hidden_twice(std::string_view first_prompt, std::string_view second_prompt);
// The file's whole content, one final line feed (and a carriage return before it) removed.
SecretResult read_file_secret(const std::filesystem::path& path);
// The same, from standard input.
SecretResult read_stdin_secret();
// The checked secret: at most 64 KiB of UTF-8. The buffer is wiped on failure.
SecretResult to_secret(SecretBytes bytes);
// Writes the message and a line feed to the terminal, or to standard error without one.
void tell(std::string_view message);
// Asks with " [y/N] "; yes only for "y", "Y", "yes", "Yes" and "YES". No terminal: no.
bool confirm(std::string_view question);

// Writes all of `text` to `fd`; 0, or the errno of the failed write.
int write_text(int fd, std::string_view text);

// Reads from `fd` through an 8 KiB buffer up to and including the first line feed, at most
// `limit` bytes, into a wiped buffer of first capacity `room`; `to_eof` reads past line feeds.
Result<SecretBytes> read_bytes(int fd, std::size_t limit, std::size_t room, bool to_eof);

}  // namespace tovrel::owner::terminal
