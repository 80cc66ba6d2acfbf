// The Decisions place headless through the real app, each against its floor in one run:
// - a steady frame over 1,000 legacy notes, 100 scoped records, 20 waiting runs, 50
//   credential requests and 200 history rows, against bare SELECTs of those rows plus a bare
//   ImGui frame of as many rows (goal: within 2 times, and inside 16 ms);
// - `bouncer_load::load` over 100,000 decision-log rows, one page and ten, against bare
//   SELECTs of the same rows and one bare statistics aggregate (goal: within 1.5 times);
// - a run put in the approval queue until the floating prompt's first frame, the window
//   woken by the queue (goal: within 50 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/floor.hpp"
#include "bench/screen_floor.hpp"
#include "broker/approval_queue/queue.hpp"
#include "desktop/ui/bouncer_pages/bouncer_load.hpp"
#include "tests/support/decisions_floating.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "vault/testing/records_fixture.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tovrel;
using bench::check;
using bench::drain;
using bench::floor_statement;
using broker::approvals::ApprovalQueue;
using broker::approvals::PendingRun;


// Runs that wait in the app's approval queue on their own threads until the queue ends them.
class Waiters {
 public:
  explicit Waiters(ApprovalQueue& queue) : queue_(queue) {}
  ~Waiters() {
    queue_.invalidate_all();
    for (auto& t : threads_) t.join();
  }
  // Starts one waiting run; returns without waiting for it to be listed.
  void start(int n) {
    PendingRun run;
    run.agent = fmt::format("agent {}", n);
    run.command = {"deploy", fmt::format("shop-{}", n)};
    run.cwd = "/work/shop";
    run.purpose = "deploy the shop";
    run.question.items.push_back({1, "Stripe key", n % 2 == 0, false, false});
    threads_.emplace_back([this, run = std::move(run)] {
      (void)queue_.wait(run, std::nullopt, std::nullopt, std::nullopt, std::chrono::minutes(30), [] { return true; });
    });
  }
  void add(int n) {
    const std::size_t before = queue_.pending().size();
    start(n);
    while (queue_.pending().size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  ApprovalQueue& queue_;
  std::vector<std::thread> threads_;
};

// The app on a temporary HOME with its vault unlocked and the floating prompt's headless
// window; `conn` is the vault's own connection, for the floors and the bulk rows.
struct UnlockedApp {
  tovrel::testing::HeadlessFloating floating;
  // With the helper programs found, the notification centre starts and the queue wakes the window.
  std::shared_ptr<tovrel::testing::FakeHelper> helper = std::make_shared<tovrel::testing::FakeHelper>();
  tovrel::testing::DesktopHarness h{[this] {
    desktop::DesktopDeps deps;
    deps.floating = floating.factory();
    deps.locate_helper = [this] { return helper; };
    return deps;
  }()};
  sql::Connection* conn = nullptr;

  UnlockedApp() {
    conn = tovrel::testing::open_new_vault(h);
    check(conn != nullptr, "open the vault");
  }
  ApprovalQueue& queue() { return *h.app().approval_queue(); }
  template <class F>
  void in_transaction(F&& f) {
    check(conn->exec("BEGIN").has_value(), "begin");
    f();
    check(conn->exec("COMMIT").has_value(), "commit");
  }
};

// ---- the Decisions frame ----

constexpr int kLegacyNotes = 1000, kScoped = 100, kRuns = 20, kCredentialRequests = 50, kHistory = 200;

struct DecisionsPlace : UnlockedApp {
  std::unique_ptr<Waiters> waiters;

  DecisionsPlace() {
    const std::string project = std::filesystem::canonical(h.home()).string();
    vault::access_once::set_project_lookup(
        [](const std::filesystem::path& folder, const std::optional<std::string>&) { return folder.string(); });
    std::vector<std::int64_t> agents;
    std::int64_t item = 0;
    h.app().session().with_vault([&](vault::Vault& v) {
      item = vault::testing::add_login(v, "Stripe", "sk_live_abcdefghijklmnop");
      // A pending scoped request holds its agent: one agent per record.
      for (int a = 0; a < kScoped; ++a) agents.push_back(vault::testing::add_agent(v, fmt::format("agent {}", a), true));
      // The vault keeps at most ten open at once and twenty a hour: the older ones are
      // answered, and the hour's count is emptied after each.
      for (int r = 0; r < kScoped; ++r) {
        auto made = v.create_scoped_access_request(vault::testing::scoped_card(v, agents[r], item, project, vault::access_once::now()));
        if (!made || !made->second) throw std::runtime_error("scoped request: " + (made ? std::string("an old one") : made.error().to_string()));
        if (r < kScoped - 9) check(v.deny_access_request(static_cast<std::int64_t>(made->first)).has_value(), "deny");
        check((*v.connection())->exec("DELETE FROM access_request_creation").has_value(), "rate window");
      }
      for (int r = 0; r < kCredentialRequests; ++r) {
        vault::agent_items::NewCredentialRequest req;
        req.agent_name = fmt::format("agent {}", r);
        req.agent_id = agents[r];
        req.name = fmt::format("Key {}", r);
        req.purpose = "charges";
        check(v.open_credential_request(req).has_value(), "credential request");
      }
    });
    in_transaction([&] {
      auto note = floor_statement(*conn,
                                  "INSERT INTO access_request (agent_id, item_id, reason, cwd, created_at, state) "
                                  "VALUES (?1, ?2, ?3, '/work/shop', ?4, 'open')");
      for (int n = 0; n < kLegacyNotes; ++n) {
        note.bind(1, agents[n % agents.size()]).bind(2, item).bind(3, fmt::format("reason {}", n)).bind(4, std::int64_t{1'700'000'000} + n);
        bench::floor_run(note);
      }
      const auto now = static_cast<std::int64_t>(h.app().unix_now());
      for (int n = 0; n < kHistory; ++n) {
        vault::testing::DecisionRow row;
        row.agent_id = agents[n % agents.size()];
        row.agent_name = fmt::format("agent {}", n % agents.size());
        row.at = now - 60 * n;
        row.asked = n % 3 == 0;
        row.decided_by = row.asked ? "owner" : "model";
        vault::testing::add_decision(*conn, row);
      }
    });
    waiters = std::make_unique<Waiters>(queue());
    for (int r = 0; r < kRuns; ++r) waiters->add(r);
    h.app().place() = desktop::Decisions{};
    h.ui_frames(3);
  }
  ~DecisionsPlace() {
    waiters.reset();
    vault::access_once::set_project_lookup(nullptr);
  }
};

void BM_DecisionsFrame(benchmark::State& state) {
  DecisionsPlace p;
  std::array floor{
      floor_statement(*p.conn,
                      "SELECT access_request.id, access_request.agent_id, agent.name, access_request.item_id, item.title, "
                      "access_request.reason, access_request.cwd, access_request.created_at, access_request.state "
                      "FROM access_request JOIN agent ON agent.id = access_request.agent_id "
                      "JOIN item ON item.id = access_request.item_id WHERE access_request.state = 'open' "
                      "ORDER BY access_request.id DESC LIMIT 1100"),
      floor_statement(*p.conn,
                      "SELECT v.id, v.epoch, v.card, v.digest, r.state, v.cancelled, v.receipt, v.envelope "
                      "FROM access_request_v1 v JOIN access_request r ON r.id = v.id ORDER BY v.id DESC LIMIT 100"),
      floor_statement(*p.conn,
                      "SELECT id, agent_id, agent_name, project_key, project_label, name, purpose, where_to_get, "
                      "folder_uuid, created_at, state, item_id, decided_at FROM credential_request WHERE state = 'open'"),
      floor_statement(*p.conn, "SELECT id, at, agent_id, agent_name, items, asked, decision, decided_by, wait_ms "
                               "FROM decision_log ORDER BY id DESC LIMIT 200")};
  std::vector<std::string> rows;
  for (int n = 0; n < kLegacyNotes + kScoped + kRuns + kCredentialRequests + kHistory; ++n) {
    rows.push_back(fmt::format("agent {} · Stripe · reason {}", n % 100, n));
  }
  bench::BareFrame bare;
  std::uint64_t sum = 0;
  bench::against_floor(
      state, 2.0, [&] { p.h.ui_frame(); },
      [&] {
        for (auto& s : floor) sum += drain(s);
        bare.draw(rows);
      });
  benchmark::DoNotOptimize(sum);
  state.counters["frame_goal_ms"] = 16;
}
BENCHMARK(BM_DecisionsFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- bouncer_load::load ----

constexpr int kLogRows = 100'000;

struct BouncerLog : UnlockedApp {
  BouncerLog() {
    std::vector<std::int64_t> agents;
    std::int64_t item = 0;
    h.app().session().with_vault([&](vault::Vault& v) {
      for (int a = 0; a < 10; ++a) agents.push_back(vault::testing::add_agent(v, fmt::format("agent {}", a)));
      item = vault::testing::add_login(v, "Stripe", "sk_live_abcdefghijklmnop");
    });
    const auto now = static_cast<std::int64_t>(h.app().unix_now());
    in_transaction([&] {
      for (int n = 0; n < kLogRows; ++n) {
        vault::testing::DecisionRow row;
        row.agent_id = agents[static_cast<std::size_t>(n) % agents.size()];
        row.agent_name = fmt::format("agent {}", static_cast<std::size_t>(n) % agents.size());
        row.at = now - (kLogRows - n) * 6;  // the last week holds about 100,000 rows
        row.asked = n % 3 == 0;
        row.decided_by = row.asked ? "owner" : "model";
        if (row.asked) row.wait_ms = 1000 + n % 5000;
        row.items = fmt::format("[{}]", item);
        vault::testing::add_decision(*conn, row);
      }
    });
  }
};

void BM_BouncerLoad(benchmark::State& state) {
  static BouncerLog b;  // 100,000 rows are written once for both page counts
  const auto pages = static_cast<std::uint32_t>(state.range(0));
  const auto runs = b.h.app().waiting_runs();
  if (const auto d = desktop::ui::bouncer_load::load(b.h.app(), runs, std::nullopt, pages);
      d.events.size() != pages * desktop::ui::bouncer_load::kLogPage) {
    state.SkipWithError(fmt::format("the snapshot holds {} events", d.events.size()).c_str());
    return;
  }
  auto rows = floor_statement(*b.conn,
                              "SELECT id, at, agent_id, agent_name, items, request, asked, decision, decided_by, "
                              "wait_ms, declarations FROM decision_log ORDER BY id DESC LIMIT ?1");
  rows.bind(1, static_cast<std::int64_t>(pages * desktop::ui::bouncer_load::kLogPage));
  auto aggregate = floor_statement(*b.conn,
                                   "SELECT agent_id, COUNT(*), SUM(asked), SUM(decision = 'deny'), MAX(at) "
                                   "FROM decision_log WHERE at >= ?1 GROUP BY agent_id");
  aggregate.bind(1, static_cast<std::int64_t>(b.h.app().unix_now()) - 7 * 86400);
  std::uint64_t sum = 0;
  bench::against_floor(
      state, 1.5,
      [&] {
        auto d = desktop::ui::bouncer_load::load(b.h.app(), runs, std::nullopt, pages);
        benchmark::DoNotOptimize(d);
      },
      [&] { sum += drain(rows) + drain(aggregate); });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_BouncerLoad)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- a queued run to the floating prompt's first frame ----

void BM_QueuedRunToFloatingFrame(benchmark::State& state) {
  UnlockedApp a;
  a.h.ui_frames(2);
  using Clock = std::chrono::steady_clock;
  int n = 0, wakes = 0;
  double woken_seconds = 0;
  for (auto _ : state) {
    Waiters waiters(a.queue());
    const std::size_t opened = a.floating.record().opened.size();
    const int repaints = a.h.ctx().repaints();
    const auto start = Clock::now();
    waiters.start(n++);
    // The window's loop sleeps until something wakes it; past 50 ms without a wake, the
    // frames run anyway and the counter `woken` says how often the wake came.
    while (a.h.ctx().repaints() == repaints && Clock::now() - start < std::chrono::milliseconds(50)) {
      std::this_thread::yield();
    }
    const auto woken = Clock::now();
    if (a.h.ctx().repaints() != repaints) ++wakes;
    while (a.floating.record().opened.size() == opened) {
      a.h.ui_frame();
      if (Clock::now() - start > std::chrono::seconds(1)) {
        state.SkipWithError("no floating frame");
        return;
      }
    }
    const auto drawn = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(drawn - start).count());
    woken_seconds += std::chrono::duration<double>(woken - start).count();
    a.queue().invalidate_all();
    a.h.ui_frames(2);
  }
  state.counters["woken_ms"] = woken_seconds / static_cast<double>(state.iterations()) * 1e3;
  state.counters["woken"] = static_cast<double>(wakes) / static_cast<double>(state.iterations());
  state.counters["goal_ms"] = 50;
}
BENCHMARK(BM_QueuedRunToFloatingFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
