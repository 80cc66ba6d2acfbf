// The other computers' feeds in the real window: the questions worker's list of other computers
// reaches the environment picker of the Agents place, the sidebar's agent count, the agents'
// pages and the logs, the bouncer snapshot and the week's activity of the Decisions place;
// a list read for another unlock of the vault is not shown.
#include <gtest/gtest.h>

#include "app/desktop_app/bouncer_fixture.hpp"
#include "desktop/questions_worker/shared.hpp"
#include "desktop/ui/bouncer_pages/bouncer_load.hpp"
#include "desktop/ui/decisions/activity.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using questions::feed::FeedAgent;
using questions::feed::FeedAgentDay;
using questions::feed::FeedUse;
using questions::feed_reader::FeedStatus;
using questions::feed_reader::OtherMac;
using ui::bouncer::DeviceScope;

constexpr std::string_view kStudioId = "5f0c1b2a-8d3e-4c6f-9a1b-2c3d4e5f6a7b";

// Seven days of an agent's (runs, asked, denied), today first.
std::vector<FeedAgentDay> agent_days(std::vector<FeedAgentDay> first) {
  first.resize(questions::feed::kDays);
  return first;
}

class RemoteFeedsWindow : public bouncer_testing::BouncerPages {
 protected:
  // What the worker's feed reader publishes after it read the other computers' feeds.
  void publish(std::vector<OtherMac> macs, std::optional<vault::Epoch> read_for) {
    auto& shared = *h.app().questions_worker->shared();
    std::lock_guard lock(shared.other_macs_mutex);
    shared.other_macs.macs = std::move(macs);
    shared.other_macs.vault_id = read_for;
  }
  OtherMac studio(std::uint64_t generated_at) {
    questions::feed::Feed feed;
    feed.mac = {std::string(kStudioId), "Studio Mac"};
    feed.seq = 4;
    feed.generated_at = generated_at;
    return OtherMac{3, generated_at + 5, feed.mac.device, "Studio Mac", std::move(feed), FeedStatus::Fine};
  }
  // Studio's week: one agent that deploys the shop from Studio itself, with a note and two
  // recent uses, and one revoked agent whose uses are not shown.
  OtherMac busy_studio() {
    OtherMac mac = studio(h.app().unix_now() - 120);
    auto& feed = std::get<questions::feed::Feed>(mac.feed);
    feed.truncated = true;
    feed.remote_access = "on";
    feed.week.by_you = 3;
    feed.week.automatic = 9;
    feed.week.days = {{5, 2}, {4, 1}, {}, {}, {}, {}, {}};
    feed.week.answer_p50_secs = 40;
    FeedAgent deployer;
    deployer.id = "7";
    deployer.name = "deployer";
    deployer.where = "mac";
    deployer.uses_this_week = 4;
    deployer.last_use_at = h.app().unix_now() - 60;
    deployer.days = agent_days({{3, 1, 1}, {2, 1, 0}});
    deployer.projects = {"Shop"};
    deployer.note = "  Only the Stripe\x07 test key.\n";
    FeedUse allowed;
    allowed.at = h.app().unix_now() - 60;
    allowed.project = "Shop";
    allowed.command = "npm run deploy";
    allowed.outcome = "allowed";
    allowed.decided_by = "owner";
    allowed.answered_on = "Ada's iPhone";
    FeedUse timed_out = allowed;
    timed_out.at -= 600;
    timed_out.item_title = "Stripe key";
    timed_out.outcome = "timed_out";
    deployer.recent = {allowed, timed_out};
    FeedAgent old = deployer;
    old.id = "8";
    old.name = "old-bot";
    old.revoked = true;
    old.uses_this_week = 2;
    old.days = agent_days({{4, 0, 0}});
    old.projects = {"Old"};
    feed.agents = {deployer, old};
    return mac;
  }
  // A Mac whose feed this computer cannot open, under `name`.
  static OtherMac unreadable(std::string uuid, std::string name, FeedStatus why) {
    return OtherMac{9, 1, std::move(uuid), std::move(name), why, why};
  }
  // The label of the first widget whose label holds `part`.
  static std::optional<std::string> labelled(std::string_view part) {
    for (const auto& n : ui::kit::access_list()) {
      if (n.label.find(part) != std::string::npos) return n.label;
    }
    return std::nullopt;
  }
  // Past the bouncer cache's quiet reload, so the pages read the app's rows again.
  void frames() {
    h.clocks().advance(3s);
    h.ui_frames(2);
  }
  void open_picker() {
    frames();
    ASSERT_TRUE(h.press("Environments, All Environments"));
    h.ui_frames(2);
  }
};

TEST_F(RemoteFeedsWindow, AnotherMacsFeedIsAnEnvironmentOfTheAgentsPlaceOnlyForThisUnlock) {
  open_vault();
  (void)agent("claude");
  const auto epoch = h.app().session().epoch();
  ASSERT_TRUE(epoch);
  h.app().place() = Agents{};
  publish({studio(h.app().unix_now() - 120)}, epoch);
  ASSERT_NO_FATAL_FAILURE(open_picker());
  EXPECT_TRUE(h.find("Studio Mac, 2 min ago"));
  ASSERT_EQ(h.app().remote_macs().size(), 1u);
  EXPECT_EQ(h.app().remote_macs()[0].name, "Studio Mac");

  // Picking it narrows the page to that Mac, where no agent of this vault is listed.
  ASSERT_TRUE(h.press("Studio Mac, 2 min ago"));
  h.ui_frames(2);
  EXPECT_TRUE(h.find("Environments, Studio Mac"));
  EXPECT_FALSE(h.find("claude, \u2014, \u2014, 0, \u2014"));

  // The same list, read for an earlier unlock, counts as no list at all.
  auto other = *epoch;
  other[0] ^= 1;
  publish({studio(h.app().unix_now() - 120)}, other);
  frames();
  EXPECT_TRUE(h.app().remote_macs().empty());
  EXPECT_TRUE(h.find("Environments, All Environments")) << "a Mac that went away leaves the picker on all";
  EXPECT_TRUE(h.find("claude, \u2014, \u2014, 0, \u2014"));
}

// The sidebar counts Studio's agents that are not revoked beside this computer's; Studio's agent
// opens on its own page with the note written for it there, and its uses are in the logs.
TEST_F(RemoteFeedsWindow, AnotherMacsAgentsAreCountedOpenedAndLogged) {
  open_vault();
  (void)agent("claude");
  frames();
  EXPECT_TRUE(h.find("Agents, 1"));
  publish({busy_studio()}, h.app().session().epoch());
  frames();
  EXPECT_TRUE(h.find("Agents, 2")) << "claude and deployer; the revoked old-bot is not counted";

  ASSERT_TRUE(h.press("Agents, 2"));
  h.ui_frames(2);
  const auto row = labelled("deployer, ");
  ASSERT_TRUE(row);
  ASSERT_TRUE(h.press(*row));
  h.ui_frames(2);
  EXPECT_TRUE(h.find("Only the Stripe? test key.")) << "trimmed, and the control character made harmless";
  EXPECT_TRUE(h.find("Change on Studio Mac."));

  ASSERT_TRUE(h.press("Overview"));
  frames();
  EXPECT_TRUE(labelled("deployer, Studio Mac, 5")) << "the week's agents name the Mac they work on";

  ASSERT_TRUE(h.press("Logs"));
  frames();
  EXPECT_TRUE(labelled("Studio Mac, deployer, Run, A credential, Allowed on Ada's iPhone"))
      << "a use without a credential name reads \"A credential\"";
  EXPECT_TRUE(labelled("Studio Mac, deployer, Run, Stripe key, No answer")) << "the use that timed out";
  EXPECT_FALSE(labelled("old-bot")) << "a revoked agent's uses are not listed";
}

// What the bouncer pages read of Studio's feed: its days, figures and remote-access word,
// its agents (the revoked one apart) and its agents' uses; with a project chosen, the days
// of the agents that worked in it. A Mac whose feed cannot be read adds only its environment.
TEST_F(RemoteFeedsWindow, AnotherMacsFeedFillsTheBouncerSnapshot) {
  open_vault();
  publish({busy_studio(), unreadable("laptop-uuid", "Laptop", FeedStatus::Unreadable)}, h.app().session().epoch());
  frames();
  const DeviceScope studio = DeviceScope::device(std::string(kStudioId));
  const auto d = ui::bouncer_load::load(h.app(), {}, std::nullopt, 1);
  ASSERT_TRUE(d.env_stats.contains(studio));
  const auto& s = d.env_stats.at(studio);
  EXPECT_EQ(s.days.size(), 7u);
  EXPECT_EQ(s.runs, 9u);
  EXPECT_EQ(s.asked, 3u);
  EXPECT_EQ(s.denied, 1u);
  EXPECT_EQ(s.auto_allowed, 6u) << "runs less asked, less the denials beyond the asked (none)";
  EXPECT_EQ(s.median_answer, 40u);
  EXPECT_FALSE(d.env_stats.contains(DeviceScope::device("laptop-uuid"))) << "the unreadable Laptop has no figures";
  EXPECT_EQ(d.remote_access.at(studio), ui::bouncer::RemoteAccessWord::On);

  const auto* deployer = d.agent(ui::bouncer::AgentRef::cloud(std::string(kStudioId), "7"));
  ASSERT_NE(deployer, nullptr);
  EXPECT_EQ(deployer->runs_week, 5u);
  EXPECT_EQ(deployer->runs_today, 3u);
  EXPECT_EQ(deployer->asked, 2u);
  EXPECT_EQ(deployer->denied, 1u);
  EXPECT_EQ(deployer->where_name, "Studio Mac");
  EXPECT_EQ(deployer->projects, std::vector<std::string>{"Shop"});
  EXPECT_FALSE(deployer->is_cloud) << "it works on Studio itself";
  ASSERT_EQ(d.revoked_agents.size(), 1u);
  EXPECT_EQ(d.revoked_agents[0].name, "old-bot");

  std::vector<const ui::bouncer::LogEvent*> uses;
  for (const auto& e : d.events) {
    if (e.scope == studio) uses.push_back(&e);
  }
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[0]->items, "A credential");
  EXPECT_EQ(uses[0]->detail, "npm run deploy");
  EXPECT_EQ(uses[0]->outcome.text(), "Allowed on Ada's iPhone");
  EXPECT_EQ(uses[1]->items, "Stripe key");
  EXPECT_EQ(uses[1]->outcome.text(), "No answer");
  EXPECT_NE(uses[0]->key(), uses[1]->key());

  const auto shop = ui::bouncer_load::load(h.app(), {}, std::string("Shop"), 1).env_stats.at(studio);
  EXPECT_EQ(shop.days[0], (ui::bouncer::DayPair{3, 1}));
  EXPECT_EQ(shop.days[1], (ui::bouncer::DayPair{2, 1}));
  EXPECT_EQ(shop.runs, 5u) << "old-bot worked in another project";
  EXPECT_EQ(shop.auto_allowed, 3u);
}

// The Decisions place's week: Studio's counts and agents beside this computer's, the notes about
// older uses and feeds that need something first, and the names of Macs that have none.
TEST_F(RemoteFeedsWindow, TheWeekOfTheDecisionsPlaceCountsOtherMacs) {
  using ui::decisions_activity::VaultActivity;
  open_vault();
  OtherMac failing = busy_studio();
  failing.status = FeedStatus::Malformed;  // its newest feed is newer than this computer reads
  OtherMac nameless = unreadable("nameless-uuid", "  ", FeedStatus::Unreadable);
  publish({failing, unreadable("laptop-uuid", "Laptop", FeedStatus::Malformed), nameless}, h.app().session().epoch());
  h.app().place() = Decisions{};
  frames();
  const VaultActivity a = ui::decisions_activity::load(h.app());
  ASSERT_EQ(a.devices.size(), 2u);
  EXPECT_EQ(a.devices[1].counts, (std::pair<std::uint64_t, std::uint64_t>(3, 9)));
  EXPECT_EQ(ui::decisions_activity::source_name(a.devices[1].source), "Studio Mac");
  const auto top = VaultActivity::top_agents(a, DeviceScope::all());
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].name, "deployer");
  EXPECT_EQ(top[0].uses, 4u);
  EXPECT_EQ(VaultActivity::week(a.devices, DeviceScope::this_mac()), (std::pair<std::uint64_t, std::uint64_t>(0, 0)));
  EXPECT_EQ(VaultActivity::feed_notes(a, DeviceScope::all()),
            (std::vector<std::string>{"Update Tovrel to see the activity of Studio Mac.",
                                      "Some older uses are on Studio Mac only."}));
  EXPECT_TRUE(VaultActivity::feed_notes(a, DeviceScope::this_mac()).empty());
  ASSERT_EQ(a.unavailable.size(), 2u);
  EXPECT_EQ(a.unavailable[0].why, "Update Tovrel to see the activity of Laptop.");
  EXPECT_EQ(a.unavailable[1].why, "Sync this vault to see the activity of another computer.");
}

}  // namespace
}  // namespace tovrel::desktop
