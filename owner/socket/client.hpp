// The owner socket's client: carries one owner-wire command from the command line to the
// running app and brings back its one answer. Each call opens its own connection, writes one
// request line, reads one answer line and closes; nothing is kept between calls. Before it
// writes anything (a session token, a passphrase) it makes sure the process listening on
// the socket runs as the same user. Lines are held in wiped buffers on every path.
// Thread-safe: calls share no state and each blocks only its own thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "owner/wire/request.hpp"
#include "owner/wire/response.hpp"

namespace tovrel::owner::client {

// The longest request JSON that is sent (its line feed makes the 2 MiB line the app reads).
inline constexpr std::size_t kMaxRequestJson = 2 * 1024 * 1024 - 1;
// Bytes of the connection looked at for the answer line, its line feed included.
inline constexpr std::size_t kMaxAnswerLine = 32 * 1024 * 1024;
// Longer than the app's 230-second answer deadline, so the app's own "timeout" arrives.
inline constexpr int kReadTimeoutSeconds = 240;
inline constexpr int kWriteTimeoutSeconds = 30;

// A system error as the client reports it: its number and the text shown to the owner.
struct SystemError {
  int number = 0;
  std::string text;
};

struct NotRunning {
  SystemError error;  // its text names the socket path
};
struct TooLarge {};
struct Io {
  SystemError error;
};
struct BadResponse {};

// One failed exchange. An answer with `ok` false is not one of these: it is a Response.
struct SendError {
  std::variant<NotRunning, TooLarge, Io, BadResponse> kind;

  bool not_running() const { return std::holds_alternative<NotRunning>(kind); }
  // The sentence shown to the owner.
  std::string message() const;
};

// TOVREL_OWNER_SOCKET when set and not empty (used as given), else "owner.sock" in the data
// directory. Looks at nothing on disk.
std::filesystem::path default_socket_path();

// Sends `command` with an optional session token and returns the app's answer. The command
// is consumed and its secrets wiped before the socket is opened. Blocks for at most 30 s per
// write and 240 s per read.
[[nodiscard]] Expected<wire::Response, SendError> send(const std::filesystem::path& socket_path,
                                                       std::optional<std::string_view> session,
                                                       wire::Command command);

}  // namespace tovrel::owner::client
