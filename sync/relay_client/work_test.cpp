#include "sync/relay_client/work.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tovrel::sync::relay {
namespace {

namespace fs = std::filesystem;

TEST(ClearRelayWork, RemovesEveryVaultsLeftOverRelayWorkAndNothingElse) {
  tovrel::testing::TempDir home;
  const fs::path dir = home.path() / "sync";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    bool directory;
    bool removed;
  };
  const Case cases[] = {
      {".v1.relay.merge", false, true},
      {".v2.relay.push", false, true},  // a vault whose relay sync is off runs no pass to remove it
      {".v3.relay.passphrase", false, true},
      {".anything.relay.else", false, true},
      {"v1.relay.merge", false, false},  // no leading dot
      {".v1.push", false, false},        // a folder link's work file
      {"v1.json", false, false},         // a state file
      {".v4.relay.merge", true, false},  // a directory
      {".\xff.relay.merge", false, false},
  };
  for (const Case& c : cases) {
    if (c.directory) {
      fs::create_directory(dir / c.name);
    } else {
      std::ofstream(dir / c.name) << "copy";
    }
  }
  clear_relay_work(home.path());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;

  // No sync folder yet: nothing to do.
  tovrel::testing::TempDir empty;
  clear_relay_work(empty.path());
  EXPECT_FALSE(fs::exists(empty.path() / "sync"));
}

}  // namespace
}  // namespace tovrel::sync::relay
