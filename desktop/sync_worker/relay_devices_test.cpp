/*
 * Checks the filter of `older_devices` with one device for each reason to keep or skip an entry.
 */
#include "desktop/sync_worker/relay_devices.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::sync::relay {
namespace {

using vault::trusted_device::TrustedDevice;
using vault::trusted_device::TrustedDeviceKind;

// Fills all 65 key bytes with `key`, so two devices count as the same one exactly when their `key`
// numbers match.
TrustedDevice device(std::string uuid, std::string name, TrustedDeviceKind kind, std::uint8_t key,
                     std::map<std::string, std::uint64_t> seats = {}) {
  TrustedDevice d;
  d.uuid = std::move(uuid);
  d.name = std::move(name);
  d.kind = kind;
  d.sign_key = std::vector<std::uint8_t>(65, key);
  d.relay_devices = std::move(seats);
  return d;
}

TEST(OlderDevices, OnlyOtherDevicesOfTheSameKindByNameOrTeamSeatAreOfferedInTheirOrder) {
  // The 9 repeats the key of device "b", which must therefore be skipped although its name and
  // kind match.
  const std::vector<std::uint8_t> new_key(65, 9);
  const std::vector<TrustedDevice> devices{
      device("a", "Ada's iPhone", TrustedDeviceKind::Watch, 1),                      // another kind
      device("b", "Ada's iPhone", TrustedDeviceKind::Iphone, 9),                     // the new device itself
      device("c", "Ada's iPhone", TrustedDeviceKind::Iphone, 2),                     // by its name
      device("d", "Old Phone", TrustedDeviceKind::Iphone, 3, {{"t_team000001", 7}}),  // by its seat in the team
      device("e", "Old Phone", TrustedDeviceKind::Iphone, 4, {{"t_other00001", 7}}),  // a seat elsewhere
  };
  const auto older = older_devices(devices, new_key, "Ada's iPhone", "t_team000001", TrustedDeviceKind::Iphone);
  // An assertion that stops the test, since the lines below index two entries.
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[0].first.uuid, "c");
  EXPECT_EQ(older[1].first.uuid, "d");
  for (const auto& [d, team] : older) EXPECT_EQ(team, "t_team000001") << d.uuid;
  // No device in the list is a Mac, so matching names and seats must not be enough.
  EXPECT_TRUE(older_devices(devices, new_key, "Ada's iPhone", "t_team000001", TrustedDeviceKind::Mac).empty());
}

}  // namespace
}  // namespace tovrel::desktop::ui::sync::relay
