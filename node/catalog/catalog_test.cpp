// The catalogue from a real vault, with the in-process relay checking the values.
#include "node/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include "node/embedded/embedded.hpp"
#include "node/master_key/master_key.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::node::catalog {
namespace {

constexpr std::string_view kGoodValue = "sk_live_51HxAbCdEfGhIjKlMnOpQrStUvWxYz0123456789";

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    backend::NodeConfig config;
    config.dir = dir_.path();
    auto key = master_key::fresh_key();
    ASSERT_TRUE(key);
    config.key = master_key::hex(key->bytes());
    config.origin = "https://node.example.com";
    auto started = tovrel_relay::embedded::EmbeddedRelay().start(std::move(config));
    ASSERT_TRUE(started) << started.error().message;
    node_ = std::move(*started);
  }
  void TearDown() override {
    if (node_) node_->stop();
  }

  vault::Vault& vault() { return vault_.vault(); }

  // An item bound to `variable`; with hosts its value goes as a placeholder.
  std::int64_t item(std::string title, std::string_view value, const std::string& variable,
                    std::optional<std::vector<std::string>> hosts) {
    vault::ItemDraft draft;
    draft.title = std::move(title);
    draft.kind = vault::CredentialKind::ApiKey;
    draft.fields.push_back(vault::testing::field("token", value, true));
    auto added = vault().add(std::move(draft));
    EXPECT_TRUE(added);
    if (!variable.empty()) {
      EXPECT_TRUE(vault().set_env_binding_with(added->id, variable, "token", hosts)) << variable;
    }
    return added->id;
  }
  // An item with nothing a process could take.
  std::int64_t unbound() {
    auto added = vault().add(vault::testing::custom_draft("Notes"));
    EXPECT_TRUE(added);
    return added->id;
  }
  // A cloud agent that the owner let use these items.
  void agent_uses(const std::vector<std::int64_t>& items) {
    auto made = vault().insert_cloud_agent("ci", {}, 7, 4102444800, std::nullopt, true);
    ASSERT_TRUE(made);
    for (const auto id : items) ASSERT_TRUE(vault().add_agent_exception(*made, id, vault::exceptions::ExceptionKind::Only));
  }

  tovrel::testing::TempHome home_;
  vault::testing::TestVault vault_;
  tovrel::testing::TempDir dir_;
  std::unique_ptr<backend::RunningNode> node_;
};

TEST_F(Catalog, EveryCandidateIsOfferedOrLeftOutWithItsReason) {
  const std::vector<std::string> stripe{"api.stripe.com"};
  const auto offered = item("Stripe", kGoodValue, "STRIPE_KEY", stripe);
  const auto with_port = item("Internal", kGoodValue, "INTERNAL_KEY", std::vector<std::string>{"api.example.com:8443"});
  struct Case {
    std::int64_t id;
    const char* reason;
  };
  const auto archived = item("Old", kGoodValue, "OLD_KEY", stripe);
  ASSERT_TRUE(vault().set_archived(archived, true));
  const Case cases[] = {
      {archived, "archived"},
      {unbound(), "no process field"},
      {item("As itself", kGoodValue, "PLAIN_KEY", std::nullopt), "not in placeholder mode"},
      {item("Suffix", kGoodValue, "SUFFIX_KEY", std::vector<std::string>{"co.uk"}), "a placeholder host is a public suffix"},
      {item("Base", kGoodValue, "OPENAI_BASE_URL", stripe), "a variable name that the node does not take"},
      {item("Weak", "aaaa", "WEAK_KEY", stripe), "the value breaks the rules of the node"},
  };
  std::vector<std::int64_t> used{offered, with_port};
  for (const auto& c : cases) used.push_back(c.id);
  agent_uses(used);

  AcceptedValues accepted;
  auto mirror = build(vault(), *node_, accepted, {});
  ASSERT_TRUE(mirror) << mirror.error().message;
  ASSERT_EQ(mirror->items.size(), 2u);
  EXPECT_EQ(mirror->items[0].env_name, "STRIPE_KEY");
  EXPECT_EQ(mirror->items[0].hosts, stripe);
  EXPECT_EQ(mirror->items[0].environment, "production") << "an item without a declaration";
  EXPECT_EQ(mirror->items[1].hosts, std::vector<std::string>{"api.example.com:8443"});
  EXPECT_EQ(mirror->uid_index.at(mirror->items[0].uid), offered);
  EXPECT_EQ(mirror->uid_index.at(mirror->items[1].uid), with_port);
  ASSERT_EQ(mirror->agents.size(), 1u);
  EXPECT_EQ(mirror->agents[0].agent, 7u);
  EXPECT_EQ(mirror->agents[0].uids.size(), 2u);

  std::map<std::int64_t, std::string> left(mirror->left_out.begin(), mirror->left_out.end());
  EXPECT_EQ(left.size(), std::size(cases));
  for (const auto& c : cases) EXPECT_EQ(left[c.id], c.reason) << "item " << c.id;
  // A value that passed is cached by revision; one that failed is tested again next time.
  EXPECT_TRUE(accepted.contains(offered));
  EXPECT_FALSE(accepted.contains(cases[5].id));
}

TEST_F(Catalog, NodeNamesHaveNoControlsAndAtMost64Bytes) {
  EXPECT_EQ(node_name("\x01\t \x7f", 42), "Item 42");
  EXPECT_EQ(node_name(std::string(70, 'a'), 1), std::string(64, 'a'));
  EXPECT_EQ(node_name(" Stripe\nlive ", 3), "Stripe live");
  EXPECT_EQ(node_name(std::string(63, 'a') + "\xc3\xa9", 4), std::string(63, 'a')) << "cut at a character boundary";
}

}  // namespace
}  // namespace tovrel::node::catalog
