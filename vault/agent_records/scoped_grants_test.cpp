#include "vault/agent_records/scoped_grants.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "vault/access/access_once.hpp"
#include "vault/access/access_request_card.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/testing/records_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using access_request::Card;
using testing::query_text;

// The owner's grant on this computer answers the agent's open scoped request for the item.
class ScopedGrantTest : public testing::ScopedRequestFixture<testing::SharedVaultTest> {
 protected:
  Card card() {
    Card c = testing::scoped_card(vault(), agent_, item_, project_, access_once::now());
    c.asker.name = "Work Mac";
    return c;
  }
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
