// Agent authentication against a real vault, the refused-token throttle and the choice of
// the bouncer client.
#include "broker/decide/decide.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "broker/operations/marks.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::broker::decide {
namespace {

using namespace std::chrono_literals;
using vault::testing::query_int;
using vault::testing::query_text;

// Whole seconds since the Unix epoch on the wall clock, the unit expire_in uses when it rewrites
// an agent's issue time. The fraction is cut off.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Authenticate : public vault::testing::SharedVaultTest {
 protected:
  // Tests take this count before and after a call and compare the difference, so rows that were
  // already there do not matter.
  std::int64_t activity_rows() { return query_int(conn(), "SELECT count(*) FROM activity"); }
  // Makes the agent's token expire `offset` seconds from now.
  void expire_in(const vault::agents::AgentSummary& agent, std::int64_t offset) {
    // The expiry is moved by moving the issue time and keeping the lifetime. With a lifetime of
    // 100 and an offset of 5, the token counts as issued at now - 95, so it ends at now + 5.
    const std::int64_t lifetime = agent.token_expires_at - agent.token_issued_at;
    const std::int64_t issued = now_seconds() + offset - lifetime;
    // RETURNING id makes the UPDATE yield a row for query_int to read. A failed assertion here
    // leaves only this helper; the calling test goes on.
    ASSERT_NO_THROW(query_int(conn(), "UPDATE agent SET token_issued_at = " + std::to_string(issued) + " WHERE id = " +
                                          std::to_string(agent.id) + " RETURNING id"));
  }
};

// The three calls run well within one 60-second window of the same vault session, so the throttle
// lets only the first of them write a row. Every call still gets the full refusal.
TEST_F(Authenticate, UnknownTokensAreRefusedAndListedOncePerWindow) {
  const std::int64_t before = activity_rows();
  for (int i = 0; i < 3; ++i) {
    auto refused = authenticate(vault(), "tvl_agent_not-a-real-token", "list_access");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error->code, "unauthenticated");
    EXPECT_FALSE(refused.error().ok);
  }
  // The flood writes one row, so it cannot push the owner's history out.
  EXPECT_EQ(activity_rows(), before + 1);
  // The count rose by exactly one, so the row with the highest id is the one this test caused.
  EXPECT_EQ(query_text(conn(), "SELECT agent_name FROM activity ORDER BY id DESC LIMIT 1"), "Unknown agent");
  EXPECT_EQ(query_text(conn(), "SELECT reason FROM activity ORDER BY id DESC LIMIT 1"),
            "The token is not valid or the agent is revoked.");
  EXPECT_EQ(query_text(conn(), "SELECT decision FROM activity ORDER BY id DESC LIMIT 1"), "deny");
}

// Walks one token across its expiry by rewriting the issue time, without waiting. An offset of 0
// puts the expiry at the current second, and that second already counts as expired. The offset of
// 5 leaves room for a slow run.
TEST_F(Authenticate, TokenIsValidUntilItsExpirySecond) {
  auto registered = vault().register_agent("expiring");
  ASSERT_TRUE(registered.has_value());
  const auto token = registered->token.view();

  expire_in(registered->agent, 5);
  auto accepted = authenticate(vault(), token, "run");
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->id, registered->agent.id);

  expire_in(registered->agent, 0);
  // Counted after the accepted call, so that only the expired attempt can add to the difference.
  // Its row carries the agent's own name, unlike the row for an unknown token.
  const std::int64_t before = activity_rows();
  auto expired = authenticate(vault(), token, "run");
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().error->code, "token_expired");
  EXPECT_TRUE(expired.error().error->message.starts_with("The Tovrel agent token expired on "));
  EXPECT_NE(expired.error().error->message.find(" UTC. Ask the owner to rotate the token"), std::string::npos);
  EXPECT_EQ(activity_rows(), before + 1);
  EXPECT_EQ(query_text(conn(), "SELECT agent_name FROM activity ORDER BY id DESC LIMIT 1"), "expiring");
}

// The token is valid in both halves, so the vault session of the surrounding operation is the only
// thing that can change the answer.
TEST_F(Authenticate, InsideAnOperationOfAnotherVaultSessionTheVaultCountsAsLocked) {
  auto registered = vault().register_agent("session");
  ASSERT_TRUE(registered.has_value());
  vault::Epoch other = vault().epoch();
  // Flipping one bit gives an epoch that differs from the vault's whatever its value is.
  other[0] ^= 1;
  operations::Control control(other);
  {
    // The inner braces end this operation before the second one is entered below.
    operations::ScopedOperation current(control);
    auto refused = authenticate(vault(), registered->token.view(), "run");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error->code, "vault_locked");
  }
  operations::Control same(vault().epoch());
  operations::ScopedOperation current(same);
  EXPECT_TRUE(authenticate(vault(), registered->token.view(), "run").has_value());
}

// The instants are passed in, so the test needs no sleeping. The calls at 1 and 59 seconds are
// held back, and the one at exactly 60 seconds is written and reports those 2.
TEST(RefusalThrottle, WritesOneRowPerWindowAndCountsTheRest) {
  RefusalThrottle throttle;
  const vault::Epoch session{};
  const auto t0 = RefusalThrottle::Clock::time_point{} + 1h;
  EXPECT_TRUE(throttle.admit(session, t0).write);
  EXPECT_FALSE(throttle.admit(session, t0 + 1s).write);
  EXPECT_FALSE(throttle.admit(session, t0 + 59s).write);
  const auto later = throttle.admit(session, t0 + 60s);
  EXPECT_TRUE(later.write);
  EXPECT_EQ(later.suppressed, 2u);
  // Another vault session starts afresh.
  vault::Epoch other{};
  other[3] = 9;
  // This is one second after the last written row, so the old session would have been held back.
  // The changed epoch is what lets it through.
  const auto fresh = throttle.admit(other, t0 + 61s);
  EXPECT_TRUE(fresh.write);
  EXPECT_EQ(fresh.suppressed, 0u);
}

// A gate with a fixed answer. Built with nullopt, it plays a gate that has no client to give,
// which must lead to the context's own client.
class FixedGate : public bouncer::ModelGate {
 public:
  explicit FixedGate(std::optional<bouncer::BouncerClient> client) : client_(std::move(client)) {}
  std::optional<bouncer::BouncerClient> bouncer_client() const override { return client_; }
  std::optional<std::string> before_model() const override { return std::nullopt; }

 private:
  std::optional<bouncer::BouncerClient> client_;
};

// Covers neither source, a gate without a client, and both sources at once. The two ports differ
// so that the address shows which client was chosen.
TEST(CurrentBouncer, PrefersTheModelGateThenTheContextsOwn) {
  BrokerContext context;
  EXPECT_FALSE(current_bouncer(context).has_value());
  context.bouncer = *bouncer::BouncerClient::make("http://127.0.0.1:8770");
  context.model_gate = std::make_shared<FixedGate>(std::nullopt);
  EXPECT_EQ(current_bouncer(context)->address(), "http://127.0.0.1:8770");
  context.model_gate = std::make_shared<FixedGate>(*bouncer::BouncerClient::make("http://127.0.0.1:8771"));
  EXPECT_EQ(current_bouncer(context)->address(), "http://127.0.0.1:8771");
}

// Both contexts must point at the same slot object; a vault placed in it through one is then
// reachable through the other. Comparing the pointers is enough, so no vault is opened.
TEST(BrokerContext, AClonePerceivesAVaultOpenedLater) {
  BrokerContext context;
  context.vault = std::make_shared<vault::VaultSlot>();
  const BrokerContext copy = context.clone();
  EXPECT_EQ(copy.vault.get(), context.vault.get());
}

}  // namespace
}  // namespace tovrel::broker::decide
