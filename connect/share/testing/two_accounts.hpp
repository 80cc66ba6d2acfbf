// Two hosted accounts of one family on the account service in-process on loopback, each on
// a Mac of its own (its own home and key store), for the sharing tests: the first makes the
// family (as the relay's operator opens one) and a vault store, the second joins the group and is confirmed.
// The owner's share code for the peer and the request it draws are made here too.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "connect/account_client/account.hpp"
#include "connect/key_file.hpp"
#include "relay/group/groups.hpp"
#include "relay/hub/hub.hpp"
#include "relay/serving/relay.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::connect::share::testing {

namespace auth = broker::approvals::owner_auth;
using account::ConnectAccount;

inline constexpr std::string_view kStoreVault = "4f1c2e3d-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

struct Mac {
  tovrel::testing::TempDir home;
  tovrel::testing::FakeSecretService keychain;
  key_file::SecretServiceKeyStore store{std::shared_ptr<platform::SecretService>(&keychain, [](auto*) {})};
  std::optional<ConnectAccount> account;
  std::filesystem::path account_file() const {
    return home / ".local/share/tovrel/connect/account.json";
  }
  ConnectAccount& a() { return *account; }
  const std::string& id() const { return account->state().account_id; }
};

class TwoAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto port = tovrel::testing::free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(tovrel_relay::server::Relay::init_empty(relay_config(port)));
    auto started = tovrel_relay::server::Relay::start(relay_config(port), {});
    ASSERT_TRUE(started) << started.error().message;
    server.emplace(std::move(*started));
    make(owner, "Ada's family", "Work Mac");
    make(peer, "Bob", "Home Mac");
    if (HasFatalFailure()) return;
    join_group();
    auto store = owner.a().create_vault_store(kStoreVault, "Family logins");
    ASSERT_TRUE(store) << store.error();
    team = store->team_id;
  }

  tovrel_relay::config::RelayConfig relay_config(std::uint16_t port) const {
    tovrel_relay::config::RelayConfig config;
    config.data_dir = relay_dir.path();
    config.backups_dir = relay_dir / "backups";
    config.public_url = origin;
    config.master_key = SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = io::SocketAddr::loopback_v4(port);
    config.connect.account_routes = true;
    config.accounts_per_day = 20;
    config.accounts_max = 100;
    return config;
  }

  client::ConnectClient client() const { return client::ConnectClient(*sync::relay_http::RelayUrl::parse(origin)); }

  void make(Mac& mac, std::string_view name, std::string_view device) {
    auto made = ConnectAccount::create(client(), mac.store, mac.account_file(), name, device);
    ASSERT_TRUE(made) << made.error();
    mac.account.emplace(std::move(made->first));
  }

  auth::OwnerProof proof(const auth::OwnerAction& action) const {
    return auth::OwnerProof::issue(action, auth::CheckMethod::Passphrase, vault);
  }

  // The owner's code for the peer, typed on the peer's Mac with blanks around it.
  std::pair<ShareLink, SharePeerJoin> code_and_join() {
    auto link = owner.a().start_share(peer.id(), team);
    EXPECT_TRUE(link) << link.error();
    auto join = peer.a().accept_code("  " + std::string(link->code.view()) + "\n");
    EXPECT_TRUE(join) << join.error();
    return {std::move(*link), std::move(*join)};
  }

  // The one join request that the owner's code drew.
  ShareRequest only_request(const ShareLink& link) {
    auto requests = owner.a().share_requests(link);
    EXPECT_TRUE(requests && requests->size() == 1u);
    return std::move(requests->front());
  }

  // The owner invites the peer into a family, the peer joins, the owner confirms it.
  void join_group() {
    auto& hub = *server->hub();
    auto family = tovrel_relay::server::group::create_group(*hub.directory().store(), hub.directory().audit(),
                                                            owner.id(), "family",
                                                            static_cast<std::uint64_t>(std::time(nullptr)));
    ASSERT_TRUE(family) << family.error().message;
    // A loopback relay's invite link is plain http, which the account's own invite refuses.
    auto invite = owner.a().with_token<client::InviteAnswer>(
        [&](const SecretText& token) { return owner.a().client().invite(token, "member"); });
    ASSERT_TRUE(invite) << invite.error();
    auto joined = peer.a().join_group(invite->url.view());
    ASSERT_TRUE(joined) << joined.error();
    const auth::OwnerAction add = owner.a().group_change_action(
        joined->group_id, {auth::ConnectGroupChange::Add{peer.id(), "Bob"}});
    auto confirmed = owner.a().confirm_member(joined->group_id, peer.id(), "Bob", proof(add), vault);
    ASSERT_TRUE(confirmed) << confirmed.error();
  }

  tovrel::testing::TempDir relay_dir;
  std::string origin;
  std::optional<tovrel_relay::server::RunningRelay> server;
  Mac owner;
  Mac peer;
  std::string team;
  const auth::Epoch vault{7};
};

}  // namespace tovrel::connect::share::testing
