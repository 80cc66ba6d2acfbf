// The other Macs' feeds in the real window: the questions worker's list of other Macs
// reaches the environment picker of the Agents place, and a list read for another unlock of
// the vault is not shown.
#include <gtest/gtest.h>

#include "app/desktop/bouncer_fixture.hpp"
#include "desktop/questions_worker/shared.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using questions::feed_reader::FeedStatus;
using questions::feed_reader::OtherMac;

class RemoteFeedsWindow : public bouncer_testing::BouncerPages {
 protected:
  // What the worker's feed reader publishes after it read the other Macs' feeds.
  void publish(std::vector<OtherMac> macs, std::optional<vault::Epoch> read_for) {
    auto& shared = *h.app().questions_worker->shared();
    std::lock_guard lock(shared.other_macs_mutex);
    shared.other_macs.macs = std::move(macs);
    shared.other_macs.vault_id = read_for;
  }
  OtherMac studio(std::uint64_t generated_at) {
    questions::feed::Feed feed;
    feed.mac = {"5f0c1b2a-8d3e-4c6f-9a1b-2c3d4e5f6a7b", "Studio Mac"};
    feed.seq = 4;
    feed.generated_at = generated_at;
    return OtherMac{3, generated_at + 5, feed.mac.device, "Studio Mac", std::move(feed), FeedStatus::Fine};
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

}  // namespace
}  // namespace tovrel::desktop
