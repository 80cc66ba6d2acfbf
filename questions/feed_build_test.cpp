/*
 * Checks build_feed against a vault whose rows the tests write themselves, and host_of and
 * projects_of on plain values. Agents and items go in through the vault's own calls, uses and
 * exceptions as SQL rows, so a test can set exact times and point at an item that does not exist.
 * built() then runs the builder at the fixed kNow. One test also sets the process-wide
 * REMOTE_ACCESS_PROBLEM and has to clear it again.
 */
#include "questions/feed_build.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vault/agent_records/agents.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::feed {
namespace {

using vault::testing::add_custom;

constexpr std::uint64_t kNow = 1'800'000'000;
const MacIdentity kMac{"0123abcd-0123-4567-89ab-0123456789ab", "Studio"};

class BuildFeed : public vault::testing::VaultTest {
 protected:
  std::uint64_t agent(std::string_view name) {
    auto made = vault().register_agent(name);
    EXPECT_TRUE(made);
    return made->agent.id;
  }
  // Every row carries the agent name 'a', so a test that expects the registered name shows that
  // the builder takes it from the agent's record and not from the use.
  void use(std::uint64_t agent_id, std::int64_t item, std::int64_t at, std::string_view project = "shop",
           std::string_view kind = "read") {
    auto st = conn().prepare(
        "INSERT INTO item_use (at, item_id, agent_id, agent_name, project_key, project_label, action_kind, "
        "command_summary, hosts, outcome, decided_by, answered_on) "
        "VALUES (?1, ?2, ?3, 'a', '', ?4, ?5, 'npm test', '[]', 'allowed', 'owner', 'Studio')");
    ASSERT_TRUE(st);
    st->bind(1, at).bind(2, item).bind(3, static_cast<std::int64_t>(agent_id)).bind(4, project).bind(5, kind);
    ASSERT_TRUE(st->run());
  }
  void exception(std::uint64_t agent_id, std::int64_t item, std::string_view kind) {
    auto st = conn().prepare("INSERT INTO agent_exception (agent_id, item_id, kind, created_at) VALUES (?1, ?2, ?3, 5)");
    ASSERT_TRUE(st);
    st->bind(1, static_cast<std::int64_t>(agent_id)).bind(2, item).bind(3, kind);
    ASSERT_TRUE(st->run());
  }
  // A failed build is reported with its error and gives an empty Feed, so a size check made with
  // ASSERT stops the test before an agent is indexed.
  Feed built() {
    auto feed = build_feed(vault(), kMac, 3, kNow);
    EXPECT_TRUE(feed) << (feed ? "" : feed.error().to_string());
    return feed ? std::move(*feed) : Feed{};
  }
};

TEST_F(BuildFeed, OrdersAgentsByLastUseThenNumber) {
  const auto a1 = agent("first");
  const auto a2 = agent("second");
  agent("third");
  const auto a4 = agent("fourth");
  const std::int64_t item = add_custom(vault(), "Stripe");
  // The first row of a2 is older than the one of a4 and its second is newer, so a2 leads only if
  // the latest use counts: kNow - 50 before kNow - 100.
  use(a4, item, kNow - 100);
  use(a2, item, kNow - 300);
  use(a2, item, kNow - 50);
  (void)a1;
  const Feed feed = built();
  ASSERT_EQ(feed.agents.size(), 4u);
  EXPECT_EQ(feed.agents[0].id, std::to_string(a2));  // used last
  EXPECT_EQ(feed.agents[1].id, std::to_string(a4));
  EXPECT_EQ(feed.agents[2].id, "1");  // never used, by number
  EXPECT_EQ(feed.agents[3].id, "3");
  EXPECT_EQ(feed.agents[0].last_use_at, kNow - 50);
  EXPECT_FALSE(feed.agents[2].last_use_at);
  EXPECT_EQ(feed.agents[2].days, std::vector<FeedAgentDay>(kDays));

  // The built feed is one a reader takes, and it fits.
  EXPECT_TRUE(feed.within_limits());
  // fit may cut the feed it is given, so it gets a copy; parsing its text back to the uncut feed
  // shows that nothing was dropped.
  Feed fitted = feed;
  const auto text = fit(fitted, kFeedBudget, kNow);
  ASSERT_TRUE(text);
  EXPECT_EQ(Feed::parse(text->bytes()), feed);
  EXPECT_EQ(feed.v, 2u);
  EXPECT_EQ(feed.seq, 3u);
  EXPECT_EQ(feed.mac, (FeedMac{kMac.device_id, "Studio"}));
  EXPECT_EQ(feed.remote_access, "off");  // no node row
  EXPECT_EQ(feed.week.days.size(), kDays);
}

TEST_F(BuildFeed, FillsAnAgentFromItsUsesAndExceptions) {
  const auto id = agent("Claude Code");
  const std::int64_t a = add_custom(vault(), "a");
  const std::int64_t b = add_custom(vault(), "b");
  use(id, b, static_cast<std::int64_t>(kNow) - 8 * 86400, "old", "deploy");  // before the week
  // Thirty uses one second apart, the even ones for blog and the odd ones for shop. The newest, i
  // = 29, is a shop use, yet blog is expected first in the project list, so that list is not
  // simply ordered by last use.
  for (int i = 0; i < 30; ++i) use(id, a, static_cast<std::int64_t>(kNow) - 1000 + i, i % 2 ? "shop" : "blog");
  exception(id, b, "only");
  exception(id, a, "only");
  exception(id, a, "never");
  exception(id, 999, "always_ask");  // an item that is gone

  const Feed feed = built();
  ASSERT_EQ(feed.agents.size(), 1u);
  const FeedAgent& agent = feed.agents[0];
  EXPECT_EQ(agent.name, "Claude Code");
  EXPECT_EQ(agent.host, "claude");
  EXPECT_EQ(agent.where, "mac");
  EXPECT_EQ(agent.uses_this_week, 30u);
  EXPECT_EQ(agent.last_use_at, kNow - 1000 + 29);
  EXPECT_EQ(agent.projects, (std::vector<std::string>{"blog", "shop", "old"}));
  ASSERT_EQ(agent.recent.size(), kMaxRecent);
  EXPECT_EQ(agent.recent[0].at, kNow - 1000 + 29);  // newest first
  EXPECT_EQ(agent.recent[0].command, "npm test");
  EXPECT_EQ(agent.recent[0].outcome, "allowed");
  EXPECT_EQ(agent.recent[0].decided_by, "owner");
  EXPECT_EQ(agent.recent[0].item_title, "a");
  ASSERT_EQ(agent.actions.size(), 1u);  // the deploy is older than the week
  EXPECT_EQ(agent.actions[0].action, "read");
  EXPECT_EQ(agent.actions[0].allowed, 30u);

  // The rows went in in exactly the reverse of the order expected here: by title, and for the same
  // title never before only.
  ASSERT_EQ(agent.exceptions.size(), 4u);
  EXPECT_FALSE(agent.exceptions[0].item);  // the gone item, with its empty title, first
  EXPECT_EQ(agent.exceptions[0].item_title, "");
  EXPECT_EQ(agent.exceptions[1].item_title, "a");
  EXPECT_EQ(agent.exceptions[1].kind, "never");
  EXPECT_EQ(agent.exceptions[2].kind, "only");
  EXPECT_EQ(agent.exceptions[3].item_title, "b");
}

TEST_F(BuildFeed, NamesAndRemoteAccess) {
  agent("named later");
  ASSERT_TRUE(conn().exec("UPDATE agent SET name = ' 	 '"));
  // An UPDATE only changes a row that is there, so the "on" expected below depends on the vault
  // already holding a cloud_node row.
  ASSERT_TRUE(conn().exec("UPDATE cloud_node SET route_on = 1"));
  REMOTE_ACCESS_PROBLEM.store(true);
  auto feed = build_feed(vault(), MacIdentity{kMac.device_id, ""}, 1, kNow);
  // Cleared before the ASSERT, which on failure would leave the test with the flag still set for
  // later tests in this process.
  REMOTE_ACCESS_PROBLEM.store(false);
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->agents[0].name, "Agent");
  EXPECT_EQ(feed->mac.name, "Computer");
  EXPECT_EQ(feed->remote_access, "problem");
  EXPECT_EQ(built().remote_access, "on");
  ASSERT_TRUE(conn().exec("UPDATE cloud_node SET route_on = 0"));
  REMOTE_ACCESS_PROBLEM.store(true);
  EXPECT_EQ(built().remote_access, "off");
  ASSERT_TRUE(conn().exec("DELETE FROM cloud_node"));
  EXPECT_EQ(built().remote_access, "off");
  REMOTE_ACCESS_PROBLEM.store(false);

  // Locking comes last because build_feed fails with Locked from here on.
  ASSERT_TRUE(vault().lock());
  EXPECT_EQ(build_feed(vault(), kMac, 1, kNow).error(), vault::VaultErrorKind::Locked);
}

TEST(HostOf, TestsItsWordsInOrder) {
  // Cat3 shows that a match inside a word counts, as its lower-cased form contains t3; claude-t3
  // shows that t3 wins over claude.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Claude Code", "claude"}, {"Codex CLI", "codex"}, {"claude-t3", "t3"}, {"Cat3", "t3"}, {"Gemini", "other"},
  };
  for (const auto& [name, host] : cases) EXPECT_EQ(host_of(name), host) << name;
}

TEST(ProjectsOf, CleansSkipsAndCaps) {
  // " x " equals x only after cleaning, so repeats are looked for among the cleaned names.
  EXPECT_EQ(projects_of({"x", "", " x ", "y"}), (std::vector<std::string>{"x", "y"}));
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("p" + std::to_string(i));
  const auto kept = projects_of(twenty);
  ASSERT_EQ(kept.size(), kMaxProjects);
  EXPECT_EQ(kept.back(), "p15");
}

}  // namespace
}  // namespace tovrel::questions::feed
