// The relay's records against the JSON library they are written with: reading an agent's
// access view of 1,000 items and a full audit page (500 entries) from their answer text,
// next to nlohmann's own parse of the same text, and writing them as the relay answers,
// next to nlohmann's dump of the parsed document. Goals: reading at most 2 times the parse,
// writing at most 1.5 times the dump.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "bench/floor.hpp"
#include "relay/records_api/audit_access.hpp"

namespace {

namespace api = tovrel_relay::api;
using tovrel::json::Json;

constexpr double kReadGoal = 2.0;
constexpr double kWriteGoal = 1.5;

// Builds the same view on each call, with values derived from n alone. For n = 1 the item has id
// 2, name "service-1 token", variable SERVICE_1_TOKEN and base URL variable
// TOVREL_BASE_SERVICE_1_TOKEN, in production; even n go to staging.
api::AccessView access_view() {
  api::AccessView view{tovrel_relay::ids::AgentId{7}, "deploy-bot", "ann", {}, std::string(api::kAccessNote)};
  for (int n = 0; n < 1000; ++n) {
    const std::string name = "service-" + std::to_string(n);
    api::AccessItem item;
    item.item_id = tovrel_relay::ids::ItemId{static_cast<std::uint64_t>(n + 1)};
    item.item_name = name + " token";
    item.collection = n % 2 ? "production" : "staging";
    item.env_name = "SERVICE_" + std::to_string(n) + "_TOKEN";
    item.hosts = {"api" + std::to_string(n) + ".example.com", "uploads" + std::to_string(n) + ".example.com"};
    item.environment = n % 2 ? "production" : "staging";
    item.base_url_vars = {"TOVREL_BASE_" + item.env_name};
    item.approval = "Every run waits for the owner's host, which asks the owner.";
    item.rule = api::ExecRule{{"curl ", "gh api "}, {"--upload-file"}, std::nullopt, 30, "Read only."};
    view.items.push_back(std::move(item));
  }
  return view;
}

api::AuditPage audit_page() {
  api::AuditPage page;
  for (int n = 0; n < 500; ++n) {
    api::AuditEntry entry;
    entry.id = static_cast<std::uint64_t>(n + 1);
    entry.at = 1700000000 + static_cast<std::uint64_t>(n);
    entry.actor = "member:" + std::to_string(n % 5);
    // A nonzero remainder picks item_added, so n = 0, 3, 6 and so on become policy_changed, about
    // a third of the page.
    entry.action = n % 3 ? "item_added" : "policy_changed";
    // Odd n alone carry a run id, so reading and writing meet the field both set and unset, and
    // run id 0 never occurs.
    if (n % 2) entry.run_id = tovrel_relay::ids::RunId{static_cast<std::uint64_t>(n)};
    // The policy's stored text is parsed first so that it nests in the detail as JSON structure;
    // passed as a string, it would be written as one escaped value.
    entry.detail = Json{{"collection_id", n % 9},
                        {"name", "collection " + std::to_string(n)},
                        {"policy", Json::parse(api::stored_text(api::Policy{}))}};
    page.push_back(std::move(entry));
  }
  return page;
}

template <class T>
void read_against_parse(benchmark::State& state, const T& record) {
  // Made once, before either callable runs, so writing the text counts toward neither side and
  // both read identical bytes.
  const std::string text = api::answer_text(record);
  tovrel::bench::against_floor(
      state, kReadGoal,
      [&] {
        auto read = api::read_answer<T>(text);
        // A failed read ends the benchmark with its message, since the time of a read that stopped
        // early would make a meaningless ratio.
        if (!read) throw std::runtime_error(read.error().message);
        benchmark::DoNotOptimize(read);
      },
      [&] {
        Json parsed = Json::parse(text);
        benchmark::DoNotOptimize(parsed);
      });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void write_against_dump(benchmark::State& state, const T& record) {
  // The floor starts from a document already parsed, so it pays for serialization alone, while
  // answer_text starts from the typed record.
  const Json parsed = Json::parse(api::answer_text(record));
  tovrel::bench::against_floor(
      state, kWriteGoal,
      [&] {
        std::string text = api::answer_text(record);
        benchmark::DoNotOptimize(text);
      },
      [&] {
        std::string text = parsed.dump();
        benchmark::DoNotOptimize(text);
      });
}

// The temporary view is built before the timed work and lives until the call returns, so the
// callables may hold it by reference.
void BM_ReadAccessView(benchmark::State& state) { read_against_parse(state, access_view()); }
void BM_WriteAccessView(benchmark::State& state) { write_against_dump(state, access_view()); }
void BM_ReadAuditPage(benchmark::State& state) { read_against_parse(state, audit_page()); }
void BM_WriteAuditPage(benchmark::State& state) { write_against_dump(state, audit_page()); }

// With manual time, the library reports what is set for each iteration instead of its own clock,
// which would also count the floor's run.
BENCHMARK(BM_ReadAccessView)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteAccessView)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAuditPage)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteAuditPage)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
