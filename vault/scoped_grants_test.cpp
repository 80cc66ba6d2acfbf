#include "vault/scoped_grants.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "vault/records_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using access_request::Card;
using testing::query_text;

// The owner's grant on this Mac answers the agent's open scoped request for the item.
class ScopedGrantTest : public testing::SharedVaultTest {
 protected:
  void SetUp() override {
    project_ = std::filesystem::canonical(test_vault().home()).string();
    access_once::set_project_lookup(
        [](const std::filesystem::path& folder, const std::optional<std::string>&) { return folder.string(); });
    agent_ = testing::add_agent(vault(), "claude", true);
    item_ = testing::add_login(vault(), "Stripe", "sk_live_abcdefghijklmnop");
  }
  void TearDown() override { access_once::set_project_lookup(nullptr); }

  Card card() {
    const std::uint64_t now = access_once::now();
    Card c;
    c.vault_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    c.team_id = "team";
    c.qid = "AAAAAAAAAAAAAAAAAAAAAA";
    c.key_id = "0123456789abcdef";
    c.request_id = "1";
    c.asker = {"7c9e6679-7425-40de-944b-e07fc1f90ae7", 3, "Work Mac"};
    c.vault_name = "Personal";
    c.agent = {std::to_string(agent_), "claude", std::nullopt, access_request::HostSource::Unknown};
    c.item = {std::to_string(item_), query_text(conn(), "SELECT uuid FROM item WHERE id = " + std::to_string(item_)),
              "1", "Stripe", access_request::Environment::Production, access_request::Delivery::Placeholder, "KEY"};
    c.project = access_request::Project{project_, "app"};
    c.cwd = project_;
    c.action = ActionKind::Read;
    c.hosts = {"api.stripe.com"};
    c.reason = "list charges";
    c.policy_digest = *vault().access_policy_digest(static_cast<std::uint64_t>(agent_),
                                                    static_cast<std::uint64_t>(item_), project_, project_);
    c.created_at = now;
    c.expires_at = now + 300;
    c.valid_answers = {access_request::Choice::Deny, access_request::Choice::AllowOnce};
    return c;
  }

  std::string project_;
  std::int64_t agent_ = 0;
  std::int64_t item_ = 0;
};

TEST_F(ScopedGrantTest, GrantStampsAReceiptOnTheOpenScopedRequest) {
  auto created = vault().create_scoped_access_request(card());
  ASSERT_TRUE(created) << created.error();
  const std::uint64_t id = created->first;

  ASSERT_TRUE(vault().set_exec_grants_for_request(agent_, {static_cast<std::uint64_t>(item_)}, std::nullopt, true,
                                                  std::nullopt));
  auto records = vault().query_scoped_access(id);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const auto& record = records->front();
  EXPECT_EQ(record.state, "granted_on_mac");
  ASSERT_TRUE(record.receipt);
  EXPECT_EQ(record.receipt->outcome, access_request::Outcome::GrantedOnMac);
  EXPECT_EQ(record.receipt->kind, access_request::ReceiptChoice::GrantOnMac);
  EXPECT_EQ(record.receipt->device_kind, access_request::DeviceKind::Mac);
  EXPECT_EQ(record.receipt->device_name, "Work Mac");
  EXPECT_EQ(record.receipt->answered_by, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(record.receipt->digest, record.digest);
  EXPECT_EQ(record.receipt->expires_at, record.card.expires_at);
  EXPECT_EQ(query_text(conn(), "SELECT check_method FROM access_request_v1 WHERE id = " + std::to_string(id)),
            "fresh_local_grant");
}

TEST_F(ScopedGrantTest, RequestsOfOtherItemsAreLeftOpen) {
  auto created = vault().create_scoped_access_request(card());
  ASSERT_TRUE(created);
  const auto other = testing::add_login(vault(), "GitHub", "ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  ASSERT_TRUE(vault().set_exec_grants_for_request(agent_, {static_cast<std::uint64_t>(other)}, std::nullopt, false,
                                                  std::nullopt));
  auto records = vault().query_scoped_access(created->first);
  ASSERT_TRUE(records && !records->empty());
  EXPECT_EQ(records->front().state, "open");
  EXPECT_FALSE(records->front().receipt);
}

}  // namespace
}  // namespace tovrel::vault
