/*
 * Tests the self test from both sides: that it passes and cleans up after itself, and that a
 * spoiled model stops it at the expected step with the expected text. The model half is driven
 * directly through check_demo_model, with a new model for each case, because the walk changes the
 * model it is given.
 */
#include "app/desktop_app/smoke.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop {
namespace {

using owner::model::CredentialKind;
using owner::model::DesktopModel;

TEST(SmokeTest, PassesOnACleanHomeAndLeavesNothingBehind) {
  tovrel::testing::TempHome home;
  tovrel::testing::TempDir tmp;
  // Points temporary files at a folder the test can inspect, so a leftover of the round trip shows
  // up below. Declared after `tmp`, it is undone before that folder goes.
  tovrel::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());

  const auto outcome = smoke_test();
  ASSERT_TRUE(outcome) << outcome.error();
  // No data directory, vault list or socket in HOME, and the round trip's folder is gone.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(SmokeTest, TheModelHalfEndsLockedWithoutItsSmokeItems) {
  DesktopModel model;
  const std::size_t items = model.items().size();
  ASSERT_EQ(check_demo_model(model), std::nullopt);
  EXPECT_TRUE(model.locked());
  EXPECT_EQ(model.items().size(), items);
  EXPECT_TRUE(model.list_items("smoke").empty());
  ASSERT_FALSE(model.events().empty());
  // The front event is the unlock that opened the walk, although the walk ends with a lock.
  EXPECT_EQ(model.events().front().kind, "unlock");
  EXPECT_EQ(model.events().front().detail, "The vault is open. This control is not owner authentication.");
}

owner::model::ItemDraft named(std::string name, CredentialKind kind) {
  owner::model::ItemDraft d;
  d.name = std::move(name);
  d.category = kind;
  return d;
}

TEST(SmokeTest, AFaultInTheModelEndsTheTestWithItsStep) {
  struct Case {
    const char* what;
    std::function<void(DesktopModel&)> spoil;
    const char* failure;
  };
  // The cases that unlock the model lock it again, or they would stop at the locked check instead
  // of their own step.
  const Case cases[] = {
      {"starts unlocked", [](DesktopModel& m) { m.unlock(); }, "the demo must start locked"},
      {"a second item matches a smoke name",
       [](DesktopModel& m) {
         m.unlock();
         ASSERT_TRUE(m.create_item(named("Smoke Login backup", CredentialKind::Login)));
         m.lock();
       },
       "search missed a created item"},
      // A model error ends the test with that error's own message.
      {"the fixture item is gone",
       [](DesktopModel& m) {
         m.unlock();
         // The create and delete loop does not need this item, so the walk gets as far as reading
         // its details and returns the model's error.
         ASSERT_TRUE(m.delete_item(owner::model::kReportingItem));
         m.lock();
       },
       "The item is not in the vault."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DesktopModel model;
    c.spoil(model);
    const std::size_t items = model.items().size();
    EXPECT_EQ(check_demo_model(model), std::optional<std::string>(c.failure));
    // Compares text, not pointers. The item count is checked for this case alone: the search
    // failure, for one, stops between create and delete and leaves its "Smoke Login" item behind.
    if (std::string_view(c.failure) == "the demo must start locked") {
      EXPECT_EQ(model.items().size(), items);  // ended before any item was created
    }
  }
}

}  // namespace
}  // namespace tovrel::desktop
