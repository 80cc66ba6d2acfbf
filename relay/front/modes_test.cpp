/*
 * Pins which routes connect mode and vault stores refuse, along with the codes and some exact
 * texts of the errors. The cases go through the real route table, so moving or renaming a route
 * can change their results.
 */
#include "relay/front/modes.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::server::http {
namespace {

TEST(ConnectMode, KeepsTheAccountServiceAndSyncAndRetiresTheRest) {
  // Each row holds a method, a path and whether connect mode retires it. False covers both kept
  // routes and requests that fail in routing for another reason.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"GET", "/v1/me", false},
      {"GET", "/v1/sync/head", false},
      {"POST", "/v1/auth/token", false},
      {"GET", "/v1/account", false},
      {"DELETE", "/v1/account/vaults/x", false},
      {"GET", "/v1/tunnel/nodes", false},
      {"GET", "/v1/members", true},
      {"POST", "/mcp", true},
      {"GET", "/mcp", true},
      {"GET", "/p/tovrel_ses_x/y", true},
      {"PATCH", "/v1/teams", true},           // every method there is retired
      {"GET", "/v1/sync/receipt", false},      // POST there is kept: method_not_allowed follows
      {"GET", "/v1/nothing", false},           // not_found follows
      {"DELETE", "/v1/devices/abc", false},    // a bad parameter is not_found
      {"GET", "/v1/accounts", false},          // no such path
  };
  for (const auto& [method, path, retired] : cases) {
    EXPECT_EQ(retired_in_connect_mode(method, path), retired) << method << " " << path;
  }
  EXPECT_EQ(hosted_retired().code, "hosted_retired");
  EXPECT_EQ(team_vaults_retired().message,
            "Shared team vaults, agent runs, and the proxy are off on this relay. A team runs them on its own Tovrel "
            "node (ADR 0037).");
}

TEST(VaultStore, ServesSyncAndTheCallersOwnViewOnly) {
  // Every tag here must return an empty success.
  for (auto tag : {Endpoint::Me, Endpoint::ListDevices, Endpoint::GetSyncHead, Endpoint::GetSnapshot,
                   Endpoint::PutSnapshot, Endpoint::PostReceipt, Endpoint::DeleteSync}) {
    EXPECT_TRUE(vault_store_allows(tag)) << int(tag);
  }
  // Tags outside the allowed list get forbidden with a fixed text.
  auto members = vault_store_allows(Endpoint::ListMembers);
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().code, "forbidden");
  EXPECT_EQ(members.error().message,
            "A vault store of Tovrel Connect serves relay sync only; its devices come from the account.");
  // A store lists its devices but does not enroll any.
  EXPECT_FALSE(vault_store_allows(Endpoint::EnrollDevice));
}

}  // namespace
}  // namespace tovrel_relay::server::http
