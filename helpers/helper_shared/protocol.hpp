// The helper line protocol that tovrel-helper and TovrelNotify speak with the app: the
// request line, its field readers, the fourteen error codes and the answer line. One JSON
// object per line each way; answers are compact with sorted keys and "/" left unescaped.
// Thread-safe (no shared state); a Request belongs to one handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tovrel::helpers {

using Json = nlohmann::json;

inline constexpr int kProtocolVersion = 1;
inline constexpr std::string_view kHelperVersion = "0.1.0";
// Longest request line, in bytes; a longer one is answered, not read whole.
inline constexpr std::size_t kMaxRequestBytes = 131'072;
inline constexpr std::string_view kAppIdentifier = "com.ostrun.tovrel";

enum class ErrorCode {
  invalid_request,
  cancelled,
  fallback,
  not_available,
  not_enrolled,
  locked_out,
  failed,
  keychain_unavailable,
  not_found,
  biometry_changed,
  notifications_unavailable,
  notifications_denied,
  caller_not_allowed,
  internal_error,
};

std::string_view wire_text(ErrorCode code);

struct HelperError {
  ErrorCode code;
  std::string message;
  friend bool operator==(const HelperError&, const HelperError&) = default;
};

template <class T>
using HelperResult = Expected<T, HelperError>;

inline std::unexpected<HelperError> refuse(ErrorCode code, std::string message) {
  return std::unexpected(HelperError{code, std::move(message)});
}

// One parsed request line: its command and the whole object (still holding "cmd").
class Request {
 public:
  // Parses a line as read (its line end removed). Too long, not an object, or no "cmd".
  static HelperResult<Request> parse(std::string_view line);

  const std::string& cmd() const { return cmd_; }
  const Json& fields() const { return fields_; }
  bool has(std::string_view name) const { return fields_.contains(name); }
  const Json* find(std::string_view name) const;

  // The field readers: each refuses with invalid_request and a sentence naming the field.
  HelperResult<std::string> string(std::string_view name) const;
  HelperResult<std::string> text(std::string_view name, std::size_t min, std::size_t max) const;
  HelperResult<std::string> identifier(std::string_view name) const;
  HelperResult<std::string> authentication_title() const;

 private:
  std::string cmd_;
  Json fields_;
};

bool is_identifier(std::string_view text);
// The name in double quotes, as the messages show it.
std::string quoted(std::string_view name);

// The answer line of a result object: "ok": true added unless the handler set "ok"; the
// fixed internal line when the object cannot be encoded. Ends with a line feed.
std::string answer_line(Json result);
std::string error_line(const HelperError& error);
// Writes all bytes to a descriptor, unbuffered; false when a write fails.
bool write_fd_all(int fd, std::string_view bytes);

// A line of spaces and tabs only (or nothing) gets no answer.
bool is_blank_line(std::string_view line);

// Reads one line from a descriptor, at most `max` bytes kept: a longer line is consumed to
// its line feed and reported as too long, so a writer cannot make the reader hold more.
class LineReader {
 public:
  LineReader(int fd, std::size_t max) : fd_(fd), max_(max) {}
  struct Line {
    std::string text;   // without the line end (a carriage return before it dropped)
    bool too_long = false;
  };
  // Nothing at the end of input (a last line without a line feed still counts as a line).
  std::optional<Line> next();
  // A whole line is already buffered, so `next` will not block.
  bool has_line() const { return buffer_.find('\n') != std::string::npos || eof_; }

 private:
  int fd_;
  std::size_t max_;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace tovrel::helpers
