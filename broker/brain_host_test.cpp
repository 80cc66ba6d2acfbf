/*
 * Checks how a hosting choice becomes a bouncer client, first from what the vault stores and then
 * from a change that is only requested. Both paths have three outcomes that callers must keep
 * apart: an empty value for the brain on this Mac, a remote client, or a sentence for the owner.
 */
#include "broker/brain_host.hpp"

#include <gtest/gtest.h>

#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::brain_host {
namespace {

using vault::bouncer_host::BouncerHostChange;
using vault::bouncer_host::HostKind;

class BrainHosting : public vault::testing::VaultTest {
 protected:
  std::shared_ptr<const http::TlsClient> tls = std::make_shared<const http::TlsClient>(http::TlsClient::build().value());
  // Fills in a complete change to an own server, so each test varies just the address and the
  // token.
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
  auto none = hosting_client(vault(), tls);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "without a choice the brain runs on this Mac";

  // The stored address ends in a slash and a space; the client's address must come back without
  // either.
  ASSERT_TRUE(vault().set_bouncer_host(false, server("https://brain.example.org/ ", "0123456789abcdef-token"), 1));
  auto remote = hosting_client(vault(), tls);
  ASSERT_TRUE(remote.has_value()) << remote.error();
  ASSERT_TRUE(remote->has_value());
  EXPECT_TRUE((*remote)->is_remote());
  EXPECT_EQ((*remote)->address(), "https://brain.example.org");

  // This choice replaces the stored server. The result is an error and not an empty value, so the
  // owner learns why the chosen hosting is not in use.
  BouncerHostChange connect;
  connect.kind = HostKind::Connect;
  connect.url = "https://connect.example.org";
  connect.consent_version = 1;
  ASSERT_TRUE(vault().set_bouncer_host(false, connect, 2));
  EXPECT_EQ(hosting_client(vault(), tls).error(),
            "Tovrel Connect hosting needs the Connect sign-in, which this version does not have yet. The bouncer brain "
            "runs on this Mac.");
}

TEST_F(BrainHosting, ARequestedServerNeedsAVisibleTokenAndAnHttpsAddress) {
  // This token has 17 characters, which is within the 16 to 512 allowed, so its spaces alone cause
  // the refusal.
  EXPECT_EQ(change_client(server("https://brain.example.org", "has a space in it"), tls).error(),
            "Nothing changed. The token of the server is not valid.");
  // The token has exactly 16 characters, the shortest allowed, so the refusal is about the
  // address. Plain http is refused for a server even on a loopback address.
  EXPECT_EQ(change_client(server("http://127.0.0.1:9", "0123456789abcdef"), tls).error(),
            "Nothing changed. The address of the server is refused: A remote bouncer brain must use https://.");
  auto made = change_client(server("https://brain.example.org//", "0123456789abcdef"), tls);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ((*made)->address(), "https://brain.example.org");
  // A default change is not a change to a server, so it gives an empty value and no error.
  BouncerHostChange mac;
  EXPECT_FALSE(change_client(mac, tls)->has_value());
  EXPECT_EQ(vault_message(vault::VaultError(vault::VaultErrorKind::InvalidInput)),
            "Nothing changed. The address must be https:// with a host name, and the token must have 16 to 512 "
            "characters without spaces.");
}

}  // namespace
}  // namespace tovrel::broker::brain_host
