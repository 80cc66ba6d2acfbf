#include <gtest/gtest.h>

#include "owner/store_session/folder_placement.hpp"
#include "owner/testing/shared_session.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "vault/access/access.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/learning_store/learning.hpp"

namespace tovrel::owner::owner_store {
namespace {

namespace act = broker::approvals::owner_auth::act;
using vault::agents::GrantPlace;

class AccessRequestsTest : public owner::testing::SharedSessionTest {
 protected:
  void SetUp() override {
    SharedSessionTest::SetUp();
    const auto n = std::to_string(++count_);
    auto added = s().register_agent("asker " + n);
    ASSERT_TRUE(added);
    agent_ = added->agent.id;
    item_ = add_api_key("Wanted " + n, "wanted-token-value-" + n);
    auto guard = s().unlocked();
    ASSERT_TRUE((*guard)->set_agent_sees_all(agent_, true));
  }
  std::int64_t ask() {
    auto guard = s().unlocked();
    auto r = (*guard)->request_access(agent_, item_, "to deploy the site", "/tmp");
    EXPECT_TRUE(r);
    return r ? r->first : 0;
  }
  OwnerAction grant(std::int64_t request, GrantPlace place = GrantPlace::any_folder(), bool bouncer = false) const {
    return act::GrantExactRequest{static_cast<std::uint64_t>(agent_), static_cast<std::uint64_t>(item_),
                                  static_cast<std::uint64_t>(request), std::move(place),
                                  static_cast<std::uint8_t>(bouncer ? 1 : 0)};
  }
  vault::access::AccessRequestState state_of(std::int64_t request) {
    const auto all = s().access_requests(false).value();
    for (const auto& r : all) {
      if (r.id == request) return r.state;
    }
    ADD_FAILURE() << "no request " << request;
    return vault::access::AccessRequestState::Open;
  }

  static inline int count_ = 0;
  std::int64_t agent_ = 0;
  std::int64_t item_ = 0;
};

TEST_F(AccessRequestsTest, GrantingNeedsAProofForExactlyThatGrant) {
  const auto request = ask();
  auto open = s().access_requests(true);
  ASSERT_TRUE(open);
  ASSERT_FALSE(open->empty());
  EXPECT_EQ(open->front().id, request) << "newest first";

  EXPECT_EQ(s().grant_access_request(request, "/", false, OwnerProof{}).error().message, kPlaceIsRoot)
      << "the directory is checked before the proof";
  EXPECT_EQ(s().grant_access_request(request, std::nullopt, true, proof(grant(request))).error().code,
            "owner_check_required")
      << "a proof for asking each run does not pass for letting the bouncer decide";
  ASSERT_TRUE(s().grant_access_request(request, std::nullopt, true, proof(grant(request, GrantPlace::any_folder(), true))));
  EXPECT_EQ(state_of(request), vault::access::AccessRequestState::Granted);
  auto grants = s().exec_grants(agent_);
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 1u);
  EXPECT_EQ(grants->front().item_id, static_cast<std::uint64_t>(item_));
  EXPECT_TRUE(grants->front().allow);

  EXPECT_EQ(s().grant_access_request(request, std::nullopt, false, OwnerProof{}).error(),
            (ModelError{"not_found", "The request is not open any more."}));
}

TEST_F(AccessRequestsTest, ADeniedRequestCannotBeGrantedAfterwards) {
  const auto request = ask();
  ASSERT_TRUE(s().deny_access_request(request));
  EXPECT_EQ(state_of(request), vault::access::AccessRequestState::Denied);
  EXPECT_EQ(s().grant_access_request(request, std::nullopt, false, proof(grant(request))).error().message,
            "The request is not open any more.");
  EXPECT_EQ(s().deny_access_request(request).error().code, "not_found");
}

TEST_F(AccessRequestsTest, AnOperationProofCoversThePairNotTheName) {
  const OwnerAction pair = act::ChangeAgentAccess{static_cast<std::uint64_t>(agent_), static_cast<std::uint64_t>(item_)};
  ASSERT_TRUE(s().allow_operation(agent_, item_, "get_sales_summary", proof(pair)));
  ASSERT_TRUE(s().allow_operation(agent_, item_, "get-report_2", proof(pair)));
  EXPECT_EQ(s().allow_operation(agent_, item_ + 1, "get_sales_summary", proof(pair)).error().code,
            "owner_check_required");
  EXPECT_EQ(s().allow_operation(agent_, item_, "Get", proof(pair)).error().code, "invalid_input");
  EXPECT_EQ(s().allow_operation(agent_, item_, std::string(65, 'a'), proof(pair)).error().code, "invalid_input");
  auto grants = s().grants(agent_);
  ASSERT_TRUE(grants);
  const auto id = static_cast<std::uint64_t>(item_);
  EXPECT_EQ(*grants, (std::set<std::pair<std::uint64_t, std::string>>{{id, "get-report_2"}, {id, "get_sales_summary"}}));
  ASSERT_TRUE(s().remove_operation(agent_, item_, "get-report_2"));
  EXPECT_EQ(s().grants(agent_)->size(), 1u);
}

TEST_F(AccessRequestsTest, PatternsRemovedByIdWithTheirOwnSentences) {
  EXPECT_EQ(s().remove_pattern(0).error(),
            (ModelError{"invalid_input", "A value is not valid. Examine the required fields and the passphrase."}));
  vault::learning::PatternKey key;
  key.agent_id = static_cast<std::uint64_t>(agent_);
  key.project_dir = "/tmp/project";
  key.items = {static_cast<std::uint64_t>(item_)};
  key.policy = "ask";
  key.template_text = "git status";
  {
    auto guard = s().unlocked();
    ASSERT_TRUE((*guard)->remember_approval(key, "git status", 100));
  }
  auto patterns = s().patterns();
  ASSERT_TRUE(patterns);
  ASSERT_FALSE(patterns->empty());
  const auto id = static_cast<std::int64_t>(patterns->front().id);
  ASSERT_TRUE(s().remove_pattern(id));
  EXPECT_EQ(s().remove_pattern(id).error(), (ModelError{"not_found", "The vault file or the item was not found."}));
}

TEST_F(AccessRequestsTest, QuietReadsAndAQuestionThatNoLongerWaits) {
  ApprovalQueue queue;
  EXPECT_FALSE(s().deny_stricter(queue, 12345, 2).value());
  EXPECT_EQ(s().decision_record(987654).value(), std::nullopt);
  auto counts = s().week_counts();
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->quiet_allows, 0u);
}

TEST_F(AccessRequestsTest, EveryOperationNeedsTheUnlockedVault) {
  ASSERT_TRUE(s().lock_ending_runs(nullptr, kLockReason));
  EXPECT_EQ(s().access_requests(true).error(), (ModelError{"vault_locked", "The vault is locked."}));
  EXPECT_EQ(s().remove_pattern(1).error(), (ModelError{"vault_locked", "The vault is locked. Unlock it first."}));
  EXPECT_EQ(s().week_counts().error().code, "vault_locked");
}

}  // namespace
}  // namespace tovrel::owner::owner_store
