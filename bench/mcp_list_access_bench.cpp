// tovrel_list_access through tovrel-mcp (a JSON-RPC line in, the tool result out, one
// broker connection per call) against the same list_access request sent straight to the
// broker socket on a new connection. The goal: through the MCP program at most 1.5 times
// the direct round trip.
#include <benchmark/benchmark.h>

#include <memory>

#include "tests/support/agent_broker.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace wire = tovrel::agent::wire;

tovrel::testing::AgentBroker& broker() {
  static tovrel::testing::AgentBroker shared;
  return shared;
}

// The build's app tree beside this benchmark's folder.
fs::path mcp_program() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "Tovrel.app" / "Contents" / "MacOS" / "tovrel-mcp";
}

void BM_ListAccessStraightToTheBroker(benchmark::State& state) {
  auto& b = broker();
  const std::string line =
      std::string(wire::write_request(tovrel::broker::testing::request_of(b.token(), wire::ListAccess{})).view()) + "\n";
  for (auto _ : state) {
    tovrel::broker::testing::LineClient client(b.socket());
    client.send_raw(line);
    benchmark::DoNotOptimize(client.read_line());
  }
}
BENCHMARK(BM_ListAccessStraightToTheBroker)->UseRealTime();

void BM_ListAccessThroughTovrelMcp(benchmark::State& state) {
  auto& b = broker();
  tovrel::testing::ChildProcess mcp(mcp_program(), {},
                                    {{"TOVREL_BROKER_SOCKET", b.socket().string()},
                                     {"TOVREL_AGENT_TOKEN", b.token()},
                                     {"HOME", b.home().string()}});
  std::uint64_t id = 0;
  for (auto _ : state) {
    const std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                                R"(,"method":"tools/call","params":{"name":"tovrel_list_access","arguments":{}}})" "\n";
    mcp.write(request);
    benchmark::DoNotOptimize(mcp.read_line());
  }
  mcp.close_input();
  (void)mcp.wait();
}
BENCHMARK(BM_ListAccessThroughTovrelMcp)->UseRealTime();

}  // namespace
