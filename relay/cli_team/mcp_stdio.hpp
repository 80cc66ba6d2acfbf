// `mcp`: an MCP client that speaks JSON-RPC over a child's stdin and stdout reaches the
// relay's "/mcp" endpoint with the agent token. Each line read is sent as it is (invalid
// UTF-8 replaced) and the relay's JSON-RPC answer written back as one line; the tools and
// methods are all the relay's. What this adds is the transport: line framing with a size
// limit, the token, ids given back exactly as sent, refusals of what is not a JSON-RPC 2.0
// request, cancellation, and JSON-RPC errors for failures between here and the relay.
//
// Threads: the reading thread admits each line and forwards it on a call thread of its own,
// at most kMaxCalls at once, so a ping is answered while a long poll waits; further requests
// wait in order for a place, up to kMaxRequests; answers leave in the order they arrive, each
// a whole line under the output lock. A request that the client
// cancels is answered no more and gives up its place at once; its call thread stays until
// the relay call ends, at most kMaxCallThreads in all. Locks: the call table, then the
// output; nobody takes the table while holding the output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "relay/cli_team/client.hpp"
#include "relay/cli_team/settings.hpp"

namespace tovrel_relay::cli::mcp_stdio {

inline constexpr std::size_t kMaxLineBytes = 1'048'576;
// What goes to the relay for one line: every byte of it may have become the three of U+FFFD.
inline constexpr std::size_t kMaxBodyBytes = 3 * kMaxLineBytes;
// Lines forwarded at once; requests past them wait in order for a place.
inline constexpr std::size_t kMaxCalls = 8;
// Requests forwarded or waiting for a place, far more than an agent host keeps in flight; a
// request past them, or past kMaxQueuedBytes of waiting lines, is refused at once with "busy".
inline constexpr std::size_t kMaxRequests = 256;
inline constexpr std::size_t kMaxQueuedBytes = 64 * kMaxLineBytes;
// Call threads alive at once, cancelled ones still waiting for the relay included.
inline constexpr std::size_t kMaxCallThreads = 2 * kMaxCalls;

// Forwards stdin to the relay until end of input or a failed write; exit status 0. At the end
// of input the requests still waiting are answered first.
std::expected<std::int32_t, CliError> run(const settings::Settings& settings);
// The same over the given descriptors.
std::expected<std::int32_t, CliError> run_on(const settings::Settings& settings, int in, int out);

// What the forwarder reads of one line before it goes out.
struct Message {
  std::optional<std::string> id;       // the text of the "id" member of an object, as sent
  std::optional<std::string> key;      // a request's id in compact JSON, its place in the call table
  std::optional<std::string> cancels;  // the key that a "notifications/cancelled" names
  std::optional<std::string> refusal;  // the error answer of a request that is not sent
};
Message inspect(std::string_view line);

// The answer line for one request line, or none.
std::optional<std::string> handle(const client::Client& relay, std::string_view line, const Message& message,
                                  tovrel::http::CallStop* stop = nullptr);

// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}, compact; `id` is JSON text.
std::string rpc_error(std::string_view id, std::int64_t code, std::string_view message);

}  // namespace tovrel_relay::cli::mcp_stdio
