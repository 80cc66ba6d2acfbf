// The agent side of the broker socket: send one wire request, read one answer line.
// Each call opens its own connection; no state is shared, so calls may run on any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/wire.hpp"
#include "common/secret.hpp"

namespace tovrel::agent::client {

// The kinds of I/O failure a call can end with, in the manner of the system's I/O errors.
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  TimedOut,
  InvalidInput,
  InvalidData,
  Other,
};

// A short stable English phrase for the kind, such as "timed out".
std::string_view kind_text(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
};

struct SendOptions {
  std::optional<std::string> host_session;
  // The whole exchange; without it the kind's default limit holds.
  std::optional<std::chrono::milliseconds> time_limit;
};

// No answer line may be longer than this.
inline constexpr std::size_t kMaxResponseBytes = 1024 * 1024;
// Pieces read from the socket at a time.
inline constexpr std::size_t kReadChunk = 8192;

// The limit used when the caller gives none: long for kinds that may wait for the owner.
std::chrono::milliseconds default_time_limit(const wire::Action& action);

// Sends `action` with the token and reads the broker's answer. The version is set by the
// wire's version rule. The request text is wiped on every path.
std::expected<wire::WireResponse, IoError> send_with(const std::filesystem::path& socket, const SecretText& token,
                                                     wire::Action action, const SendOptions& options);

}  // namespace tovrel::agent::client
