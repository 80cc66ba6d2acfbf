// The access request actions against a real vault.
#include "broker/actions/access_requests.hpp"

#include <gtest/gtest.h>

#include "broker/testing/server_fixture.hpp"

namespace tovrel::broker::decide {
namespace {

namespace wire = agent::wire;

// One vault serves the whole suite, while each test gets its own agent, item and approval queue.
// Grants and notes made in one test therefore do not show up in another.
class AccessRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vault_ = std::make_unique<testing::BrokerVault>(); }
  static void TearDownTestSuite() { vault_.reset(); }
  void SetUp() override {
    context_.vault = vault_->slot();
    context_.approvals = std::make_shared<approvals::ApprovalQueue>();
    context_.approvals->set_notifier([this] { ++notified_; });
    // The slot is locked because the test writes to the vault directly. The lock ends with SetUp,
    // before a test calls an action that takes the slot itself.
    std::lock_guard lock(vault_->slot()->mutex);
    vault::Vault& v = *vault_->slot()->vault;
    // The counter is static, so agent names and item titles stay distinct in the shared vault.
    auto agent = v.register_agent("asker " + std::to_string(++agents_));
    agent_id_ = static_cast<std::int64_t>(agent->agent.id);
    token_ = std::string(agent->token.view());
    // Without this the new agent could not see the item, and its requests would be refused as not
    // visible.
    ASSERT_TRUE(v.set_agent_sees_all(agent_id_, true));
    vault::ItemDraft draft;
    draft.title = "Wanted " + std::to_string(agents_);
    draft.kind = vault::CredentialKind::ApiKey;
    draft.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("wanted-value-123")), true});
    item_ = v.add(std::move(draft))->id;
  }
  // No scope is set, so this takes the plain note path.
  WireResponse ask() {
    wire::RequestAccess action;
    action.item_id = static_cast<std::uint64_t>(item_);
    action.reason = "to deploy the site";
    return request_access(context_, token_, action);
  }

  static inline std::unique_ptr<testing::BrokerVault> vault_;
  static inline int agents_ = 0;
  BrokerContext context_;
  std::int64_t agent_id_ = 0;
  std::int64_t item_ = 0;
  std::string token_;
  int notified_ = 0;
};

// The second request returns the first one's id with "new" false, yet the notifier runs again,
// hence the count of 2.
TEST_F(AccessRequests, ANoteIsFiledOnceAndTheOwnerToldEachTime) {
  const WireResponse first = ask();
  ASSERT_TRUE(first.ok) << first.error->message;
  EXPECT_EQ(first.result->at("new"), true);
  EXPECT_EQ(first.result->at("state"), "open");
  const WireResponse again = ask();
  EXPECT_EQ(again.result->at("new"), false);
  EXPECT_EQ(again.result->at("request_id"), first.result->at("request_id"));
  EXPECT_EQ(notified_, 2);
}

// The inner block releases the slot before the request is made. A refusal must leave the notifier
// at 0.
TEST_F(AccessRequests, AnItemAlreadyGrantedNeedsNoRequest) {
  {
    std::lock_guard lock(vault_->slot()->mutex);
    ASSERT_TRUE(vault_->slot()->vault->set_exec_grants_for_request(agent_id_, {static_cast<std::uint64_t>(item_)},
                                                                   std::nullopt, true, std::nullopt));
  }
  const WireResponse refused = ask();
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error->code, "already_granted");
  EXPECT_EQ(notified_, 0);
}

// The last call uses a token that belongs to no agent; getting "vault_locked" shows that the lock
// is checked before the token. The vault is unlocked again because the suite shares it.
TEST_F(AccessRequests, UnknownScopedRequestsAreUnavailableAndALockedVaultComesFirst) {
  EXPECT_EQ(access_request_status(context_, token_, 424242, false).error->message, "This request is unavailable.");
  EXPECT_EQ(access_request_status(context_, token_, 424242, true).error->code, "not_found");
  vault_->lock();
  EXPECT_EQ(access_request_status(context_, "tvl_agent_nobody", 1, false).error->code, "vault_locked");
  vault_->unlock();
}

}  // namespace
}  // namespace tovrel::broker::decide
