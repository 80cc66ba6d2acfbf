// How "/mcp" reads one body before any tool runs: the JSON-RPC 2.0 request to answer, the
// error answer that refuses the body, or nothing (a notification, or a response that a client
// sent). Answers carry the request's id as the request wrote it, so an integer id of any
// length comes back digit for digit.
//
// Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"

namespace tovrel_relay::server::mcp {

using tovrel::json::OrderedJson;

// A message that asks for an answer.
struct Request {
  tovrel::json::Json message;  // the whole message, an object
  std::string method;
  std::string id;  // the id's JSON text for the answer
};
// The text of an answer that refuses the body.
struct Refused {
  std::string text;
};
struct NoAnswer {};
using Read = std::variant<Request, Refused, NoAnswer>;

Read read_message(std::string_view body);

OrderedJson rpc_result(const OrderedJson& id, OrderedJson result);
OrderedJson rpc_error(const OrderedJson& id, int code, std::string_view message);
// The text of `answer` (an rpc_result or rpc_error) with `id` (JSON text) as its id.
std::string answer_text(const OrderedJson& answer, std::string_view id);

}  // namespace tovrel_relay::server::mcp
