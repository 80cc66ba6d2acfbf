/*
 * Checks the digests first on plain strings, then against a vault holding one agent, one item, a
 * live device and a removed one. The vault tests compare names_in_vault with names_here on the
 * names that were registered, and ask names_hold whether the digest in an action matches the
 * vault. They share the records that the first SetUp makes.
 */
#include "questions/feed_names.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "questions/feed_action.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::questions::feed {
namespace {

using vault::testing::add_custom;

TEST(NamesDigest, IsTheHashOfTheNulJoinedNames) {
  // The length is given because a string built from the literal alone would end at the first NUL
  // and hold just "a".
  const std::string joined("a\0b\0c", 5);
  EXPECT_EQ(names_digest("a", "b", "c"), codec::hex_encode(crypto::sha256(crypto::view(joined))));
  // The separators keep names from sliding into each other.
  EXPECT_NE(names_digest("ab", "", "c"), names_digest("a", "b", "c"));
}

TEST(NamesHere, OneDigestUnlessTheShownTitleDiffers) {
  struct Case {
    std::string name;
    std::string title;
    std::size_t digests;
  };
  const std::vector<Case> cases = {
      {"short plain title", "Stripe key", 1},
      {"title over 128 bytes", std::string(200, 't'), 2},
      {"title with a tab", "a\tb", 2},  // a space when cleaned, "?" when only shown
  };
  for (const auto& tc : cases) {
    const auto digests = names_here("Claude", tc.title, "Mac mini");
    ASSERT_EQ(digests.size(), tc.digests) << tc.name;
    // The stored title comes first, with its tab shown as "?"; the digest of the cleaned title
    // follows it.
    EXPECT_EQ(digests.front(), names_digest("Claude", tc.title == "a\tb" ? "a?b" : tc.title, "Mac mini")) << tc.name;
  }
  EXPECT_EQ(names_here(" \t ", "x", "d").front(), names_digest("Agent", "x", "d"));
}

class NamesInVault : public vault::testing::SharedVaultTest {
 protected:
  void SetUp() override {
    // SetUp runs before every test on a new fixture object, so the ids are static and a zero
    // agent_ marks the first run. Without the guard each test would register the same agent and
    // devices again.
    if (agent_ == 0) {
      auto registered = vault().register_agent("Codex CLI");
      ASSERT_TRUE(registered);
      agent_ = registered->agent.id;
      item_ = static_cast<std::uint64_t>(add_custom(vault(), "Deploy key"));
      add_device("aa11bb22-cc33-4d44-8e55-f66a77b88c99", "Studio Mac", false);
      add_device("dd11bb22-cc33-4d44-8e55-f66a77b88c99", "Old Mac", true);
    }
  }
  void add_device(std::string_view uuid, std::string_view name, bool removed) {
    auto key = crypto::P256Key::generate();
    ASSERT_TRUE(key);
    ASSERT_TRUE(vault().register_trusted_device(uuid, name, vault::trusted_device::TrustedDeviceKind::Mac,
                                                key->public_key(), std::nullopt));
    // Registered first and then removed, so the case differs from a uuid that was never known.
    if (removed) {
      ASSERT_TRUE(vault().remove_trusted_device(uuid));
    }
  }
  static constexpr std::string_view kMac = "aa11bb22-cc33-4d44-8e55-f66a77b88c99";
  static inline std::uint64_t agent_ = 0;
  static inline std::uint64_t item_ = 0;
};

TEST_F(NamesInVault, GivesTheDigestsOfTheStoredNames) {
  const auto names = names_in_vault(vault(), agent_, item_, kMac);
  ASSERT_TRUE(names);
  ASSERT_TRUE(*names);
  EXPECT_EQ(**names, names_here("Codex CLI", "Deploy key", "Studio Mac"));
}

TEST_F(NamesInVault, SomethingMissingIsNoNamesNotAnError) {
  struct Case {
    std::string name;
    std::uint64_t agent;
    std::uint64_t item;
    std::string device;
  };
  // Each case breaks one of the three lookups and leaves the other two valid. The largest 64-bit
  // number is past the signed range of item keys and must count as missing, not wrap to -1.
  const std::vector<Case> cases = {
      {"unknown agent", agent_ + 100, item_, std::string(kMac)},
      {"unknown item", agent_, item_ + 100, std::string(kMac)},
      {"item number beyond any row id", agent_, ~std::uint64_t{0}, std::string(kMac)},
      {"deleted device", agent_, item_, "dd11bb22-cc33-4d44-8e55-f66a77b88c99"},
      {"unknown device", agent_, item_, "ee11bb22-cc33-4d44-8e55-f66a77b88c99"},
  };
  for (const auto& tc : cases) {
    const auto names = names_in_vault(vault(), tc.agent, tc.item, tc.device);
    ASSERT_TRUE(names) << tc.name;
    EXPECT_FALSE(*names) << tc.name;
  }
}

TEST_F(NamesInVault, NamesHoldOnlyForWhatTheOwnerSaw) {
  RemovalAction action;
  action.agent = agent_;
  struct Case {
    std::string name;
    std::optional<std::string> names;
    ExceptionKind kind;
    bool holds;
  };
  const std::string seen = names_here("Codex CLI", "Deploy key", "Studio Mac").front();
  // Without names an action holds only for the kind Only; with names the digest has to match this
  // vault's. The last case differs in the device name alone, which is enough to fail.
  const std::vector<Case> cases = {
      {"no names, only", std::nullopt, ExceptionKind::Only, true},
      {"no names, never", std::nullopt, ExceptionKind::Never, false},
      {"no names, always ask", std::nullopt, ExceptionKind::AlwaysAsk, false},
      {"the names this vault shows", seen, ExceptionKind::Never, true},
      {"names of another device", names_here("Codex CLI", "Deploy key", "Old Mac").front(), ExceptionKind::Never,
       false},
  };
  for (const auto& tc : cases) {
    action.names = tc.names;
    action.kind = tc.kind;
    EXPECT_EQ(names_hold(vault(), action, agent_, item_, kMac), tc.holds) << tc.name;
  }
  // The kind is still Never from the last case. The digest is right for item_, but the item asked
  // for does not exist, so there is nothing to match it with.
  action.names = seen;
  EXPECT_FALSE(names_hold(vault(), action, agent_, item_ + 100, kMac));
}

}  // namespace
}  // namespace tovrel::questions::feed
