// Stricter denials change the agent's policy in a real vault while the run is denied.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "broker/approval_queue/queue.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::broker::approvals {
namespace {

using namespace std::chrono_literals;

// Lets a run wait on a second thread while the test thread denies it, then looks at both the run's
// outcome and the agent's policy in the vault. A test calls ask() first, as deny_stricter needs
// the question id it returns.
class StricterDenial : public vault::testing::SharedVaultTest {
 protected:
  // A failed registration is recorded and gives 0, since a fatal assertion cannot be used where a
  // value is returned.
  std::int64_t agent(std::string_view name) {
    auto registered = vault().register_agent(name);
    EXPECT_TRUE(registered.has_value());
    return registered ? static_cast<std::int64_t>(registered->agent.id) : 0;
  }
  std::uint64_t item(std::string title) {
    vault::ItemDraft draft;
    draft.title = std::move(title);
    draft.fields.push_back(vault::Field{"password", vault::SecretValue(std::string_view("pw")), true});
    auto added = vault().add(std::move(draft));
    EXPECT_TRUE(added.has_value()) << added.error();
    return added ? static_cast<std::uint64_t>(added->id) : 0;
  }
  // Starts a waiting run of the agent that uses the items; returns its question id.
  std::uint64_t ask(std::int64_t agent_id, std::vector<std::uint64_t> items, bool keyed = true) {
    PendingRun run;
    run.agent = "agent";
    run.command = {"psql"};
    run.question.item_ids = std::move(items);
    std::optional<WaitKey> key;
    // The key is what links the question to the registered agent; run.agent is the same text in
    // every test. Without it there is no agent whose policy could be changed.
    if (keyed) key = WaitKey{static_cast<std::uint64_t>(agent_id), {}, {}};
    // The launch policy matters: a deferred task would not start before get(), and the loop below
    // would wait for a question that never comes.
    result_ = std::async(std::launch::async, [this, run = std::move(run), key]() mutable {
      return queue_.wait(std::move(run), std::nullopt, std::nullopt, key, 10s, [] { return true; });
    });
    // Gives the other thread up to 400 times 5 ms, 2 seconds, to enter its question, well within
    // the 10 seconds the run waits.
    for (int i = 0; i < 400 && queue_.pending().empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(queue_.pending().size(), 1u);
    return queue_.pending().empty() ? 0 : queue_.pending()[0].id;
  }
  Outcome outcome() {
    // get() empties the future, so this can be called once for each ask().
    const auto o = result_.get();
    return std::holds_alternative<Settled>(o) ? std::get<Settled>(o).outcome : Outcome::Ended;
  }
  std::int64_t exceptions_of(std::int64_t agent_id, std::string_view kind) {
    return vault::testing::query_int(conn(), "SELECT count(*) FROM agent_exception WHERE agent_id = " +
                                                 std::to_string(agent_id) + " AND kind = '" + std::string(kind) + "'");
  }
  void TearDown() override {
    // Ends a run that still waits, as in the unkeyed test. Without it the wait below would last
    // until the run's own timeout.
    queue_.invalidate_all();
    if (result_.valid()) result_.wait();
  }

  ApprovalQueue queue_;
  // Declared after queue_ and so destroyed before it. The destructor of a std::async future waits
  // for its task, which uses the queue.
  std::future<WaitOutcome> result_;
};

TEST_F(StricterDenial, StopsAtTheFirstVaultFailureAndStillDenies) {
  const auto a = agent("never-agent");
  const auto first = item("first");
  const auto last = item("last");
  const auto id = ask(a, {first, 987654, last});  // the middle item does not exist
  EXPECT_EQ(queue_.deny_stricter(id, StricterMode::NeverForAgent, vault()),
            std::unexpected(vault::VaultError(vault::VaultErrorKind::NotFound)));
  EXPECT_EQ(outcome(), Outcome::Denied);
  EXPECT_EQ(exceptions_of(a, "never"), 1);  // the first item only; the third was not reached
  // The question is gone after the first denial, which gives false and not an error.
  EXPECT_EQ(queue_.deny_stricter(id, StricterMode::NeverForAgent, vault()), false);
}

TEST_F(StricterDenial, AlwaysAskForEveryItem) {
  const auto a = agent("ask-agent");
  const auto id = ask(a, {item("one"), item("two")});
  EXPECT_EQ(queue_.deny_stricter(id, StricterMode::AlwaysAskForAgent, vault()), true);
  EXPECT_EQ(outcome(), Outcome::Denied);
  EXPECT_EQ(exceptions_of(a, "always_ask"), 2);
}

TEST_F(StricterDenial, DisconnectRevokesTheAgent) {
  const auto a = agent("gone-agent");
  const auto id = ask(a, {item("three")});
  EXPECT_EQ(queue_.deny_stricter(id, StricterMode::Disconnect, vault()), true);
  EXPECT_EQ(outcome(), Outcome::Denied);
  auto agents = vault().list_agents();
  ASSERT_TRUE(agents.has_value());
  const auto it = std::find_if(agents->begin(), agents->end(),
                               [&](const auto& s) { return static_cast<std::int64_t>(s.id) == a; });
  ASSERT_NE(it, agents->end());
  // Disconnecting keeps the agent in the list and marks it.
  EXPECT_TRUE(it->revoked);
}

TEST_F(StricterDenial, NeedsAKeyedQuestionAndLeavesTheRunWaiting) {
  const auto a = agent("unkeyed-agent");
  const auto id = ask(a, {item("four")}, /*keyed=*/false);
  EXPECT_EQ(queue_.deny_stricter(id, StricterMode::NeverForAgent, vault()),
            std::unexpected(vault::VaultError(vault::VaultErrorKind::InvalidInput)));
  EXPECT_EQ(exceptions_of(a, "never"), 0);
  // Unlike a failure in the vault, a missing key is refused before the run is denied, so the owner
  // can still answer it.
  EXPECT_EQ(queue_.pending().size(), 1u);
}

}  // namespace
}  // namespace tovrel::broker::approvals
