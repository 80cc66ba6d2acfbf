// One request line of the browser wire becomes a checked `Command` or a `WireError`: the
// command is found, its packet record read strictly (no unlisted field, none twice, no
// value of the wrong type), and every check run in its order. The checks look only at the
// request, never at the vault or the owner. Also the small text rules that other browser
// checks share. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "browser/wire.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tovrel::browser::wire {

using Checked = Expected<Command, WireError>;

// Limits of the checks, in bytes of UTF-8 unless said otherwise.
inline constexpr std::size_t kMaxUrlBytes = 2048;
inline constexpr std::size_t kMaxTitleBytes = 128;
inline constexpr std::size_t kMaxUsernameBytes = 1024;
inline constexpr std::size_t kMaxPasswordBytes = 4096;
inline constexpr std::size_t kMaxCodeLabelBytes = 128;
inline constexpr std::size_t kMaxPageTextBytes = 256;
inline constexpr std::uint32_t kDefaultPasswordLength = 20;

// The packet of "status", "show", "logins", "fill", "save" and "create" (and of any
// "cmd" that names no command). Each of these commands accepts every field.
struct Request {
  bool trusted_gesture = false;
  std::uint32_t owner_window_host = 0;
  std::uint32_t v = 0;
  std::string cmd;
  std::optional<std::string> url;
  std::optional<std::uint64_t> item;
  std::optional<std::string> title;
  std::optional<std::string> username;
  std::optional<SecretText> password;
  std::optional<std::uint32_t> length;
  std::optional<bool> symbols;

  // The whole step for one line.
  static Checked parse(std::string_view line);
  // The packet, or nothing when the object breaks the packet's rules.
  static std::optional<Request> read(const json::Json& object);
  // The checks of this packet; consumes it.
  Checked command() &&;
};

struct UpdatePacket {
  bool trusted_gesture = false;
  std::uint32_t owner_window_host = 0;
  std::uint32_t v = 0;
  std::string cmd;
  std::string url;
  std::uint64_t item = 0;
  std::string username;  // may be empty
  SecretText password;

  static std::optional<UpdatePacket> read(const json::Json& object);
  Checked command() &&;
};

struct SuggestionsPacket {
  std::uint32_t v = 0;
  std::string cmd;
  std::string url;
  std::string username;

  static std::optional<SuggestionsPacket> read(const json::Json& object);
  Checked command() &&;
};

struct FillCodePacket {
  std::optional<std::string> bypass_nonce;
  std::optional<std::string> host_connection;
  bool trusted_gesture = false;
  std::uint32_t owner_window_host = 0;
  std::uint32_t v = 0;
  std::string cmd;
  std::string url;
  std::uint64_t item = 0;
  std::optional<std::string> field;

  static std::optional<FillCodePacket> read(const json::Json& object);
  Checked command() &&;
};

// A page address of 1 to 2048 bytes that the page parser accepts.
Expected<void, WireError> check_page_url(std::string_view url);
// The trimmed title (1 to 128 bytes) and user name (1 to 1024 bytes) of a new login,
// neither with a character that hides text.
Expected<std::pair<std::string, std::string>, WireError> new_login(std::optional<std::string_view> title,
                                                                        std::optional<std::string_view> username);
// A text from the page: at most 256 bytes, no character that hides text.
Expected<void, WireError> page_text(std::string_view text);

}  // namespace tovrel::browser::wire
