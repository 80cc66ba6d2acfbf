// The team client against the relay in-process on loopback: a device signs in with its key
// kept in a key file, lists the members and items, and after the relay restarts (which signs
// every device out) renews its token once and carries on; a client with a saved token gets
// the 401 as the relay's error.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "relay/cli_team/client.hpp"
#include "relay/cli_team/devicekey.hpp"
#include "relay/cli_team/owner.hpp"
#include "relay/cli_team/release.hpp"
#include "relay/cli_team/reply.hpp"
#include "relay/cli_team/signin.hpp"
#include "relay/directory/directory.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/records_api/host_release.hpp"
#include "relay/records_api/items.hpp"
#include "relay/records_api/runs.hpp"
#include "relay/runs/hostkeys.hpp"
#include "relay/records_api/team.hpp"
#include "relay/serving/relay.hpp"
#include "tests/e2e/relay_team_fixture.hpp"

namespace tovrel_relay::cli {
namespace {

using client::Client;
using client::Method;
using tovrel::json::Json;

using TeamClientOverHttp = testing::TeamRelayTest;

TEST_F(TeamClientOverHttp, ADeviceSignsInWithItsKeyFileListsAndRenewsItsTokenAfterARestart) {
  auto keys = devicekey::store();
  ASSERT_TRUE(keys);
  ASSERT_TRUE((*keys)->save(origin_, team_, owner_key_));

  auto relay = server::Relay::start(settings(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  auto owner = Client::member(device_settings());
  ASSERT_TRUE(owner) << owner.error().message;

  auto collection = owner->ok<api::Created>(Method::Post, "/v1/collections", Json{{"name", "ops"}}.dump());
  ASSERT_TRUE(collection) << collection.error().message;
  const Json item{{"collection_id", collection->id},
                  {"name", "STRIPE_KEY"},
                  {"env_name", "STRIPE_KEY"},
                  {"uid", std::string(32, 'a')},
                  {"sealed", device::encode_b64(std::vector<std::uint8_t>(40, 9))},
                  {"hosts", {"api.stripe.com"}},
                  {"environment", "staging"},
                  {"allow_broad_host", false}};
  auto created = owner->call<api::ItemCreated>(Method::Post, "/v1/items", item.dump(), client::kCallLimit);
  ASSERT_TRUE(created);

  auto members = owner->ok<api::MemberList>(Method::Get, "/v1/members");
  ASSERT_TRUE(members) << members.error().message;
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].name, "ada");
  EXPECT_EQ((*members)[0].role, api::Role::owner);

  // The restart signs every device out: the next call meets a 401 and signs in again.
  auto stale = owner->ok<api::MeView>(Method::Get, "/v1/me");
  ASSERT_TRUE(stale);
  relay->stop();
  auto restarted = server::Relay::start(settings(), {});
  ASSERT_TRUE(restarted) << restarted.error().message;

  auto items = owner->ok<api::ItemList>(Method::Get, "/v1/items");
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].env_name, "STRIPE_KEY");
  EXPECT_EQ((*items)[0].collection, "ops");
}

TEST_F(TeamClientOverHttp, ATokenClientGetsThe401AsTheRelaysErrorAndTriesNoSignIn) {
  auto relay = server::Relay::start(settings(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  Client stale(origin_, tovrel::SecretText(std::string_view("tvr_not_a_token")), std::nullopt);
  auto raw = stale.raw(Method::Get, "/v1/me", std::nullopt, std::nullopt, client::kCallLimit);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 401);
  auto me = stale.ok<api::MeView>(Method::Get, "/v1/me");
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().status, 401);
  EXPECT_EQ(me.error().exit_code, kExitRelay);
  EXPECT_FALSE(me.error().retryable);
  EXPECT_TRUE(me.error().message.starts_with("relay: " + me.error().code + ": ")) << me.error().message;
}

TEST_F(TeamClientOverHttp, ARelayThatNamesAnotherOriginRefusesTheSignInAsTheUsersToMend) {
  auto relay = server::Relay::start(settings(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  const std::string other = "http://localhost:" + std::to_string(port_);
  auto signed_in = Client::with_device(other, std::nullopt, std::nullopt, team_, std::move(owner_key_));
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().exit_code, kExitUsage);
  EXPECT_EQ(signed_in.error().message, "The relay calls itself " + origin_ + "; your settings say " + other + ".");
}

TEST_F(TeamClientOverHttp, ARefusedConnectionIsUnsentAndNamesTheRefusal) {
  Client nobody(origin_, std::nullopt, std::nullopt);
  auto reply = nobody.call<api::MeView>(Method::Get, "/v1/me", std::nullopt, client::kCallLimit);
  ASSERT_FALSE(reply);
  const auto* unsent = std::get_if<client::CallError::Unsent>(&reply.error().value);
  ASSERT_NE(unsent, nullptr);
  EXPECT_EQ(unsent->message, "Cannot reach the relay: connection refused.");
  const CliError cli = std::move(reply.error()).into_cli();
  EXPECT_EQ(cli.code, "transport_error");
  EXPECT_TRUE(cli.retryable);
}

TEST_F(TeamClientOverHttp, TheOwnersKeyHolderDevicePassesTheOwnerCheckOfItsOwnTeamOnly) {
  auto keys = devicekey::store();
  ASSERT_TRUE(keys);
  ASSERT_TRUE((*keys)->save(origin_, team_, owner_key_));
  auto relay = server::Relay::start(settings(), {});
  ASSERT_TRUE(relay) << relay.error().message;

  auto owner = host::check_owner(device_settings());
  ASSERT_TRUE(owner) << owner.error().message;
  EXPECT_EQ(owner->me.team_id, team_);
  EXPECT_TRUE(owner->me.key_holder);

  // A saved owner token used with settings that select another team.
  Client fresh(origin_, std::nullopt, std::nullopt);
  auto granted = signin::sign_in_timeout(fresh, team_, owner_key_, client::kCallLimit);
  ASSERT_TRUE(granted);
  settings::Settings other;
  other.relay_url = origin_;
  other.team = *ids::TeamId::generate();
  other.token = std::move(granted->token);
  auto refused = host::check_owner(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The relay owner identity does not match the selected stable team id.");
  EXPECT_EQ(refused.error().exit_code, kExitUsage);
}

// The owner's host answers two runs of an agent: it releases the first with the item's key
// sealed to the run, which the relay opens and starts, and denies the second.
TEST_F(TeamClientOverHttp, TheOwnersHostReleasesOneRunAndDeniesAnother) {
  auto keys = devicekey::store();
  ASSERT_TRUE(keys);
  ASSERT_TRUE((*keys)->save(origin_, team_, owner_key_));
  auto relay = server::Relay::start(settings(), {});
  ASSERT_TRUE(relay) << relay.error().message;
  auto owner = host::check_owner(device_settings());
  ASSERT_TRUE(owner) << owner.error().message;
  const Client& host = owner->client;

  const std::string uid = *hostkeys::new_uid();
  auto item_key = *hostkeys::new_key();
  const auto sealed = *hostkeys::seal_item(item_key.bytes(), uid, tovrel::crypto::view("ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8"));
  auto collection = host.ok<api::Created>(Method::Post, "/v1/collections", Json{{"name", "code"}}.dump());
  ASSERT_TRUE(collection) << collection.error().message;
  ASSERT_TRUE(host.ok<api::Created>(Method::Post, "/v1/grants",
                                    Json{{"collection_id", collection->id}, {"member_id", owner->me.member_id.value}}.dump()));
  auto item = host.call<api::ItemCreated>(
      Method::Post, "/v1/items",
      Json{{"collection_id", collection->id}, {"name", "GitHub"}, {"env_name", "GH_TOKEN"}, {"uid", uid},
           {"sealed", device::encode_b64(sealed)}, {"hosts", {"api.github.com"}}, {"environment", "development"},
           {"allow_broad_host", false}}
          .dump(),
      client::kCallLimit);
  ASSERT_TRUE(item);
  auto agent = host.ok<api::Issued>(Method::Post, "/v1/agents", Json{{"name", "ci"}}.dump());
  ASSERT_TRUE(agent) << agent.error().message;
  const Client as_agent(origin_, agent->secret.clone(), std::nullopt);

  keystore::KeyEntry entry;
  entry.relay_url = origin_;
  entry.team = "Platform";
  entry.team_id = team_;
  entry.uid = uid;
  entry.name = "GitHub";
  entry.env_name = "GH_TOKEN";
  entry.environment = "development";
  entry.hosts = {"api.github.com"};
  entry.key = tovrel::SecretText(std::string_view(device::encode_b64(item_key.bytes())));
  const std::string run_body = Json{{"items", {item->id.value}}, {"command", {"ls"}}, {"purpose", "look"}}.dump();

  for (const bool release : {true, false}) {
    auto run = as_agent.call<api::RunView>(Method::Post, "/v1/runs", run_body, client::kCallLimit);
    ASSERT_TRUE(run) << std::move(run.error()).into_cli().message;
    auto waiting = host.call<api::HostRequestList>(Method::Get, "/v1/host/requests?wait=1", std::nullopt,
                                                   client::kCallLimit);
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->size(), 1u);
    const auto& request = waiting->front();
    EXPECT_EQ(request.run_id, run->run_id);
    auto sent = release ? host::send_release(team_, host, request, std::span(&entry, 1), "Approved on the host.")
                        : host::send_deny(host, request, "Denied on the host.");
    ASSERT_TRUE(sent) << sent.error().message;
    auto seen = as_agent.call<api::RunView>(Method::Get, "/v1/runs/" + std::to_string(run->run_id.value),
                                            std::nullopt, client::kCallLimit);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status, release ? api::RunStatus::ready : api::RunStatus::denied);
    if (!release) {
      EXPECT_EQ(seen->note, "Denied on the host.");
    }
  }

  // An entry of another team is never sealed for this one.
  keystore::KeyEntry foreign = std::move(entry);
  foreign.team_id = *ids::TeamId::generate();
  api::HostRequestView request;
  request.run_key = device::encode_b64(std::vector<std::uint8_t>(32, 1));
  auto refused = host::send_release(team_, host, request, std::span(&foreign, 1), "why");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The item key does not belong to this host's team.");
}

}  // namespace
}  // namespace tovrel_relay::cli
