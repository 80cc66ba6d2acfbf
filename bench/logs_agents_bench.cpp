// The Logs and Agents places headless through the real app, each against its floor in one
// run: Logs over 10,000 events with a text filter that every event passes, and Agents over
// 1,000 agents, against bare ImGui frames of as many rows (goal: within 1.5 times); and
// `host_health` with the host's files unchanged against six bare stat(2) of the same files
// (goal: within 2 times).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "bench/floor.hpp"
#include "bench/screen_floor.hpp"
#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"
#include "desktop/ui/bouncer_pages/bouncer_load.hpp"
#include "desktop/ui/logs/logs.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/testing/records_fixture.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tovrel;
using bench::check;


// Sets up app state once per benchmark, proves that the state is what the measurement needs, then
// hands two callables to `against_floor`: the real work and its floor. The two page benchmarks
// share `UnlockedApp` and `frame_against_bare`. Each writes its records into the vault, chooses a
// place, marks the bouncer cache as not loaded and draws three frames before it reads
// `cache.data`. Only then does it build the bare rows, so both sides draw equally many. The host
// benchmark needs no app, only a temporary home folder.
struct UnlockedApp {
  tovrel::testing::DesktopHarness h;
  sql::Connection* conn = nullptr;

  UnlockedApp() {
    conn = tovrel::testing::open_new_vault(h);
    check(conn != nullptr, "open the vault");
  }
  // Returns the new ids in creation order, so index k holds the agent named "agent k"; the Logs
  // rows rely on that pairing.
  std::vector<std::int64_t> agents(int n) {
    std::vector<std::int64_t> out;
    h.app().session().with_vault([&](vault::Vault& v) {
      for (int a = 0; a < n; ++a) out.push_back(vault::testing::add_agent(v, fmt::format("agent {}", a)));
    });
    return out;
  }
};

// Both frames in one run, the window's first.
void frame_against_bare(benchmark::State& state, UnlockedApp& a, const std::vector<std::string>& rows) {
  bench::BareFrame bare;
  bench::against_floor(state, 1.5, [&] { a.h.ui_frame(); }, [&] { bare.draw(rows); });
}

constexpr int kEvents = 10'000;

void BM_LogsFrame(benchmark::State& state) {
  UnlockedApp a;
  const auto agents = a.agents(10);
  std::int64_t item = 0;
  a.h.app().session().with_vault([&](vault::Vault& v) { item = vault::testing::add_login(v, "Stripe", "sk_live_abcdefghijklmnop"); });
  const auto now = static_cast<std::int64_t>(a.h.app().unix_now());
  // One transaction spans all the inserts; without it each of the 10,000 rows would be committed
  // on its own.
  check(a.conn->exec("BEGIN").has_value(), "begin");
  for (int n = 0; n < kEvents; ++n) {
    vault::testing::DecisionRow row;
    // Ids and names use the same remainder, so event 13 gets `agents[3]` and the name "agent 3".
    row.agent_id = agents[static_cast<std::size_t>(n) % agents.size()];
    row.agent_name = fmt::format("agent {}", static_cast<std::size_t>(n) % agents.size());
    // Rows run from newest to oldest: the last one lies 9,999 * 30 = 299,970 seconds back, so the
    // view has several day groups to build.
    row.at = now - n * 30;  // about three and a half days
    // Every fourth event is denied, starting with n = 0: 2,500 denied and 7,500 allowed.
    row.allowed = n % 4 != 0;
    row.items = fmt::format("[{}]", item);
    vault::testing::add_decision(*a.conn, row);
  }
  check(a.conn->exec("COMMIT").has_value(), "commit");
  a.h.app().place() = desktop::Logs{};
  auto& cache = a.h.app().ui_state().bouncer.cache;
  // The division drops a remainder, so the page size has to divide `kEvents` evenly; otherwise the
  // count below comes out short and the benchmark is skipped.
  cache.pages = kEvents / desktop::ui::bouncer_load::kLogPage;
  cache.loaded = false;
  // Each event's agent name contains this word, so the filter does its matching work on every row
  // yet removes none.
  a.h.app().ui_state().logs.filter.query = "agent";
  a.h.ui_frames(3);
  std::size_t shown = 0;
  {
    const auto& data = cache.data;
    // Counts what passes the scope and the filter, not what was loaded, by building the view from
    // the page's own state.
    const auto view = desktop::ui::logs::build_view(data, a.h.app().ui_state().bouncer.scope,
                                                    a.h.app().ui_state().logs.filter, a.h.app().unix_now(), 0);
    for (const auto& [title, events] : view.day_groups) shown += events.size();
  }
  // A short page would be cheaper to draw and would flatter the result, so it ends the benchmark
  // instead.
  if (shown < kEvents) {
    state.SkipWithError(fmt::format("the page shows {} of {} events", shown, cache.data.events.size()).c_str());
    return;
  }
  std::vector<std::string> rows;
  for (std::size_t n = 0; n < shown; ++n) rows.push_back(fmt::format("12:{:02} · agent {} · Run · Stripe · Allowed", n % 60, n % 10));
  frame_against_bare(state, a, rows);
  state.counters["rows"] = static_cast<double>(shown);
}
BENCHMARK(BM_LogsFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kAgents = 1000;

void BM_AgentsFrame(benchmark::State& state) {
  UnlockedApp a;
  (void)a.agents(kAgents);
  a.h.app().place() = desktop::Agents{};
  a.h.app().ui_state().bouncer.cache.loaded = false;
  a.h.ui_frames(3);
  const auto& data = a.h.app().ui_state().bouncer.cache.data;
  if (data.agents.size() != kAgents) {
    state.SkipWithError(fmt::format("the page lists {} agents", data.agents.size()).c_str());
    return;
  }
  std::vector<std::string> rows;
  for (int n = 0; n < kAgents; ++n) rows.push_back(fmt::format("agent {} · This computer · Active · 0 today", n));
  frame_against_bare(state, a, rows);
}
BENCHMARK(BM_AgentsFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

// A Claude Code host that is set up: its config and hooks name tovrel, the two wrappers
// exist, and the connection and hook-health records are written.
void BM_HostHealth(benchmark::State& state) {
  tovrel::testing::TempDir home;
  const std::filesystem::path dir = home.path() / ".config" / "tovrel";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(home.path() / ".claude");
  ::unsetenv("CLAUDE_CONFIG_DIR");
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned.
  const auto write = [](const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p) << text;
    return p;
  };
  // The braces evaluate in order, and both folders must exist by now because a stream that fails
  // to open reports nothing here. The floor later stats exactly these paths.
  const std::vector<std::filesystem::path> paths{
      write(home.path() / ".claude.json",
            fmt::format(R"({{"mcpServers":{{"tovrel":{{"command":"{}"}}}}}})", (dir / "tovrel-mcp-claude.sh").string())),
      write(home.path() / ".claude" / "settings.json",
            fmt::format(R"({{"hooks":{{"PreToolUse":[{{"matcher":"Bash","hooks":[{{"type":"command","command":"{}"}}]}}]}}}})",
                        (dir / "tovrel-hook-claude.sh").string())),
      write(dir / "tovrel-mcp-claude.sh", "#!/bin/sh\n"),
      write(dir / "tovrel-hook-claude.sh", "#!/bin/sh\n"),
      write(dir / "connection-claude.json", R"({"version":"1.0"})"),
      write(dir / "hook-health-claude-code.json", R"({"broker_ack_at":1700000000})"),
  };
  (void)desktop::ui::agent_onboarding::host_health(home.path(), false);  // the first read fills the cache
  // Collects the results of the stat calls so that the compiler cannot treat them as unused.
  std::uint64_t sum = 0;
  bench::against_floor(
      state, 2.0, [&] { benchmark::DoNotOptimize(desktop::ui::agent_onboarding::host_health(home.path(), false)); },
      [&] {
        for (const auto& p : paths) {
          struct stat st {};
          sum += static_cast<std::uint64_t>(::stat(p.c_str(), &st)) + static_cast<std::uint64_t>(st.st_size);
        }
      });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_HostHealth)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
