// Appending decision lines, from one thread and from sixteen at once.
#include <benchmark/benchmark.h>

#include "broker/decision_log/decision_log.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tovrel;

decision_log::Line line() {
  decision_log::Line l;
  l.at = 1'700'000'000;
  l.request = "run";
  l.agent = "claude";
  l.items = {{1, "Stripe key"}, {2, "GitHub token"}};
  l.project = "shop";
  l.route = "Bouncer";
  l.reason = "ModelAllowed";
  l.why = std::string(300, 'w');
  l.flags = {"production"};
  l.hosts = {"api.stripe.com"};
  l.outcome = "allowed";
  return l;
}

void BM_DecisionLogAppend(benchmark::State& state) {
  static testing::TempDir* dir = nullptr;
  if (state.thread_index() == 0) dir = new testing::TempDir();
  const auto l = line();
  for (auto _ : state) {
    if (!decision_log::append_to(dir->path() / "d.log", l)) state.SkipWithError("append failed");
  }
  if (state.thread_index() == 0) {
    state.counters["lines_read_back"] = static_cast<double>(decision_log::read(dir->path() / "d.log").size());
    delete dir;
  }
}
BENCHMARK(BM_DecisionLogAppend)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
