// Owner-wire answers: every request gets one `Response` of "ok", "code", "message" and
// "data", always in this order, where "data" is an object tagged by "type". Written as one
// compact line for the socket or indented by two spaces for the command line's JSON output;
// read back from either form, skipping unknown members and refusing a repeated one.
// Secret members (a one-time code, a token) are held in wiped buffers.
// Plain values; thread-safe as any value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "owner/wire/request.hpp"

namespace tovrel::owner::wire {

struct NoData {};
struct CodeData {
  std::optional<SecretText> code;  // left out when the code was copied instead
  std::uint64_t seconds_left = 0;
  bool copied = false;
};
struct SessionData {
  SecretText token;
  std::uint64_t idle_minutes = 0;
};
struct LifetimeData {
  std::uint32_t days = 0;
};
struct ExportData {
  std::string jsonl;
};

using Data = std::variant<NoData, CodeData, SessionData, LifetimeData, ExportData>;

// The tag of a payload.
std::string_view data_type(const Data& data);

struct Response {
  bool ok = false;
  std::string code;
  std::string message;
  Data data;

  static Response success(std::string message, Data data = NoData{});
  static Response error(std::string code, std::string message);
};

// One compact line, without the line end.
SecretText write_compact(const Response& response);
// Two spaces per nesting level.
SecretText write_indented(const Response& response);
[[nodiscard]] std::expected<Response, ReadError> read_response(std::string_view text);

}  // namespace tovrel::owner::wire
