/*
 * Lays out each case as real files in a temporary folder and compares the reading with the
 * expected source. The folder names, such as "AC" or "BAT0", do not affect the result, because the
 * code goes by the attributes alone. The checks after the table cover a folder that does not exist
 * and the words for the three sources.
 */
#include "platform/power_source.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/support/temp_dir.hpp"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;

// One supply folder: its attribute files.
using Supply = std::map<std::string, std::string>;

PowerSource read(const std::map<std::string, Supply>& supplies) {
  tovrel::testing::TempDir dir;
  for (const auto& [name, attributes] : supplies) {
    fs::create_directories(dir.path() / name);
    // The temporary stream closes at the end of the statement, so the value is on file before it
    // is read back.
    for (const auto& [file, value] : attributes) std::ofstream(dir.path() / name / file) << value << "\n";
  }
  return power_supply_folder(dir.path())->now();
}

TEST(PowerSource, TheKernelsSuppliesSayWhereThePowerComesFrom) {
  const Supply mains_on{{"type", "Mains"}, {"online", "1"}};
  const Supply mains_off{{"type", "Mains"}, {"online", "0"}};
  const Supply usb_on{{"type", "USB"}, {"online", "1"}};
  const Supply draining{{"type", "Battery"}, {"status", "Discharging"}};
  const Supply full{{"type", "Battery"}, {"status", "Full"}};
  // This status sets neither the charging nor the discharging flag, so a battery with it alone
  // reads as Unknown.
  const Supply odd{{"type", "Battery"}, {"status", "Unknown"}};
  const struct {
    std::map<std::string, Supply> supplies;
    PowerSource expected;
  } cases[] = {
      {{}, PowerSource::Ac},  // no battery: a desktop on the mains
      {{{"AC", mains_on}, {"BAT0", draining}}, PowerSource::Ac},
      {{{"AC", mains_off}, {"BAT0", draining}}, PowerSource::Battery},
      {{{"BAT0", draining}}, PowerSource::Battery},
      {{{"BAT0", full}}, PowerSource::Ac},
      {{{"usb", usb_on}, {"BAT0", draining}}, PowerSource::Ac},
      {{{"AC", mains_off}}, PowerSource::Unknown},
      {{{"BAT0", odd}}, PowerSource::Unknown},
  };
  // The streamed word names the expected source when a case fails.
  for (const auto& c : cases) EXPECT_EQ(read(c.supplies), c.expected) << power_word(c.expected);
  EXPECT_EQ(power_supply_folder("/no/such/folder")->now(), PowerSource::Unknown);
  EXPECT_EQ(power_word(PowerSource::Ac), "AC power");
  EXPECT_EQ(power_word(PowerSource::Battery), "battery");
  EXPECT_EQ(power_word(PowerSource::Unknown), "unknown");
}

}  // namespace
}  // namespace tovrel::platform
