// The records of the relay's HTTP API under "/v1/": request bodies that clients send,
// answers (views) that the relay returns, and the same records as the team command line
// prints them. Each record is a plain structure with a table of its fields
// (common/json_fields.hpp); this header gives the ways they are read and written, the words
// that several groups share and the two records every group may use.
//
// Readers (a fault has code "invalid_json" and the JSON library's words, which a route
// never passes on):
// - `read_body`: a request body's bytes, as the relay reads them;
// - `read_answer`: an answer's text, as the team client reads it;
// - `read_value`: a parsed document (only the run request of the MCP endpoint).
// Writers (none fails):
// - `to_value`: the document of an answer; its objects keep their keys in byte order;
// - `answer_text`: the bytes of that document written compact, straight from the record;
// - `compact`: request bodies, and what the relay hashes or stores, in declaration order
//   without whitespace;
// - `indented`: the team command line's print, in declaration order, two spaces a level.
// A record that holds a code or a token has neither a document nor a print: its writers
// give wiped text (`secret_answer_text`, `secret_compact`).
//
// Each group's source instantiates exactly the ways its records have; another way of a
// record does not link. Records set no size limits; the readers nest 128 deep at most.
// Records hold no lock or handle; every function is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_fields.hpp"
#include "common/secret.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::api {

using tovrel::Result;
using tovrel::SecretText;
using tovrel::json::Json;
using tovrel::json::fields::Emit;
using tovrel::json::fields::field;
using tovrel::json::fields::Need;
using ids::TeamId;

template <class T>
Result<T> read_body(std::string_view bytes);
template <class T>
Result<T> read_answer(std::string_view text);
template <class T>
Result<T> read_value(const Json& value);
template <class T>
Json to_value(const T& record);
template <class T>
std::string answer_text(const T& record);
template <class T>
std::string compact(const T& record);
template <class T>
std::string indented(const T& record);
template <class T>
SecretText secret_answer_text(const T& record);
template <class T>
SecretText secret_compact(const T& record);

template <class T>
Result<T> read_body(std::span<const std::uint8_t> bytes) {
  return read_body<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A body that a route takes as optional: empty or only whitespace reads as {}.
template <class T>
Result<T> read_optional_body(std::string_view bytes) {
  if (bytes.find_first_not_of(" \t\n\r") == std::string_view::npos) return read_body<T>("{}");
  return read_body<T>(bytes);
}

// A member's role in a team.
enum class Role { owner, manager, member };
inline constexpr std::array<std::string_view, 3> kRoleWords = {"owner", "manager", "member"};
constexpr std::span<const std::string_view> enum_words(Role) { return kRoleWords; }

// How a team came to be: by the relay's operator, through POST "/v1/connect", or as the
// vault store of a hosted account.
enum class TeamKind { operator_, connect, account };
inline constexpr std::array<std::string_view, 3> kTeamKindWords = {"operator", "connect", "account"};
constexpr std::span<const std::string_view> enum_words(TeamKind) { return kTeamKindWords; }

// The answer of a call that creates or changes one thing and has nothing else to report.
struct Created {
  std::uint64_t id = 0;

  static constexpr std::string_view kName = "Created";
  static constexpr auto fields() { return std::tuple{field("id", &Created::id)}; }
};

// The body of routes that take no input: {} or [] (any key is refused).
struct EmptyRequest {
  static constexpr std::string_view kName = "EmptyRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() { return std::tuple{}; }
};

}  // namespace tovrel_relay::api
