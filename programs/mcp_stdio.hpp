// The MCP server's process loop: JSON-RPC messages read line by line from the agent host,
// tool calls run on worker threads (at most 4 at once, at most 3 of them mutating, so the
// last place is kept for look-ups), cancellation by the host, progress notifications while
// a call waits, and every answer written whole on one output line. The handshake, the tool
// list and each tool call's own work are the MCP handler's (agent/mcp.hpp, tool_calls.hpp).
//
// Threads: the reading thread, which also answers every message that is not a tool call in
// the order received, and up to kMaxCalls call threads that stay for the next call. Locks:
// the call table, then the call threads' queue, or the call table, then the output; nobody
// takes the table while holding either.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "agent/adapter_config.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tovrel::agent::mcp {

using Json = tovrel::json::Json;

// Calls running at once, and of those the ones that may change something.
inline constexpr std::size_t kMaxCalls = 4;
inline constexpr std::size_t kMaxMutatingCalls = 3;
// A waiting tracked call tells the host it is alive this often.
inline constexpr std::chrono::seconds kProgressInterval{15};
// At the end of input, running calls get this long to finish before they are stopped.
inline constexpr std::chrono::seconds kShutdownGrace{1};

// Standard output shared by the threads: each message is serialised into a wiped buffer and
// written whole, with its line feed, under one lock, so that messages never interleave.
class OutputChannel {
 public:
  explicit OutputChannel(int fd) : fd_(fd) {}
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  // "io" when the write fails; "other" when the message cannot be serialised.
  [[nodiscard]] Status write_message(const Json& message);

 private:
  std::mutex mutex_;
  int fd_;
};

// Serves MCP on `in` and `out` until the input ends. Gives success at the end of input, or
// the error that ended the loop (an over-long or non-UTF-8 line, a read or write failure),
// whose message is the text to report. Every worker has ended when it returns.
[[nodiscard]] Status run_stdio(const AdapterConfig& config, int in = 0, int out = 1,
                               std::chrono::milliseconds progress_interval = kProgressInterval);

// The entry of the tovrel-mcp program: arguments, hardening, configuration, the loop.
int mcp_main(int argc, char** argv);

}  // namespace tovrel::agent::mcp
