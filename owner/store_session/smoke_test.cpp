/*
 * Runs the smoke round trip with TMPDIR pointing at a test directory, where anything left behind
 * would show.
 */
#include "owner/store_session/smoke.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel::owner::owner_store {
namespace {

TEST(SmokeRoundtrip, PassesAndLeavesNoTemporaryFilesBehind) {
  tovrel::testing::TempHome home;
  tovrel::testing::TempDir tmp;
  tovrel::testing::ScopedEnv dir("TMPDIR", tmp.path().string());
  const auto failure = smoke_roundtrip();
  // The message is evaluated only when the check fails, and failure holds a text then.
  EXPECT_EQ(failure, std::nullopt) << *failure;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace tovrel::owner::owner_store
