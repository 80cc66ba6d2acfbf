// The agent side of the broker socket: send one wire request, read one answer line.
// Each call opens its own connection and closes it before it returns; no state is shared,
// so calls may run on any thread. The only thing another thread may touch is the caller's
// own cancellation state, which `send_observed` reads through its callback.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/wire.hpp"
#include "common/secret.hpp"

namespace tovrel::agent::client {

// The kinds of I/O failure a call can end with, in the manner of the system's I/O errors.
// The tool layer chooses its advice to the agent by the kind.
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  TimedOut,
  Interrupted,
  InvalidInput,
  InvalidData,
  Other,
};

// The kind of a system error number.
IoKind kind_of_errno(int error);

// A short stable English phrase for the kind, such as "timed out".
std::string_view kind_text(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
};

struct SendOptions {
  std::optional<std::string> host_session;
  // The wait for the answer; without it the kind's default holds. Zero is refused.
  std::optional<std::chrono::milliseconds> timeout;
};

// No answer may bring more bytes than this, its line feed included.
inline constexpr std::size_t kMaxResponseBytes = 1024 * 1024;
// Pieces read from the socket at a time.
inline constexpr std::size_t kReadChunk = 8192;
// A single read waits at most this long, so that the wait can be abandoned promptly.
inline constexpr std::chrono::milliseconds kReadSlice{100};

// The broker socket: TOVREL_BROKER_SOCKET when set and not empty, otherwise "broker.sock"
// in the data directory. Looks at no file.
std::filesystem::path default_socket_path();

// The time-out used when the caller gives none: long for kinds that may wait for the owner.
std::chrono::milliseconds default_timeout(const wire::Action& action);

// Sends `action` with the token and reads the broker's answer. The version is set by the
// wire's version rule. The request line, which holds the token, is wiped on every path.
// Once the line is written a failure does not mean that nothing happened; nothing is retried.
std::expected<wire::WireResponse, IoError> send_with(const std::filesystem::path& socket, const SecretText& token,
                                                     wire::Action action, const SendOptions& options);

// Answers true when the request is to be abandoned.
using Observe = std::function<bool()>;

// As `send_with`, and asks `observe` before connecting and before every read (about ten
// times a second while the answer is awaited). Abandoning gives kind interrupted with
// "Request cancelled.".
std::expected<wire::WireResponse, IoError> send_observed(const std::filesystem::path& socket, const SecretText& token,
                                                         wire::Action action, const SendOptions& options,
                                                         const Observe& observe);

}  // namespace tovrel::agent::client
