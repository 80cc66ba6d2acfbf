/*
 * Checks the team reads against a real store file that is filled once with fixed rows and then
 * shared by the whole suite. Each test passes a lambda to `with`, which runs one read on the
 * store's connection, and compares the result with the seeded rows. The tests only read, so they
 * do not depend on each other's order. The rows pair ordinary cases with odd ones, such as an
 * archived item, a revoked grant and text that is not JSON.
 */
#include "relay/store_teams/team_reads.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "relay/store_teams/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::store {
namespace {

using tovrel::sql::Connection;

// One team store for the suite: the key derivation is paid once.
class TeamReads : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so what it builds has to live
  // in static members rather than in the fixture object, which is new for each test.
  static void SetUpTestSuite() {
    dir_ = new tovrel::testing::TempDir();
    auto created = Store::create_team(dir_->path() / "t.db", "a key of the team store, 32 bytes");
    ASSERT_TRUE(created) << created.error().message;
    store_ = new StoreHandle(std::move(*created));
    ASSERT_TRUE((*store_)->with([](Connection& conn) -> RelayStatus {
      // Rows that others refer to come first: members and collections before items, agents and
      // grants. Item 3 is inserted before item 1, so the id order expected below cannot come from
      // the order of insertion.
      const char* rows = R"sql(
INSERT INTO team (id, name, created_at) VALUES (1, 'Platform', 1);
INSERT INTO member (id, name, role, created_at) VALUES (1, 'ada', 'owner', 1);
INSERT INTO member (id, name, role, created_at, revoked_at) VALUES (2, 'bob', 'member', 1, 9);
INSERT INTO collection (id, name, policy, created_at) VALUES (1, 'prod', '{"mode":"bouncer","rule":{"allowed_prefixes":["make"]}}', 1);
INSERT INTO collection (id, name, policy, created_at) VALUES (2, 'dev', 'not json', 1);
INSERT INTO collection (id, name, policy, created_at) VALUES (3, 'empty', '{"mode":"bouncer"}', 1);
INSERT INTO item (id, collection_id, name, env_name, uid, sealed, hosts, environment, risk, scope, reversibility,
  created_by, created_at) VALUES (3, 2, 'B', 'B', 'u3', x'0102', '["b.example"]', 'dev', 'low', 's', 'r', 1, 5);
INSERT INTO item (id, collection_id, name, env_name, uid, sealed, provider, hosts, environment, risk, scope,
  reversibility, created_by, created_at) VALUES (1, 1, 'A', 'A', 'u1', x'00', 'aws', '{"not":"a list"}', 'prod',
  'high', 's', 'r', 1, 4);
INSERT INTO item (id, collection_id, name, env_name, uid, sealed, hosts, environment, risk, scope, reversibility,
  created_by, created_at, archived_at) VALUES (2, 1, 'Old', 'OLD', 'u2', x'00', '[]', 'prod', 'low', 's', 'r', 1, 3, 8);
INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at, items) VALUES (1, 1, 'a', x'01', 1, 9, '[3,1,3]');
INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at, items) VALUES (2, 1, 'b', x'02', 1, 9, '[]');
INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES (3, 1, 'c', x'03', 1, 9);
INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at, items) VALUES (4, 1, 'd', x'04', 1, 9, 'bad');
INSERT INTO access_grant (collection_id, member_id, created_by, created_at) VALUES (1, 1, 1, 1);
INSERT INTO access_grant (collection_id, member_id, created_by, created_at, revoked_at) VALUES (2, 1, 1, 1, 2);
)sql";
      // A failed insert is returned through `with`, so the surrounding assertion stops the setup.
      if (auto ok = conn.exec(rows); !ok) return std::unexpected(db(ok.error()));
      return {};
    }));
  }
  // The store goes first because its file lies inside the temporary directory.
  static void TearDownTestSuite() {
    delete store_;
    delete dir_;
  }
  // Hands back the read's whole result, so a test can tell a failed read from one that succeeded
  // and found nothing.
  template <class F>
  static auto with(F&& f) {
    return (*store_)->with(std::forward<F>(f));
  }

  // Null until `SetUpTestSuite` has run; both objects are owned here and freed in
  // `TearDownTestSuite`.
  static inline tovrel::testing::TempDir* dir_ = nullptr;
  static inline StoreHandle* store_ = nullptr;
};

TEST_F(TeamReads, ItemsComeInIdOrderAndAPolicyThatDoesNotReadAsksTheOwner) {
  auto live = with([](Connection& conn) { return load_live_items(conn, std::nullopt); });
  ASSERT_TRUE(live) << live.error().message;
  // Three items are seeded, but item 2 has an `archived_at` and is left out.
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].id, 1u);
  EXPECT_EQ((*live)[0].policy.mode, PolicyMode::bouncer);
  EXPECT_EQ((*live)[0].policy.rule.allowed_prefixes, std::vector<std::string>{"make"});
  EXPECT_EQ((*live)[0].provider, "aws");
  // The hosts of item 1 are valid JSON but an object, which reads as no hosts and does not fail
  // the item.
  EXPECT_TRUE((*live)[0].hosts.empty());
  EXPECT_EQ((*live)[1].id, 3u);
  EXPECT_EQ((*live)[1].policy.mode, PolicyMode::ask);  // "not json"
  EXPECT_EQ((*live)[1].hosts, std::vector<std::string>{"b.example"});
  // The insert for item 3 names no provider, so the column is NULL and the optional stays empty.
  EXPECT_FALSE((*live)[1].provider);
  EXPECT_EQ((*live)[1].sealed, (std::vector<std::uint8_t>{1, 2}));

  // Collection 3 exists but has no items: the read succeeds with an empty list.
  auto none = with([](Connection& conn) { return load_live_items(conn, ids::CollectionId(3)); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The same item 2 that the live list skips is still found by its id, with the flag set.
  auto archived = with([](Connection& conn) { return load_item(conn, ids::ItemId(2)); });
  ASSERT_TRUE(archived && *archived);
  EXPECT_TRUE((*archived)->archived);
  // The largest unsigned id does not fit SQLite's signed 64-bit integer. The read must still
  // succeed and match no row, rather than fail or hit another item.
  auto past_signed = with([](Connection& conn) {
    return load_item(conn, ids::ItemId(std::numeric_limits<std::uint64_t>::max()));
  });
  ASSERT_TRUE(past_signed);
  EXPECT_FALSE(*past_signed);
}

TEST_F(TeamReads, AnAgentsItemListTellsNoLimitFromAnEmptyOne) {
  struct Case {
    std::uint64_t agent;
    std::optional<std::vector<std::uint64_t>> items;
  };
  // Agents 2 and 3 are the pair to keep apart: a stored `[]` allows no items, while a NULL column
  // means no limit. Agents 4 and 99 must come out like agent 2, not like agent 3.
  const Case cases[] = {
      {1, std::vector<std::uint64_t>{3, 1, 3}},
      {2, std::vector<std::uint64_t>{}},
      {3, std::nullopt},
      {4, std::vector<std::uint64_t>{}},   // text that does not parse
      {99, std::vector<std::uint64_t>{}},  // no such agent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    auto got = with([&](Connection& conn) { return agent_items(conn, ids::AgentId(c.agent)); });
    ASSERT_TRUE(got);
    // Compared first, so that the list is only dereferenced below when there is one.
    ASSERT_EQ(got->has_value(), c.items.has_value());
    if (!c.items) continue;
    std::vector<std::uint64_t> numbers;
    for (auto id : **got) numbers.push_back(id.value);
    EXPECT_EQ(numbers, *c.items);
  }
  // The same text that is seeded for agent 1, so writing a list and reading it back agree on order
  // and duplicates.
  EXPECT_EQ(items_text({ids::ItemId(3), ids::ItemId(1), ids::ItemId(3)}), "[3,1,3]");
  EXPECT_EQ(items_text({}), "[]");
}

TEST_F(TeamReads, GrantsAndNames) {
  EXPECT_TRUE(*with([](Connection& conn) { return has_grant(conn, ids::MemberId(1), ids::CollectionId(1)); }));
  // Member 1 does have a grant row for collection 2, but it carries a `revoked_at` and must not
  // count.
  EXPECT_FALSE(*with([](Connection& conn) { return has_grant(conn, ids::MemberId(1), ids::CollectionId(2)); }));
  // Member 2 is seeded as revoked, yet the name is still returned.
  EXPECT_EQ(*with([](Connection& conn) { return member_name(conn, ids::MemberId(2)); }), "bob");
  // The outer result holds a value here; it is the inner optional that is empty, as no member 5 is
  // seeded.
  EXPECT_FALSE(*with([](Connection& conn) { return member_name(conn, ids::MemberId(5)); }));
  EXPECT_EQ(*with([](Connection& conn) { return team_name(conn); }), "Platform");
}

}  // namespace
}  // namespace tovrel_relay::server::store
