/*
 * Sends requests through create_with_source and dispatch_legacy on the fixture's vault, then
 * checks the answer and, where one was stored, the card read back from the vault. Each test first
 * binds the item to a variable, because create refuses an item without a binding. An agent can
 * have only one active scope at a time, so the order of requests within a test matters.
 */
#include "broker/access_once/requests.hpp"

#include <gtest/gtest.h>

#include "broker/access_once/scoped_fixture.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/testing/devices_fixture.hpp"

namespace tovrel::broker::access_once {
namespace {

namespace ar = vault::access_request;

// Adds a project lookup that treats whatever folder it is given as the root of a project named
// "app", so a request counts as complete once its folder exists and it names a host.
class CreateRequestTest : public testing::ScopedRequestTest {
 protected:
  void SetUp() override {
    ScopedRequestTest::SetUp();
    // create stores the canonical folder, so the expected value has to be canonical too; a
    // temporary directory may be reached through a symlink.
    folder_ = std::filesystem::canonical(home_.path());
    project_of_ = [](const std::filesystem::path& folder, const std::optional<std::string>&) {
      return std::optional<project::Project>(project::Project{folder.string(), "app", folder});
    };
  }

  // Agent 0 stands for the fixture's own agent, which is unambiguous because create refuses agent
  // ids below 1. The reason carries a token on purpose, so that masking can be checked.
  ScopedRequest request(std::vector<std::string> hosts, std::int64_t agent = 0) const {
    ScopedRequest r;
    r.agent = {agent ? agent : agent_, "claude"};
    r.item_id = item_;
    r.reason = "list charges with sk_live_abcdefghijklmnop";
    r.cwd = folder_;
    r.scope.hosts = std::move(hosts);
    return r;
  }
  agent::wire::WireResponse create(const ScopedRequest& r) { return create_with_source(v(), r, project_of_, {}); }
  // Reads the stored card, not the answer. It looks inside the result without a check, so call it
  // only after a request that succeeded.
  ar::Card card(const agent::wire::WireResponse& response) {
    const auto id = response.result->at("request_id").get<std::uint64_t>();
    return v().query_scoped_access(id)->front().card;
  }
  // Gives an empty string for success, which lets a table of cases list expected successes and
  // refusals in one column.
  std::string code(const agent::wire::WireResponse& response) { return response.error ? response.error->code : ""; }

  std::filesystem::path folder_;
  ProjectOf project_of_;
};

TEST_F(CreateRequestTest, ACompleteScopeCanBeAllowedAndRepeatsReturnTheSameRequest) {
  // No host list is given, so the binding does not restrict the hosts, and any valid host can be
  // requested.
  ASSERT_TRUE(v().set_env_binding_with(item_, "STRIPE_KEY", "password", std::nullopt));
  auto first = create(request({"API.Stripe.com"}));
  ASSERT_TRUE(first.ok) << code(first);
  EXPECT_EQ(first.result->at("new"), true);
  EXPECT_EQ(first.result->at("state"), "open");
  const auto c = card(first);
  EXPECT_EQ(c.valid_answers, (std::vector{ar::Choice::Deny, ar::Choice::AllowOnce}));
  EXPECT_FALSE(c.local_review_reason);
  EXPECT_EQ(c.hosts, std::vector<std::string>{"api.stripe.com"});
  EXPECT_EQ(c.cwd, folder_.string());
  EXPECT_EQ(c.item.binding_name, "STRIPE_KEY");
  EXPECT_EQ(c.item.environment, ar::Environment::Unconfirmed);
  EXPECT_EQ(c.reason.find("sk_live_abcdefghijklmnop"), std::string::npos) << "secret values are masked";

  // A different spelling of the same host: both normalise to "api.stripe.com", so the vault finds
  // the open request again although the new card has its own qid.
  auto again = create(request({"api.stripe.com:443"}));
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.result->at("request_id"), first.result->at("request_id"));
  EXPECT_EQ(again.result->at("new"), false);

  // Another scope while this one is open.
  auto other = create(request({"files.stripe.com"}));
  EXPECT_EQ(code(other), "access_request_waiting");
}

TEST_F(CreateRequestTest, IncompleteScopesNeedLocalReview) {
  ASSERT_TRUE(v().set_env_binding_with(item_, "STRIPE_KEY", "password", std::nullopt));
  // Folder and project are complete here, so the missing hosts are the only reason for local
  // review.
  auto no_hosts = create(request({}));
  ASSERT_TRUE(no_hosts.ok) << code(no_hosts);
  const auto c = card(no_hosts);
  EXPECT_EQ(c.valid_answers, std::vector{ar::Choice::Deny});
  EXPECT_EQ(c.local_review_reason, std::string(kLocalReviewReason));

  // A folder that does not exist leaves no folder and no project.
  const auto second_agent = vault::testing::add_agent(v(), "gemini", true);
  // A second agent is needed because the first one's request is still open and would turn this one
  // into access_request_waiting.
  auto gone = request({"api.stripe.com"}, second_agent);
  gone.cwd = folder_ / "no-such-folder";
  auto made = create(gone);
  ASSERT_TRUE(made.ok) << code(made);
  EXPECT_TRUE(card(made).cwd.empty());
  EXPECT_FALSE(card(made).project);
  EXPECT_EQ(card(made).valid_answers, std::vector{ar::Choice::Deny});
}

TEST_F(CreateRequestTest, RefusedScopesAreNotVisible) {
  // The host list makes this a placeholder binding, so create checks every requested host against
  // stripe.com.
  ASSERT_TRUE(v().set_env_binding_with(item_, "STRIPE_KEY", "password", std::vector<std::string>{"stripe.com"}));
  std::vector<std::string> seventeen;
  // Gives h00.stripe.com to h16.stripe.com. All are distinct and lie below stripe.com, so only
  // their number can be the reason for the refusal.
  for (int i = 0; i < 17; ++i) seventeen.push_back(fmt::format("h{:02}.stripe.com", i));
  struct Case {
    std::vector<std::string> hosts;
    std::string code;
  };
  // In order: two spellings that normalise to one host, too many hosts, a name that ends in the
  // binding host without a dot before it, and a port the binding does not have. The last case must
  // pass, which shows that the binding itself works. It also depends on the refused cases having
  // stored nothing, or it would be answered as waiting.
  const Case cases[] = {
      {{"API.stripe.com", "api.stripe.com:443"}, "not_visible"},
      {seventeen, "not_visible"},
      {{"evilstripe.com"}, "not_visible"},
      {{"api.stripe.com:8443"}, "not_visible"},
      {{"api.stripe.com"}, ""},
  };
  for (const auto& c : cases) {
    const auto response = create(request(c.hosts));
    EXPECT_EQ(code(response), c.code) << fmt::format("{}", fmt::join(c.hosts, ","));
  }
  // Repeats the last case of the table, so this gets the open request back instead of a refusal.
  EXPECT_EQ(card(create(request({"api.stripe.com"}))).item.delivery, ar::Delivery::Placeholder);
}

TEST_F(CreateRequestTest, EnvironmentOfTheItem) {
  ASSERT_TRUE(v().set_env_binding_with(item_, "STRIPE_KEY", "password", std::nullopt));
  // The environment is left at its default. The refusal below relies on that default being Local,
  // the one declared value that environment_of turns away.
  vault::agents::Declaration local;
  local.project = "app";
  ASSERT_TRUE(v().set_declaration(item_, local));
  EXPECT_EQ(code(create(request({"api.stripe.com"}))), "not_visible");

  vault::agents::Declaration production;
  production.project = "app";
  production.environment = vault::agents::Environment::Production;
  ASSERT_TRUE(v().set_declaration(item_, production));
  vault::policy::DeclarationSources by_default;
  // The same production declaration, now marked as a default, must show up as Unconfirmed and not
  // as Production.
  by_default.environment = vault::policy::DeclarationSource::Default;
  ASSERT_TRUE(v().set_declaration_sources(item_, by_default));
  auto made = create(request({"api.stripe.com"}));
  ASSERT_TRUE(made.ok) << code(made);
  EXPECT_EQ(card(made).item.environment, ar::Environment::Unconfirmed);
}

// Neither a membership nor a question key is added, so the card must show the values that Asking
// starts with.
TEST_F(CreateRequestTest, WithoutAQuestionsTeamTheCardAsksAsALocalMac) {
  ASSERT_TRUE(v().set_env_binding_with(item_, "STRIPE_KEY", "password", std::nullopt));
  auto made = create(request({"api.stripe.com"}));
  ASSERT_TRUE(made.ok) << code(made);
  const auto c = card(made);
  EXPECT_EQ(c.team_id, "local");
  EXPECT_EQ(c.key_id, "0000000000000000");
  EXPECT_EQ(c.asker.device, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(c.asker.relay_device_id, 1u);
  EXPECT_EQ(c.asker.name, "this computer");
}

TEST_F(CreateRequestTest, TheCardNamesThisMacInTheQuestionsTeamAndTheQuestionKey) {
  ASSERT_TRUE(v().set_env_binding_with(item_, "STRIPE_KEY", "password", std::nullopt));
  auto membership =
      vault::testing::sample_seat(std::string(kTeam), {vault::trusted_device::MembershipPurpose::Questions});
  // Differs from the default of 1, so the 9 expected below can only have come from the membership.
  membership.device_id = 9;
  ASSERT_TRUE(v().add_relay_membership(membership));
  // 64 bytes stored; the escaped backslash makes 65, cut back to 64.
  const std::string mac_name = R"(Studio \\)" + std::string(55, 'x');
  // The name is 8 characters up to the backslash plus 56 letters, 64 in all. Escaping makes it 65,
  // and the cut takes one letter off the end, which leaves the 55 in mac_name. Cutting before
  // escaping would give 65.
  ASSERT_TRUE(v().register_trusted_device("7c9e6679-7425-40de-944b-e07fc1f90ae7", R"(Studio \)" + std::string(56, 'x'),
                                          vault::trusted_device::TrustedDeviceKind::Mac, membership.public_key,
                                          std::nullopt));
  // The key must exist before the request is made; otherwise the card would keep the default key
  // id.
  auto question_key = v().ensure_question_key();
  ASSERT_TRUE(question_key);

  auto made = create(request({"api.stripe.com"}));
  ASSERT_TRUE(made.ok) << code(made);
  const auto c = card(made);
  EXPECT_EQ(c.team_id, kTeam);
  EXPECT_EQ(c.key_id, question_key->key_id());
  EXPECT_EQ(c.asker.device, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(c.asker.relay_device_id, 9u);
  EXPECT_EQ(c.asker.name, mac_name) << "the name is escaped, then cut";
}

TEST_F(CreateRequestTest, AnOlderRequestIsConvertedIntoOneThatCanOnlyBeDenied) {
  ASSERT_TRUE(v().set_env_binding_with(item_, "STRIPE_KEY", "password", std::nullopt));
  // An older request has a folder and a reason but no hosts or action, which is why the conversion
  // has to fill in the rest.
  auto older = v().request_access(agent_, item_, "deploy the app", folder_.string());
  ASSERT_TRUE(older);

  auto converted = dispatch_legacy(v(), older->first, project_of_);
  ASSERT_TRUE(converted.ok) << code(converted);
  const auto c = card(converted);
  EXPECT_EQ(c.scope_source, ar::ScopeSource::LegacyIncomplete);
  // The conversion always asks for reading, even though the reason speaks of a deploy.
  EXPECT_EQ(c.action, vault::ActionKind::Read);
  EXPECT_TRUE(c.hosts.empty());
  EXPECT_EQ(c.cwd, folder_.string());
  EXPECT_EQ(c.reason, "deploy the app");
  // The folder and project were found, yet only a denial is offered, because the source is
  // LegacyIncomplete and there are no hosts.
  EXPECT_EQ(c.valid_answers, std::vector{ar::Choice::Deny});
  EXPECT_EQ(c.local_review_reason, std::string(kLocalReviewReason));

  const auto scoped_id = converted.result->at("request_id").get<std::int64_t>();
  // The first id already has a scoped record; the second is larger than both ids seen here, so it
  // matches no request. Both must give the same answer.
  const std::int64_t unavailable[] = {scoped_id, older->first + scoped_id + 1};
  for (const auto id : unavailable) {
    const auto refused = dispatch_legacy(v(), id, project_of_);
    EXPECT_EQ(code(refused), "access_once_unavailable") << id;
    EXPECT_EQ(refused.error->message,
              "This scoped allowance is unavailable or consumed. Check its status; do not repeat the use.");
  }
}

TEST_F(CreateRequestTest, AgentNamesAreEscapedThenCut) {
  ASSERT_TRUE(v().set_env_binding_with(item_, "STRIPE_KEY", "password", std::nullopt));
  auto r = request({"api.stripe.com"});
  // The cut at 64 falls among the 99 plain letters, so nothing of the last character reaches the
  // card, however it is escaped.
  r.agent.name = std::string(99, 'a') + "\u00e9";
  auto made = create(r);
  ASSERT_TRUE(made.ok) << code(made);
  EXPECT_EQ(card(made).agent.name, std::string(64, 'a'));
}

}  // namespace
}  // namespace tovrel::broker::access_once
