/*
 * Writes unit files to a temporary folder and scans it, checking which files count, in what order
 * they come and which base model is read.
 */
#include "platform/user_units.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tovrel::platform {
namespace {

TEST(UserUnits, OnlyServicesThatRunTheStartScriptAreFoundWithTheirBaseModel) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "brain.service")
      << "[Service]\nEnvironment=\"TOVREL_BASE_MODEL=/models/base v1.gguf\" OTHER=1\n"
         "ExecStart=/opt/tools/basemodel/start.sh --port 8770\n";
  std::ofstream(dir.path() / "plain.service") << "[Service]\nExecStart=/opt/tools/basemodel/start.sh\n";
  std::ofstream(dir.path() / "other.service") << "[Service]\nExecStart=/usr/bin/sleep 1\n";
  // Names the script too, but its extension keeps it out before its content is read.
  std::ofstream(dir.path() / "brain.timer") << "ExecStart=/opt/tools/basemodel/start.sh\n";
  const auto units = scan_user_units(dir.path(), "tools/basemodel/start.sh");
  ASSERT_EQ(units.size(), 2u);
  // The blank in the quoted path survives, and OTHER=1 after it is left out.
  EXPECT_EQ(units[0], (UserUnit{dir.path() / "brain.service", "brain.service", "/models/base v1.gguf"}));
  EXPECT_EQ(units[1], (UserUnit{dir.path() / "plain.service", "plain.service", std::nullopt}));
  // A missing folder gives an empty list, not an exception.
  EXPECT_TRUE(scan_user_units(dir.path() / "missing", "tools/basemodel/start.sh").empty());
}

}  // namespace
}  // namespace tovrel::platform
