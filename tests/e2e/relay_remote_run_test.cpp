// A cloud agent's runs through the app's node, in-process: the owner adds the agent as the
// app does, the agent speaks HTTP to the node's relay on loopback, and the node decides each
// run through the vault's decision road: a run that waits for the owner's answer, and a
// refusal the rules make without the owner. The agent never sees a value.
#include <gtest/gtest.h>

#include <chrono>

#include "node/testing/node_fixture.hpp"
#include "tests/support/owner_line.hpp"

namespace tovrel::node {
namespace {

using json::Json;
using testing::kValue;
using testing::NodeRuns;

class RemoteRun : public NodeRuns {
 protected:
  // The remote agent as the app adds it, allowed the one item; its token.
  std::string remote_agent() {
    EXPECT_TRUE(node_->set_route(slot_, true));
    auto added = node_->add_remote_agent(slot_, broker_, "cloud ci", 30);
    EXPECT_TRUE(added) << added.error().message;
    if (!added) return {};
    vault_agent_ = added->id;
    locked([&](vault::Vault& v) {
      EXPECT_TRUE(v.add_agent_exception(vault_agent_, item_, vault::exceptions::ExceptionKind::Only));
    });
    EXPECT_TRUE(node_->sync_catalog());
    return std::string(added->token.view());
  }

  std::uint64_t ask_run(std::string_view token, std::vector<std::string> command) {
    const Json access = call(token, http::HttpMethod::Get, "/v1/access");
    EXPECT_EQ(access["items"].size(), 1u) << last_body_;
    if (access["items"].empty()) return 0;
    const Json asked = {{"items", {access["items"][0]["item_id"]}},
                        {"command", command},
                        {"purpose", "check the charges"}};
    const Json run = call(token, http::HttpMethod::Post, "/v1/runs", asked.dump());
    EXPECT_TRUE(run.contains("run_id")) << last_body_;
    return run.value("run_id", std::uint64_t{0});
  }
};

TEST_F(RemoteRun, TheNodeWaitsForTheOwnerWhereTheRulesAskAndRefusesAloneWhereTheyForbid) {
  const auto token = remote_agent();
  ASSERT_FALSE(token.empty());

  // An ordinary call waits for the owner, who approves it.
  owner_answers(true);
  const auto listing = ask_run(token, {"curl", "https://api.stripe.com/v1/charges"});
  ASSERT_NE(listing, 0u);
  Json view = settled(token, listing);
  EXPECT_EQ(view.is_object() ? view.value("status", std::string()) : "", "ready") << last_body_;
  EXPECT_EQ(last_body_.find(kValue), std::string::npos) << "the agent gets placeholders, never the value";
  EXPECT_EQ(rows("reason LIKE '%" + std::string(kValue) + "%'"), 0) << "no value in the activity";
  // The agent can see the run ready a moment before the node has written its activity row.
  EXPECT_TRUE(tovrel::testing::eventually(
      [&] {
        return rows("agent_id = " + std::to_string(vault_agent_) +
                    " AND decision = 'allow' AND reason LIKE '%proxy of the node%'") == 1;
      },
      std::chrono::seconds(10)));
  owner_.join();

  // The owner takes the item away; until the node hears of it, the vault's rules refuse
  // the run on their own, and nobody is asked.
  locked([&](vault::Vault& v) {
    EXPECT_TRUE(v.remove_agent_exception(vault_agent_, item_, vault::exceptions::ExceptionKind::Only));
  });
  const auto refused = ask_run(token, {"curl", "https://api.stripe.com/v1/charges"});
  ASSERT_NE(refused, 0u);
  view = settled(token, refused);
  EXPECT_EQ(view.is_object() ? view.value("status", std::string()) : "", "denied") << last_body_;
  EXPECT_TRUE(broker_.approvals->pending().empty()) << "the owner was not asked";
  EXPECT_EQ(last_body_.find(kValue), std::string::npos);

  // Once disconnected, the agent's token no longer reaches the node.
  ASSERT_TRUE(node_->revoke_agent(slot_, vault_agent_));
  EXPECT_EQ(access_status(token), 401);
}

}  // namespace
}  // namespace tovrel::node
