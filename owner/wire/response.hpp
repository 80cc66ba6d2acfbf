// Owner-wire answers: every request gets one `Response` of "ok", "code", "message" and
// "data", always in this order, where "data" is an object tagged by "type" with one of 19
// shapes. Written as one compact line for the socket or indented by two spaces for the
// command line's JSON output; read back from either form, skipping unknown members and
// refusing a repeated one. The secret members (a one-time code, an issued token) are held
// in wiped buffers and every written copy is wiped after use.
// Plain values; thread-safe as any value.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/wire.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"
#include "owner/wire/request.hpp"
#include "owner/wire/rows.hpp"

namespace tovrel::owner::wire {

struct NoData {
  friend bool operator==(const NoData&, const NoData&) = default;
};
struct CodeData {
  std::optional<SecretText> code;  // left out when the code was copied instead
  std::uint64_t seconds_left = 0;
  bool copied = false;
};
struct SessionData {
  agent::wire::AgentSecret token;
  std::uint64_t idle_minutes = 0;
};
struct ItemsData {
  std::vector<ItemRow> items;
};
struct EventsData {
  std::vector<EventRow> events;
};
struct AgentsData {
  std::vector<AgentRow> agents;
};
struct TokenData {
  AgentRow agent;
  agent::wire::AgentSecret token;
};
struct RemoteTokenData {
  AgentRow agent;
  agent::wire::AgentSecret token;
  std::string mcp_url;
};
struct LifetimeData {
  std::uint32_t days = 0;
};
struct RequestsData {
  std::vector<RequestRow> requests;
};
struct RunsData {
  std::vector<RunRow> runs;
};
struct PatternsData {
  std::vector<PatternRow> patterns;
};
struct ActivityData {
  std::vector<ActivityRow> entries;
};
struct ExportData {
  std::string jsonl;
};
struct BindingsData {
  std::vector<BindingRow> results;
};
struct AddedData {
  std::vector<AddedRow> items;
};

// The 19 shapes in declared order; the variant's index is the tag's position.
using Data = std::variant<NoData, StatusView, CodeData, SessionData, ItemsData, ItemView, EventsData, AgentsData,
                          AgentView, TokenData, RemoteTokenData, LifetimeData, RequestsData, RunsData, PatternsData,
                          ActivityData, ExportData, BindingsData, AddedData>;

inline constexpr std::array<std::string_view, 19> kDataTypes{
    "none",     "status",   "code",     "session", "items",  "item",     "events",   "agents",   "agent", "token",
    "remote_token", "lifetime", "requests", "runs", "patterns", "activity", "export", "bindings", "added"};
static_assert(kDataTypes.size() == std::variant_size_v<Data>);

// The tag of a payload.
std::string_view data_type(const Data& data);

struct Response {
  bool ok = false;
  std::string code;
  std::string message;
  Data data;

  // ok true, code "ok".
  static Response success(std::string message, Data data = NoData{});
  // ok false with "none" data; no failure carries a payload.
  static Response error(std::string code, std::string message);
};

// One compact line, without the line end.
SecretText write_compact(const Response& response);
// Two spaces per nesting level.
SecretText write_indented(const Response& response);
[[nodiscard]] std::expected<Response, ReadError> read_response(std::string_view text);

}  // namespace tovrel::owner::wire
