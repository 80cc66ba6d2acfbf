// The Devices page's words and its revoke requests, from the model alone.
#include <gtest/gtest.h>

#include "desktop/ui/devices_page/live/live.hpp"
#include "desktop/ui/devices_page/model.hpp"
#include "desktop/ui/devices_page/sheets.hpp"

namespace tovrel::desktop::ui::devices {
namespace {

// The cases stand on both sides of each limit: 59 and 60 seconds, 3599 and 3600, 86399 and 86400,
// 172799 and 172800. Moving a limit by one second, or swapping < for <=, fails one of them.
TEST(DevicesWords, LastContactCountsFromNowAndFallsBackToTheUtcDate) {
  constexpr std::uint64_t now = 1'700'000'000;  // 14 Nov 2023, 22:13 UTC
  // Two full days before now is 12 Nov at the same UTC hour. The date carries no year, so second 0
  // reads "1 Jan".
  const std::pair<std::uint64_t, std::string> cases[] = {
      {now, "Now"},
      {now - 59, "Now"},
      {now + 500, "Now"},  // a clock that ran ahead of ours
      {now - 60, "1 min ago"},
      {now - 3599, "59 min ago"},
      {now - 3600, "1 h ago"},
      {now - 86399, "23 h ago"},
      {now - 86400, "Yesterday"},
      {now - 172799, "Yesterday"},
      {now - 172800, "12 Nov"},
      {0, "1 Jan"},
  };
  // The streamed value names the failing case, as the loop runs them all through one line.
  for (const auto& [seen, words] : cases) EXPECT_EQ(last_contact(seen, now), words) << seen;
}

TEST(DevicesWords, OriginHostKeepsOnlyTheHost) {
  // Besides plain addresses, these hold a colon with no port after it, a scheme with nothing
  // behind it, which gives an empty host, and a text without a scheme, which comes back unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://mac.tail1234.ts.net:8444/mcp", "mac.tail1234.ts.net"},
      {"http://127.0.0.1:9000", "127.0.0.1"},
      {"https://node.example", "node.example"},
      {"https://node.example:", "node.example"},
      {"https://", ""},
      {"https://[fd00::2]:8444/x", "[fd00::2]"},
      {"mac.local", "mac.local"},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(origin_host(address), host) << address;
}

TEST(DevicesWords, SublinesCountdownsAndTheNextPort) {
  DeviceEntry mac;
  mac.roles = {"Asks for approvals"};
  EXPECT_EQ(mac.subline(), "Computer \u00b7 Asks for approvals");
  DeviceEntry node;
  node.kind = Kind::LinuxNode;
  node.roles = {"Syncs Work"};
  EXPECT_EQ(node.subline(), "Linux node \u00b7 Syncs Work");
  EXPECT_EQ(synced_vault(node), "Work");
  // A role without the "Syncs " prefix names no vault, so the result is none and not an empty
  // string.
  EXPECT_EQ(synced_vault(mac), std::nullopt);
  EXPECT_EQ(countdown(600), "10:00");
  EXPECT_EQ(countdown(61), "1:01");
  EXPECT_EQ(next_port(8444), 8445);
  // One more would wrap to 0 in 16 bits, so the highest port stays as it is.
  EXPECT_EQ(next_port(65535), 65535);
}

TEST(DevicesWords, TheStatusLineCountsDevicesAndSaysWhenTheRouteIsOn) {
  // A new view starts in state Off, so the first line has no tailnet part.
  DevicesView view;
  view.entries.resize(1);
  EXPECT_EQ(live::view_status_line(view), "This computer only");
  // A route that stopped because the vault locked still counts as on in this line.
  view.state = state::StoppedLocked{};
  EXPECT_EQ(live::view_status_line(view), "Tailnet on \u00b7 This computer only");
  view.entries.resize(3);
  EXPECT_EQ(live::view_status_line(view), "Tailnet on \u00b7 3 devices");
  view.state = state::Off{};
  view.entries.resize(2);
  EXPECT_EQ(live::view_status_line(view), "2 devices");
}

TEST(DevicesRevoke, EachTargetBecomesTheRequestItsOwnerCheckNames) {
  DeviceEntry self;
  // A default entry's target is monostate, the mark of this computer's own row.
  EXPECT_FALSE(live::revoke_request(self, {}));  // this computer's own row revokes nothing

  DeviceEntry phone;
  phone.name = "Ada's iPhone";
  phone.target = target::WifiPhone{"c0ffee"};
  auto wifi = live::revoke_request(phone, {});
  ASSERT_TRUE(wifi);
  EXPECT_TRUE(wifi->wifi);
  // A Wi-Fi phone has no team, so its device id fills both the team and the device, with 0 as the
  // number.
  EXPECT_EQ(wifi->team, "c0ffee");
  EXPECT_EQ(wifi->devices, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "c0ffee"}}));

  DeviceEntry relay;
  relay.name = "Phone";
  relay.target = target::RelayDevice{std::nullopt, "team-1", "uuid-1"};
  DeviceEntry watch;
  watch.target = target::RelayDevice{7, "team-1", "uuid-7"};
  DeviceEntry linux_extra;
  linux_extra.target = target::LinuxNode{"v1", "t", "https://n", 3};
  // The entry itself comes first in the request and the extras follow in their order.
  auto questions = live::revoke_request(relay, {watch, linux_extra});
  ASSERT_TRUE(questions);
  EXPECT_FALSE(questions->on_node);
  EXPECT_EQ(questions->team, "team-1");
  // An extra entry of another kind adds nothing; an unknown number counts as 0.
  EXPECT_EQ(questions->devices,
            (std::vector<std::pair<std::uint64_t, std::string>>{{0, "uuid-1"}, {7, "uuid-7"}}));
  // The owner check's action takes over the numbers in the same order, including the 0 of the
  // unknown one, and the name of the main entry.
  const auto action = owner_check::revoke_devices_action(*questions);
  const auto* revoke = action.get<broker::approvals::owner_auth::act::RevokeQuestionDevice>();
  ASSERT_NE(revoke, nullptr);
  EXPECT_EQ(revoke->questions, (std::vector<std::uint64_t>{0, 7}));
  EXPECT_EQ(revoke->device_name, "Phone");

  DeviceEntry linux_node;
  linux_node.target = target::LinuxNode{"v1", "team-2", "https://n", 3};
  auto node = live::revoke_request(linux_node, {});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->vault, "v1");
  // A Linux node is named by its number, so the text half of the pair stays empty.
  EXPECT_EQ(node->devices, (std::vector<std::pair<std::uint64_t, std::string>>{{3, ""}}));
}

}  // namespace
}  // namespace tovrel::desktop::ui::devices
