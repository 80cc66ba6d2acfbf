// The round trip of one no-op request over the broker socket (operation_status of an
// operation that does not exist: the line is read, parsed, the token authenticated
// against the vault and the answer written), alone and with 16 clients at once. Reports
// the median and the 99th percentile of the single round trips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "broker/testing/server_fixture.hpp"

namespace {

namespace broker = tovrel::broker;
namespace wire = tovrel::agent::wire;

struct Running {
  broker::testing::BrokerVault vault;
  std::unique_ptr<broker::server::BrokerHandle> handle = broker::testing::start_broker(vault);
  std::string line;
  Running() {
    line = std::string(wire::write_request(broker::testing::request_of(
                                               vault.token(),
                                               wire::OperationStatus{"00112233445566778899aabbccddeeff"}))
                           .view()) +
           "\n";
  }
};

Running& running() {
  static Running shared;
  return shared;
}

double at_fraction(std::vector<double>& sorted, double fraction) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(static_cast<double>(sorted.size()) * fraction))];
}

void BM_OperationStatusRoundTrip(benchmark::State& state) {
  Running& broker_run = running();
  std::vector<double> mine;
  // A connection serves 64 requests; a new one is opened as the old one closes.
  std::unique_ptr<broker::testing::LineClient> client;
  std::size_t used = 0;
  for (auto _ : state) {
    if (!client || used == tovrel::broker::server::kRequestsPerConnection) {
      state.PauseTiming();
      client = std::make_unique<broker::testing::LineClient>(broker_run.handle->socket_path());
      used = 0;
      state.ResumeTiming();
    }
    const auto start = std::chrono::steady_clock::now();
    client->send_raw(broker_run.line);
    benchmark::DoNotOptimize(client->read_line());
    mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    ++used;
  }
  if (mine.empty()) return;
  std::sort(mine.begin(), mine.end());
  // Each client's own median and 99th percentile, averaged over the clients.
  state.counters["median_us"] = benchmark::Counter(at_fraction(mine, 0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at_fraction(mine, 0.99), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_OperationStatusRoundTrip)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
