// The access listing of an agent that sees a vault of 1,000 credentials: the whole round
// trip over the broker socket, alone and with several agents polling at once, next to the
// vault's agent catalogue alone, which is most of its work. With several pollers the
// listings share the vault, so the inverse of "listings_per_s" (summed over the pollers) is
// the figure to set against the catalogue.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>
#include <stdexcept>

#include "broker/actions/list_access.hpp"
#include "broker/testing/server_fixture.hpp"
#include "vault/access/access.hpp"

namespace {

namespace broker = tovrel::broker;
namespace wire = tovrel::agent::wire;
using namespace tovrel::vault;

constexpr int kPollers = 4;

struct Listed {
  broker::testing::BrokerVault vault;
  std::unique_ptr<broker::server::BrokerHandle> handle = broker::testing::start_broker(vault);
  std::string line;
  std::vector<std::string> poller_lines;  // one agent each

  Listed() {
    std::lock_guard lock(vault.slot()->mutex);
    Vault& v = *vault.slot()->vault;
    for (int n = 0; n < 1000; ++n) {
      ItemDraft d;
      d.title = "Service " + std::to_string(n);
      d.kind = CredentialKind::ApiKey;
      d.fields.push_back(Field{"host", SecretValue("api" + std::to_string(n) + ".example.com"), false});
      d.fields.push_back(Field{"token", SecretValue("tok-" + std::to_string(n) + "-abcdefghijkl"), true});
      if (!v.add(std::move(d))) throw std::runtime_error("add failed");
    }
    if (!v.set_agent_sees_all(static_cast<std::int64_t>(vault.agent_id()), true)) {
      throw std::runtime_error("see-all failed");
    }
    line = std::string(wire::write_request(broker::testing::request_of(vault.token(), wire::ListAccess{})).view()) +
           "\n";
    for (int n = 0; n < kPollers; ++n) {
      auto agent = v.register_agent("poller " + std::to_string(n));
      if (!agent || !v.set_agent_sees_all(static_cast<std::int64_t>(agent->agent.id), true)) {
        throw std::runtime_error("poller agent failed");
      }
      const std::string token(agent->token.view());
      poller_lines.push_back(
          std::string(wire::write_request(broker::testing::request_of(token, wire::ListAccess{})).view()) + "\n");
    }
  }
};

Listed& listed() {
  static auto shared = std::make_unique<Listed>();
  return *shared;
}

void BM_ListAccessRoundTrip(benchmark::State& state) {
  Listed& l = listed();
  const std::string& line = state.threads() == 1 ? l.line : l.poller_lines[static_cast<std::size_t>(state.thread_index())];
  for (auto _ : state) {
    broker::testing::LineClient client(l.handle->socket_path());
    client.send_raw(line);
    auto answer = client.read_line();
    if (!answer || answer->find("\"ok\":true") == std::string::npos) state.SkipWithError("list_access failed");
    benchmark::DoNotOptimize(answer);
  }
  state.counters["listings_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListAccessRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(kPollers);

// The handler and the answer line without the socket: what the round trip adds to the
// catalogue apart from moving the line.
void BM_ListAccessHandlerAndLine(benchmark::State& state) {
  Listed& l = listed();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = broker::decide::list_access(l.vault.slot(), l.vault.token());
    if (!answer.ok) state.SkipWithError("list_access failed");
    if (state.range(0) == 1) {
      const std::string line = wire::write_response(answer);
      bytes = line.size();
      benchmark::DoNotOptimize(line);
    }
    benchmark::DoNotOptimize(answer);
  }
  if (bytes != 0) state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListAccessHandlerAndLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The catalogue's text alone, from a copy of entries read once.
void BM_CatalogueText(benchmark::State& state) {
  Listed& l = listed();
  std::vector<tovrel::vault::access::CatalogEntry> entries;
  {
    std::lock_guard lock(l.vault.slot()->mutex);
    entries = *l.vault.slot()->vault->catalog_for_agent(static_cast<std::int64_t>(l.vault.agent_id()));
  }
  for (auto _ : state) {
    tovrel::json::TextWriter out;
    broker::decide::write_catalog(out, entries);
    benchmark::DoNotOptimize(out.take());
  }
}
BENCHMARK(BM_CatalogueText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatalogueAlone(benchmark::State& state) {
  Listed& l = listed();
  for (auto _ : state) {
    std::lock_guard lock(l.vault.slot()->mutex);
    auto catalogue = l.vault.slot()->vault->catalog_for_agent(static_cast<std::int64_t>(l.vault.agent_id()));
    if (!catalogue || catalogue->size() != 1000) state.SkipWithError("catalogue failed");
    benchmark::DoNotOptimize(catalogue);
  }
}
BENCHMARK(BM_CatalogueAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
