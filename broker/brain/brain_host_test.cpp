/*
 * Tests how a chosen bouncer host turns into a client, and what has to hold before the choice
 * changes. The first two tests feed stored and requested choices to hosting_client and
 * change_client and compare addresses and refusal sentences. The third runs switch_host against a
 * vault in a slot, with owner proofs and head placement callbacks that count their calls. Its
 * steps share that vault and that counter, so their order matters.
 */
#include "broker/brain/brain_host.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::brain_host {
namespace {

using vault::bouncer_host::BouncerHostChange;
using vault::bouncer_host::HostKind;

class BrainHosting : public vault::testing::VaultTest {
 protected:
  std::shared_ptr<const http::TlsClient> tls = std::make_shared<const http::TlsClient>(http::TlsClient::build().value());
  // The consent version is set here because the tests store this change in a vault as well as
  // build clients from it.
  static BouncerHostChange server(std::string url, std::string token) {
    BouncerHostChange c;
    c.kind = HostKind::OwnServer;
    c.url = std::move(url);
    c.bearer = SecretText(token);
    c.consent_version = 1;
    return c;
  }
};

TEST_F(BrainHosting, TheStoredChoiceBecomesTheClientOfItsHost) {
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // a remote host is chosen. An empty inner value is therefore a success, not an error.
  auto none = hosting_client(vault(), tls);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "without a choice the brain runs on this computer";

  // The stored address ends in a slash and a space; the client's address below must have lost
  // both.
  ASSERT_TRUE(vault().set_bouncer_host(false, server("https://brain.example.org/ ", "0123456789abcdef-token"), 1));
  auto remote = hosting_client(vault(), tls);
  ASSERT_TRUE(remote.has_value()) << remote.error();
  ASSERT_TRUE(remote->has_value());
  EXPECT_TRUE((*remote)->is_remote());
  EXPECT_EQ((*remote)->address(), "https://brain.example.org");

  BouncerHostChange connect;
  // A stored Connect choice must give an error rather than an empty result, which would look the
  // same as no choice at all.
  connect.kind = HostKind::Connect;
  connect.url = "https://connect.example.org";
  connect.consent_version = 1;
  ASSERT_TRUE(vault().set_bouncer_host(false, connect, 2));
  EXPECT_EQ(hosting_client(vault(), tls).error(),
            "Tovrel Connect hosting needs the Connect sign-in, which this version does not have yet. The bouncer brain "
            "runs on this computer.");
}

TEST_F(BrainHosting, ARequestedServerNeedsAVisibleTokenAndAnHttpsAddress) {
  EXPECT_EQ(change_client(server("https://brain.example.org", "has a space in it"), tls).error(),
            "Nothing changed. The token of the server is not valid.");
  // Plain http is refused even for a loopback address, so a local test server gets no exception.
  EXPECT_EQ(change_client(server("http://127.0.0.1:9", "0123456789abcdef"), tls).error(),
            "Nothing changed. The address of the server is refused: A remote bouncer brain must use https://.");
  // This token has exactly 16 characters, the shortest length the last sentence of this test
  // allows. Both trailing slashes must go from the address.
  auto made = change_client(server("https://brain.example.org//", "0123456789abcdef"), tls);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ((*made)->address(), "https://brain.example.org");
  // A change left at its defaults is a valid request that yields no client.
  BouncerHostChange mac;
  EXPECT_FALSE(change_client(mac, tls)->has_value());
  EXPECT_EQ(vault_message(vault::VaultError(vault::VaultErrorKind::InvalidInput)),
            "Nothing changed. The address must be https:// with a host name, and the token must have 16 to 512 "
            "characters without spaces.");
}

TEST_F(BrainHosting, ASwitchNeedsTheProofOfThatChangeAndItsHeadSetsFirst) {
  tovrel::testing::TempHome home;
  ASSERT_TRUE(files::ensure_private_dir(paths::data_dir() / "vaults"));
  auto created = vault::Vault::create(paths::data_dir() / "vaults" / "brain.db", vault::testing::kTestPassphrase);
  ASSERT_TRUE(created && created->unlock(vault::testing::kTestPassphrase));
  // switch_host takes a shared slot instead of a vault, so this test opens its own vault and moves
  // it in.
  auto slot = std::make_shared<vault::VaultSlot>();
  slot->vault.emplace(std::move(*created));
  auto& open = *slot->vault;
  const auto target = server("https://brain.example.org", "0123456789abcdef-token");
  // A proof is tied to the purpose, the target and the vault's current epoch, so each switch below
  // asks for its own.
  const auto proof_of = [&](Purpose purpose) {
    return approvals::owner_auth::OwnerProof::issue(host_action(purpose, target), approvals::owner_auth::CheckMethod::TouchId,
                                                    open.epoch());
  };
  int placed = 0;
  const PlaceHeads fails = [&](const bouncer::BouncerClient&) -> Expected<void, std::string> {
    ++placed;
    return std::unexpected(std::string("The server refused the head set."));
  };
  const PlaceHeads works = [&](const bouncer::BouncerClient& c) -> Expected<void, std::string> {
    ++placed;
    EXPECT_EQ(c.address(), "https://brain.example.org");
    return {};
  };
  EXPECT_EQ(switch_host(slot, Purpose::Hosting, target, proof_of(Purpose::Training), tls, works, 1).error(),
            "The owner check was for another action. Tovrel did nothing.");
  // The action matches this time, so the age of 61 seconds is what gets the proof refused.
  auto stale = proof_of(Purpose::Hosting);
  stale.issued_at -= std::chrono::seconds(61);
  EXPECT_EQ(switch_host(slot, Purpose::Hosting, target, stale, tls, works, 1).error(),
            "The owner check is too old. Confirm again. Tovrel did nothing.");
  EXPECT_EQ(switch_host(slot, Purpose::Hosting, target, proof_of(Purpose::Hosting), tls, fails, 1).error(),
            "Nothing changed: the head sets must be on the new host first. The server refused the head set.");
  // A failed placement must leave no stored host. The count of 1 also shows that the two calls
  // refused for their proofs never reached the callback.
  EXPECT_FALSE(*open.bouncer_host(false));
  EXPECT_EQ(placed, 1);

  // The callback that fails is passed on purpose: a training switch succeeds with it because it
  // does not call it.
  ASSERT_TRUE(switch_host(slot, Purpose::Training, target, proof_of(Purpose::Training), tls, fails, 2));
  EXPECT_EQ(placed, 1) << "training places no head sets";
  ASSERT_TRUE(switch_host(slot, Purpose::Hosting, target, proof_of(Purpose::Hosting), tls, works, 3));
  EXPECT_EQ(placed, 2);
  EXPECT_EQ((*open.bouncer_host(false))->url, "https://brain.example.org");

  // This token has 15 characters, one too few. Its proof is issued for this very target, since
  // proof_of covers the other one, so the refusal comes from the token and not from the owner
  // check.
  const auto short_token = server("https://brain.example.org", "0123456789abcde");
  const auto proof = approvals::owner_auth::OwnerProof::issue(host_action(Purpose::Hosting, short_token),
                                                              approvals::owner_auth::CheckMethod::TouchId, open.epoch());
  EXPECT_EQ(switch_host(slot, Purpose::Hosting, short_token, proof, tls, works, 4).error(),
            "Nothing changed. The address must be https:// with a host name, and the token must have 16 to 512 "
            "characters without spaces.");
}

}  // namespace
}  // namespace tovrel::broker::brain_host
