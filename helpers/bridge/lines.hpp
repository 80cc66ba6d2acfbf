// The lines between the bridge and the app (ready, request, cancel and error out; response
// and shutdown in), the check of the app's result before AutoFill gets it, and the two
// answer frames of the socket. Thread-safe (pure functions).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "helpers/bridge/request_check.hpp"
#include "helpers/bridge_shared/bridge.hpp"

namespace tovrel::helpers::bridge {

// A line longer than this is dropped while it still arrives.
inline constexpr std::size_t kMaxAppLineBytes = kMaxResponseBytes + 4096;

struct Provenance {
  std::string check = "code_signature";
  std::string signing_identifier;
  std::string team;
  pid_t pid = 0;
  std::string path;
  Json json() const;
};

enum class CancelReason { peer_closed, timeout, bridge_closing };
std::string_view cancel_text(CancelReason reason);
std::optional<CancelReason> cancel_reason_from(std::string_view text);

// Compact, sorted, "/" unescaped, one line feed; nothing when it cannot be written.
std::optional<std::string> json_line(const Json& object);
std::optional<std::string> ready_line(const std::string& socket_path);
std::optional<std::string> request_line(const std::string& rid, const CheckedRequest& request, const Provenance& peer);
std::optional<std::string> cancel_line(const std::string& rid, CancelReason reason);
std::optional<std::string> error_line(std::string_view code, std::string_view message);

struct AppResponse {
  std::string rid;
  Json result;
};
struct AppShutdown {};
using AppMessage = std::variant<AppResponse, AppShutdown>;

Expected<AppMessage, RequestError> parse_app_line(std::string_view line);
Expected<Json, RequestError> check_result(const Json& result);
bool is_error_code(std::string_view text);

std::optional<Bytes> result_frame(const Json& result);
std::optional<Bytes> error_frame(std::string_view code, std::string_view message);

}  // namespace tovrel::helpers::bridge
