// The session of a vault's passes takes its relay's trust from the vault: the pin kept with
// the seat decides over the registry's link, which is a plain file.
#include "sync/relay_client/pass.hpp"

#include <gtest/gtest.h>

#include "common/pin.hpp"
#include "sync/relay_client/test_sign_in_relay.hpp"
#include "sync/vault_access.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::sync::relay {
namespace {

using testing::kTeam;

std::array<std::uint8_t, 32> digest_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> digest{};
  digest.fill(byte);
  return digest;
}

TEST(PassSession, TheVaultsPinDecidesOverTheLinksAndAPinNeedsANodesOwnAddress) {
  vault::testing::TestVault tv;
  auto key = relay_crypto::DeviceKey::generate();
  ASSERT_TRUE(key);
  const std::string origin = "https://relay.example:8443";
  ASSERT_TRUE(tv.vault().store_sync_identity(origin, kTeam, 4, key->public_key(), key->pkcs8()));
  ASSERT_TRUE(tv.vault().set_membership_trust(kTeam, net::pin::Pin(digest_of(0x11)).text(), {"relay2.example:8443"}));

  const struct {
    const char* what;
    std::string url;
    std::optional<std::array<std::uint8_t, 32>> link_pin;
    std::optional<SyncError> refused;
    std::vector<std::string> ways;  // the session's other ways to the relay
  } cases[] = {
      {"the link lost its pin", origin, std::nullopt, std::nullopt, {"relay2.example:8443"}},
      {"the link has the vault's pin", origin, digest_of(0x11), std::nullopt, {}},
      {"the link's pin was changed", origin, digest_of(0x22), SyncError(SyncErrorKind::WrongVault), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayConfig config{tv.path(), c.url, tv.home() / "s.json", tv.home(), {}, c.link_pin};
    SessionSlot slot;
    DirectAccess access(tv.vault());
    auto session = slot.session(config, access);
    if (c.refused) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error(), *c.refused);
      continue;
    }
    ASSERT_TRUE(session) << session.error().debug();
    EXPECT_EQ((*session)->url().pin, digest_of(0x11)) << "the session trusts the vault's pin";
    EXPECT_EQ((*session)->url().other_origins(), c.ways);
  }

  // A pin belongs to a node's own certificate, never to port 443 or to plain http.
  for (const char* url : {"https://relay.example", "http://127.0.0.1:8447"}) {
    RelayConfig config{tv.path(), url, tv.home() / "s.json", tv.home(), {}, digest_of(0x11)};
    EXPECT_EQ(configured_url(config).error(), SyncError(SyncErrorKind::InvalidRelayAddress)) << url;
  }
}

}  // namespace
}  // namespace tovrel::sync::relay
