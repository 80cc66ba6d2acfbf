/*
 * Runs a real node through its backend interface and then reads the team databases with SQL, so
 * both the answers and the stored rows are checked. The fixture starts one node for the whole
 * suite and its tests share it. Each fixture test makes its own team, which keeps the row counts
 * of one test out of the others. The last test starts a second node without a tailnet, because the
 * shared one cannot show that refusal.
 */
#include "node/embedded/operations.hpp"

#include <gtest/gtest.h>

#include "node/embedded/embedded.hpp"
#include "relay/admin/collections.hpp"
#include "relay/admin/items.hpp"
#include "relay/device/keys.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::embedded {
namespace {

using namespace tovrel::node::backend;

// One node per suite, started through the backend as the desktop app starts it, on the
// tailnet so that it makes pairing codes.
class NodeOperations : public ::testing::Test {
 protected:
  // The started node leaves its owning pointer for a raw static, so from here on TearDownTestSuite
  // is what frees it.
  static void SetUpTestSuite() {
    dir_ = new tovrel::testing::TempDir();
    NodeConfig config;
    config.dir = dir_->path();
    config.key = tovrel::SecretText(std::string(64, 'a'));
    config.origin = "https://100.64.0.7:8444";
    NodeTailnet tailnet{"https://100.64.0.7:8444", std::nullopt, tovrel::io::SocketAddr::loopback_v4(0), false};
    auto started = EmbeddedRelay().start_on_tailnet(std::move(config), tailnet);
    ASSERT_TRUE(started) << started.error().message;
    node_ = started->release();
  }
  static void TearDownTestSuite() {
    // The order matters: the node stops before it is deleted, and the directory it was configured
    // with goes last.
    node_->stop();
    delete node_;
    delete dir_;
  }

  // Host and environment are fixed, so two items with the same arguments are equal as catalogue
  // entries, and a change of name alone shows up as an update.
  static CatalogItem item(std::string uid, std::string env_name, std::string name = "GitHub token") {
    CatalogItem out;
    out.uid = std::move(uid);
    out.name = std::move(name);
    out.env_name = std::move(env_name);
    out.hosts = {"api.github.com"};
    out.environment = "development";
    return out;
  }
  // A uid of 32 equal characters: different letters give different items, and the same letter
  // names the same item in every team.
  static std::string uid(char c) { return std::string(32, c); }

  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string. A failure yields an empty id.
  std::string team() {
    auto made = node_->create_team("Personal");
    EXPECT_TRUE(made) << made.error().message;
    return made.value_or("");
  }
  // Reaches below the backend interface to the team's own core. The double dereference requires a
  // team that exists, and the cast throws if the node is of another class.
  static server::Core& core(const std::string& team) {
    return **dynamic_cast<EmbeddedNode&>(*node_).core(team);
  }
  // Gives the first column of the first row, so it also serves to read a single id.
  static std::int64_t count(const std::string& team, const std::string& sql) {
    return core(team).store()->with([&](tovrel::sql::Connection& conn) -> std::int64_t {
      auto stmt = conn.prepare(sql);
      // A statement that does not prepare, a failing step and a result without rows all give -1,
      // which no real count can equal.
      if (!stmt || !stmt->step().value_or(false)) return -1;
      return stmt->column_int(0);
    });
  }

  static inline tovrel::testing::TempDir* dir_ = nullptr;
  static inline RunningNode* node_ = nullptr;
};

TEST_F(NodeOperations, TheCatalogueCollectionFollowsTheCatalogue) {
  const auto id = team();
  ASSERT_TRUE(node_->has_team(id));
  // Nothing has been synced yet, so the collection can only come from the creation of the team.
  EXPECT_EQ(count(id, "SELECT count(*) FROM collection WHERE name = 'cloud' AND policy LIKE '%ask%'"), 1)
      << "a new team has its catalogue collection";
  EXPECT_EQ(count(id, "SELECT count(*) FROM access_grant g JOIN member m ON m.id = g.member_id WHERE m.role = 'owner'"),
            1);

  const auto a = item(uid('a'), "GITHUB_TOKEN"), b = item(uid('b'), "NPM_TOKEN", "npm");
  auto renamed = b;
  renamed.name = "npm publish";
  // The steps build on each other: each sync starts from the rows that the one before it left. The
  // four numbers are the items created, updated, archived and unchanged. With a and b stored,
  // renaming b gives 0, 1, 0, 1.
  const struct {
    const char* name;
    std::vector<CatalogItem> catalog;
    CatalogSyncCounts want;
  } steps[] = {
      {"first sync", {a, b}, {2, 0, 0, 0}},
      {"the same again", {a, b}, {0, 0, 0, 2}},
      {"one renamed", {a, renamed}, {0, 1, 0, 1}},
      {"an empty catalogue", {}, {0, 0, 2, 0}},
      {"an archived item comes back", {a}, {0, 1, 0, 0}},
  };
  for (const auto& step : steps) {
    auto counts = node_->sync_items(id, step.catalog);
    ASSERT_TRUE(counts) << step.name << ": " << counts.error().message;
    EXPECT_EQ(*counts, step.want) << step.name;
  }
  // After five syncs there are still two rows: a is live again and b stays archived, since leaving
  // the catalogue never deletes a row.
  EXPECT_EQ(count(id, "SELECT count(*) FROM item"), 2) << "updated, never created twice";

  // These run while only a is live. An empty message means that only the refusal is checked, not
  // its wording.
  const struct {
    const char* name;
    std::vector<CatalogItem> catalog;
    std::string message;
  } refused[] = {
      {"one uid twice", {a, item(uid('a'), "OTHER_TOKEN")}, "Two catalog items have the same uid."},
      {"a relay variable", {item(uid('c'), "OPENAI_BASE_URL")}, "The variable name is one that the relay sets itself."},
      {"a broad host", {[] {
         // The helper fixes the hosts, so a lambda called on the spot changes them for this one
         // entry.
         auto broad = item(uid('d'), "D_TOKEN");
         broad.hosts = {"github.io"};
         return broad;
       }()},
       ""},
  };
  for (const auto& r : refused) {
    const auto items = count(id, "SELECT count(*) FROM item");
    auto counts = node_->sync_items(id, r.catalog);
    ASSERT_FALSE(counts) << r.name;
    if (!r.message.empty()) {
      EXPECT_EQ(counts.error().message, r.message) << r.name;
    }
    EXPECT_EQ(count(id, "SELECT count(*) FROM item"), items) << r.name << ": nothing is written";
    // The last two catalogues leave a out. A sync that archived before checking its entries would
    // bring this count to 0.
    EXPECT_EQ(count(id, "SELECT count(*) FROM item WHERE archived_at IS NULL"), 1) << r.name;
  }
}

TEST_F(NodeOperations, AnItemOfAnotherCollectionKeepsItsUid) {
  const auto id = team();
  // The owner's sign-in is taken straight from the function under test, because the admin calls
  // below act in a member's name.
  auto owner_member = owner(core(id));
  ASSERT_TRUE(owner_member);
  api::CollectionCreate body;
  body.name = "manual";
  auto other = server::admin::collection_create(core(id), *owner_member, body, now_unix());
  ASSERT_TRUE(other) << other.error().message;
  api::NewItem manual;
  manual.collection_id = ids::CollectionId((*other)["id"].get<std::uint64_t>());
  manual.name = "Manual";
  manual.env_name = "MANUAL_TOKEN";
  manual.uid = uid('9');
  manual.hosts = {"api.example.com"};
  manual.environment = "staging";
  // The item goes through the same check as any new item before it is inserted, and insert_item
  // takes the checked form.
  auto checked = server::admin::checked_item(manual);
  ASSERT_TRUE(checked) << checked.error().message;
  ASSERT_TRUE(server::admin::insert_item(core(id), *owner_member, manual.collection_id.value, *checked, now_unix()));

  // The order of the entries is the point: the new uid comes first and is written, then the uid
  // held by the other collection is met.
  auto counts = node_->sync_items(id, {item(uid('e'), "E_TOKEN"), item(uid('9'), "M_TOKEN")});
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error(), tovrel::node::NodeError::make("conflict", "An item with this uid exists."));
  // A conflict with another collection is found during the writing, so earlier entries remain. The
  // refusals of the previous test leave no rows at all.
  EXPECT_EQ(count(id, "SELECT count(*) FROM item WHERE uid = '" + uid('e') + "'"), 1) << "the entries before it stay";
}

TEST_F(NodeOperations, AgentsGetTheirItemsTokensAndRevocation) {
  const auto id = team();
  ASSERT_TRUE(node_->sync_items(id, {item(uid('a'), "A_TOKEN"), item(uid('b'), "B_TOKEN")}));
  ASSERT_TRUE(node_->sync_items(id, {item(uid('a'), "A_TOKEN")}));  // b is archived now

  const auto agents = count(id, "SELECT count(*) FROM agent");
  // An archived item, an unknown uid, and a live item beside an archived one: a single bad uid
  // refuses the whole list.
  for (const auto& uids : std::vector<std::vector<std::string>>{{uid('b')}, {uid('z')}, {uid('a'), uid('b')}}) {
    auto refused = node_->create_agent(id, {"Claude", uids, 30});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "An item of the agent's list is not in the catalog.");
  }
  EXPECT_EQ(count(id, "SELECT count(*) FROM agent"), agents) << "no agent is made";

  auto with_token = node_->create_agent(id, {"Claude", {uid('a')}, 30});
  ASSERT_TRUE(with_token) << with_token.error().message;
  ASSERT_TRUE(with_token->token);
  EXPECT_TRUE(with_token->token->view().starts_with("tovrel_tagt_" + id + "_"));
  auto access = node_->agent_access(id, with_token->id);
  ASSERT_TRUE(access);
  EXPECT_TRUE(access->token_live);
  EXPECT_FALSE(access->revoked);
  EXPECT_EQ(static_cast<std::uint64_t>(access->token_expires_at), with_token->token_expires_at);
  // The agent's row keeps item ids as a JSON array, not uids. If the item of uid a has id 1, the
  // stored text is [1].
  EXPECT_EQ(count(id, "SELECT count(*) FROM agent WHERE items = '[" +
                          std::to_string(count(id, "SELECT id FROM item WHERE uid = '" + uid('a') + "'")) + "]'"),
            1);

  // Without a token life no token is made, and the expiry is the moment of creation. That moment
  // must lie between this reading of the clock and a later one.
  const auto before = now_unix();
  auto later = node_->create_agent(id, {"Codex", {}, std::nullopt});
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_FALSE(later->token);
  EXPECT_GE(later->token_expires_at, before);
  EXPECT_LE(later->token_expires_at, now_unix());
  EXPECT_FALSE(node_->agent_access(id, later->id)->token_live);

  // An empty list is valid and takes the agent's items away. An archived uid is refused here as it
  // is at creation.
  EXPECT_TRUE(node_->set_agent_items(id, with_token->id, {}));
  EXPECT_EQ(node_->set_agent_items(id, with_token->id, {uid('b')}).error().message,
            "An item of the agent's list is not in the catalog.");
  ASSERT_TRUE(node_->revoke_agent(id, with_token->id));
  EXPECT_TRUE(node_->agent_access(id, with_token->id)->revoked);
  EXPECT_FALSE(node_->agent_access(id, with_token->id)->token_live);
  // A revoked agent can still be looked up, but revoking it again answers as if it did not exist.
  EXPECT_EQ(node_->revoke_agent(id, with_token->id).error(), tovrel::node::NodeError::make("not_found", "No such agent."));
  EXPECT_EQ(node_->agent_access(id, 999).error().message, "No such agent.");
  EXPECT_EQ(node_->create_agent("t_aaaaaaaaaa", {"x", {}, 1}).error(),
            tovrel::node::NodeError::make("not_found", "No such team."));
}

TEST_F(NodeOperations, TheAuditTailIsNewestFirstWithinItsLimits) {
  const auto id = team();
  // The values just outside the range on both sides; 1 and 500 themselves are accepted below.
  for (std::uint32_t limit : {0u, 501u}) {
    EXPECT_EQ(node_->recent_audit(id, std::nullopt, limit).error(),
              tovrel::node::NodeError::make("invalid_request", "The limit is from 1 to 500."));
  }
  EXPECT_EQ(node_->recent_audit("t_aaaaaaaaaa", std::nullopt, 0).error().message, "The limit is from 1 to 500.")
      << "the limit is checked before the team";
  auto all = node_->recent_audit(id, std::nullopt, 500);
  ASSERT_TRUE(all);
  ASSERT_GE(all->size(), 2u) << "the catalogue collection and its grant";
  // Ids must fall strictly from row to row, which checks the order and the absence of duplicates
  // together.
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_GT((*all)[i - 1].id, (*all)[i].id);
  auto one = node_->recent_audit(id, std::nullopt, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // A limit of 1 must keep the newest row, so the cut comes after the ordering.
  EXPECT_EQ((*one)[0].id, (*all)[0].id);
  EXPECT_TRUE(node_->recent_audit(id, 12345, 10)->empty()) << "no rows of a run that never was";
}

TEST_F(NodeOperations, DevicesValuesAndPairingCodes) {
  const auto key = *device::DeviceKey::generate();
  auto device_team = node_->create_device_team("Desk", "MacBook", key.public_key());
  ASSERT_TRUE(device_team) << device_team.error().message;
  auto listed = node_->devices(*device_team);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].device_name, "MacBook");
  EXPECT_EQ((*listed)[0].member_role, "owner");
  EXPECT_TRUE((*listed)[0].key_holder);
  EXPECT_FALSE((*listed)[0].push);
  // Three bytes are no device key, and the call is refused although the names are fine.
  EXPECT_EQ(node_->create_device_team("Desk", "MacBook", {1, 2, 3}).error().message,
            "The device public key is not valid.");
  // This team was made without a device, so even the lowest id finds nothing to revoke.
  EXPECT_EQ(node_->revoke_device(team(), 1).error(), tovrel::node::NodeError::make("not_found", "No such owner device."));

  const struct {
    std::string value;
    bool usable;
  } values[] = {{"", false}, {"with \"quote\" inside", false}, {"abc", false}, {"ghp_4f9A8b7C6d5E4f3A2b1C0d9E8f7A", true}};
  // The value itself labels a failure, which is acceptable because these are made up.
  for (const auto& v : values) EXPECT_EQ(node_->check_value(v.value).has_value(), v.usable) << v.value;

  for (std::uint32_t minutes : {0u, 11u}) {
    EXPECT_EQ(node_->make_node_code(minutes).error(),
              tovrel::node::NodeError::make("invalid_request", "A node pairing code lives 1 to 10 minutes."));
  }
  // Both ends of the allowed range work, and each call makes a fresh code.
  auto first = node_->make_node_code(1), last = node_->make_node_code(10);
  ASSERT_TRUE(first && last);
  EXPECT_NE(first->view(), last->view());
}

TEST(NodeOperationsOffTheTailnet, MakeNoPairingCode) {
  tovrel::testing::TempDir dir;
  NodeConfig config;
  config.dir = dir.path();
  config.key = tovrel::SecretText(std::string(64, 'b'));
  config.origin = "https://100.64.0.7:8444";
  auto node = EmbeddedRelay().start(std::move(config));
  ASSERT_TRUE(node) << node.error().message;
  // 0 minutes would be out of range on a tailnet. Getting the same code for 0 and 5 shows that the
  // missing tailnet is reported before the range is checked.
  for (std::uint32_t minutes : {0u, 5u}) EXPECT_EQ((*node)->make_node_code(minutes).error().code, "not_supported");
  (*node)->stop();
}

}  // namespace
}  // namespace tovrel_relay::embedded
