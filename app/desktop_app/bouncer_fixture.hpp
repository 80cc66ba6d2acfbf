// The bouncer pages' fixture: the real app on a temporary HOME with its vault unlocked on
// demand, agents and decision rows written into that vault, and runs that wait in the
// broker's real approval queue on their own threads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/decisions_floating.hpp"
#include "tests/support/desktop_harness.hpp"
#include "vault/testing/records_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::bouncer_testing {

using namespace tovrel::testing;

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

// Runs that wait in the app's approval queue on their own threads until the test ends them.
class WaitingRuns {
 public:
  explicit WaitingRuns(broker::approvals::ApprovalQueue& queue) : queue_(queue) {}
  ~WaitingRuns() {
    queue_.invalidate_all();
    for (auto& t : threads_) t.join();
  }
  void add(std::string agent, std::string item, bool production) {
    broker::approvals::PendingRun run;
    run.agent = std::move(agent);
    run.command = {"deploy"};
    run.question.items.push_back({1, std::move(item), production, false, false});
    run.question.production = production;
    const std::size_t before = queue_.pending().size();
    threads_.emplace_back([this, run] {
      (void)queue_.wait(run, std::nullopt, std::nullopt, std::nullopt, std::chrono::seconds(60), [] { return true; });
    });
    while (queue_.pending().size() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  broker::approvals::ApprovalQueue& queue_;
  std::vector<std::thread> threads_;
};

class BouncerPages : public ::testing::Test {
 protected:
  void open_vault() {
    ASSERT_TRUE(h.app().session().create_file((h.home() / "v.db").string(), kPassphrase));
    ASSERT_TRUE(h.app().session().unlock_checked(kPassphrase, false, 0, 2));
  }
  std::int64_t agent(std::string_view name) {
    auto registered = h.app().session().register_agent(name);
    EXPECT_TRUE(registered) << registered.error().message;
    return static_cast<std::int64_t>(registered->agent.id);
  }
  void rows(const vault::testing::DecisionRow& row, int n = 1) {
    h.app().session().with_vault([&](vault::Vault& v) {
      auto conn = v.connection();
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->exec("BEGIN"));
      for (int i = 0; i < n; ++i) vault::testing::add_decision(**conn, row);
      ASSERT_TRUE((*conn)->exec("COMMIT"));
    });
  }
  std::int64_t login(std::string title) {
    std::int64_t id = 0;
    h.app().session().with_vault([&](vault::Vault& v) { id = vault::testing::add_login(v, std::move(title), "pw-xyz-1"); });
    return id;
  }
  std::int64_t now() { return static_cast<std::int64_t>(h.app().unix_now()); }
  // A cloud run of the remote-access node recorded for the decision row.
  void cloud_run(std::int64_t relay_run, std::int64_t decision, std::int64_t agent_id) {
    h.app().session().with_vault([&](vault::Vault& v) {
      auto conn = v.connection();
      ASSERT_TRUE(conn);
      auto s = (*conn)->prepare("INSERT INTO cloud_run (relay_run_id, decision_log_id, agent_id, at) VALUES (?1, ?2, ?3, 1)");
      ASSERT_TRUE(s);
      s->bind(1, relay_run).bind(2, decision).bind(3, agent_id);
      ASSERT_TRUE(s->run());
    });
  }
  std::int64_t row(const vault::testing::DecisionRow& r) {
    std::int64_t id = 0;
    h.app().session().with_vault([&](vault::Vault& v) {
      auto conn = v.connection();
      ASSERT_TRUE(conn);
      id = vault::testing::add_decision(**conn, r);
    });
    return id;
  }

  // A waiting run shows in the floating prompt; without one it would open in the main window.
  tovrel::testing::HeadlessFloating floating;
  DesktopHarness h{[this] {
    DesktopDeps deps;
    deps.floating = floating.factory();
    return deps;
  }()};
};

}  // namespace tovrel::desktop::bouncer_testing
