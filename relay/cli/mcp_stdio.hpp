// `mcp`: an MCP client that speaks JSON-RPC over a child's stdin and stdout reaches the
// relay's "/mcp" endpoint with the agent token. Each line read is sent as it is (invalid
// UTF-8 replaced) and the relay's JSON-RPC answer written back as one line; the tools and
// methods are all the relay's. What this adds is the transport: line framing with a size
// limit, the token, and JSON-RPC errors for failures between here and the relay.
// One thread, one line at a time, so answers keep the order of the requests.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "relay/cli/client.hpp"
#include "relay/cli/settings.hpp"

namespace tovrel_relay::cli::mcp_stdio {

inline constexpr std::size_t kMaxLineBytes = 1'048'576;

// Forwards stdin to the relay until end of input or a failed write; exit status 0.
std::expected<std::int32_t, CliError> run(const settings::Settings& settings);
// The same over the given descriptors.
std::expected<std::int32_t, CliError> run_on(const settings::Settings& settings, int in, int out);

// The answer line for one request line, or none.
std::optional<std::string> handle(const client::Client& relay, std::string_view line);

// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}, compact.
std::string rpc_error(const tovrel::json::Json& id, std::int64_t code, std::string_view message);

}  // namespace tovrel_relay::cli::mcp_stdio
