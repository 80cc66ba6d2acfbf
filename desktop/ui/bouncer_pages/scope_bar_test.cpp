/*
 * Tests the bar without a real window. `Bar` keeps the state a caller would hold between frames
 * and counts the frames on which `bouncer_bar` reported a change, while `HeadlessUi` runs frames
 * and finds widgets by accessible label. The interaction tests draw one frame so that there is a
 * label to press, press it, and draw two more before looking at the result. The time is fixed and
 * the offset is 0, so the ages do not depend on the machine.
 */
#include <gtest/gtest.h>

#include "desktop/ui/bouncer_pages/scope_bar.hpp"
#include "desktop/ui/kit/testing/headless_ui.hpp"

namespace tovrel::desktop::ui::scope_bar {
namespace {

using bouncer::ActivityScope;
using bouncer::DeviceScope;
using bouncer::Environment;
using kit::testing::HeadlessUi;

constexpr std::uint64_t kNow = 1796472000;

// The defaults describe a readable environment that has no report time.
Environment env(DeviceScope scope, std::string name, std::optional<std::uint64_t> report = std::nullopt,
                bool unreadable = false) {
  Environment e;
  e.scope = std::move(scope);
  e.name = std::move(name);
  e.last_report = report;
  e.unreadable = unreadable;
  return e;
}

struct Bar {
  ActivityScope scope;
  std::vector<Environment> environments;
  std::vector<std::string> projects;
  int changes = 0;
  void draw() {
    if (bouncer_bar(scope, environments, projects, kNow, 0)) ++changes;
  }
};

TEST(ScopeBar, MenuEntriesOfEnvironments) {
  EXPECT_EQ(menu_item(env(bouncer::THIS_MAC, "Mine"), kNow, 0).detail, "This computer");
  // An age of 86401 seconds is stale, and that dims this computer's row as well.
  EXPECT_TRUE(menu_item(env(bouncer::THIS_MAC, "Mine", kNow - 86401), kNow, 0).dim);
  const MenuItem never = menu_item(env(DeviceScope::device("a"), "Old", std::nullopt, true), kNow, 0);
  EXPECT_EQ(never.detail, "Never reported");
  EXPECT_TRUE(never.dim);
  // 120 seconds divide to 2 minutes, well within the stale limit, so the row is not dimmed.
  const MenuItem recent = menu_item(env(DeviceScope::device("b"), "Studio", kNow - 120), kNow, 0);
  EXPECT_EQ(recent.detail, "2 min ago");
  EXPECT_FALSE(recent.dim);
  // Neither unreadable nor with a report time: no branch sets a detail.
  const MenuItem silent = menu_item(env(DeviceScope::device("c"), "Silent"), kNow, 0);
  EXPECT_EQ(silent.detail, "");
  EXPECT_FALSE(silent.dim);
}

TEST(ScopeBar, AVanishedDeviceBecomesAllWithoutAChange) {
  HeadlessUi ui;
  Bar bar;
  bar.environments = {env(bouncer::THIS_MAC, "Mine")};
  // No listed environment has this scope, so the first draw resets it.
  bar.scope.device = DeviceScope::device("gone");
  ui.frame([&] { bar.draw(); });
  EXPECT_TRUE(bar.scope.device.is_all());
  // Stays 0 because the bar copies the scope after the reset.
  EXPECT_EQ(bar.changes, 0);
  EXPECT_TRUE(ui.find("Environments, All Environments"));
  EXPECT_TRUE(ui.find("Projects, All Projects"));
}

TEST(ScopeBar, ASingleMacListsItselfTickedAndTheNoteAboutOtherMacs) {
  HeadlessUi ui;
  Bar bar;
  bar.environments = {env(bouncer::THIS_MAC, "Mine")};
  ui.frame([&] { bar.draw(); });
  ui.press_label("Environments, All Environments");
  ui.frames(2, [&] { bar.draw(); });
  const kit::AccessNode* mine = ui.find("Mine, This computer");
  ASSERT_TRUE(mine);
  // The scope is still All here; the row is ticked because it is the sole environment.
  EXPECT_EQ(mine->selected, true);
  // The button's longer label also ends in these words, so this looks for a menu row named exactly
  // so.
  EXPECT_FALSE(ui.find("All Environments"));
  EXPECT_TRUE(ui.find("Other computers appear when they use this vault."));
  ui.press_label("Mine, This computer");
  ui.frames(2, [&] { bar.draw(); });
  EXPECT_EQ(bar.scope.device, bouncer::THIS_MAC);
  // The row was already ticked, yet going from All to the computer's own scope is a change.
  EXPECT_EQ(bar.changes, 1);
  EXPECT_TRUE(ui.find("Environments, Mine"));
}

TEST(ScopeBar, ProjectsListAllThenEachThenAChosenOneThatWentAway) {
  HeadlessUi ui;
  Bar bar;
  bar.environments = {env(bouncer::THIS_MAC, "Mine"), env(DeviceScope::device("b"), "Studio", kNow - 60)};
  bar.projects = {"api", "web"};
  // Not among the listed projects, so the menu has to add it as a last row.
  bar.scope.project = "old";
  ui.frame([&] { bar.draw(); });
  ui.press_label("Projects, old");
  ui.frames(2, [&] { bar.draw(); });
  std::vector<std::string> rows;
  // Gathers the menu rows in drawing order and marks the selected one with " *", so one comparison
  // covers order, names and tick.
  for (const auto& n : kit::access_list()) {
    if (n.role == kit::Role::SelectableItem) rows.push_back(n.label + (n.selected == true ? " *" : ""));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"All Projects", "api", "web", "old *"}));
  // Choosing the ticked entry again changes nothing.
  ui.press_label("old");
  ui.frames(2, [&] { bar.draw(); });
  EXPECT_EQ(bar.changes, 0);
  ui.press_label("Projects, old");
  ui.frames(2, [&] { bar.draw(); });
  ui.press_label("web");
  ui.frames(2, [&] { bar.draw(); });
  EXPECT_EQ(bar.scope.project, "web");
  // Still 1 in total: picking "old" again added nothing, picking "web" added one.
  EXPECT_EQ(bar.changes, 1);
  // Two environments: "All Environments" leads the menu.
  ui.press_label("Environments, All Environments");
  ui.frames(2, [&] { bar.draw(); });
  const kit::AccessNode* all = ui.find("All Environments");
  ASSERT_TRUE(all);
  // With two environments the tick sits on the All row instead of on a sole computer.
  EXPECT_EQ(all->selected, true);
  EXPECT_TRUE(ui.find("Studio, 1 min ago"));
  EXPECT_FALSE(ui.find("Other computers appear when they use this vault."));
}

TEST(ScopeBar, ANarrowAreaPutsTheProjectOnASecondLine) {
  // Of these 160 points, 80 would go to gaps and chevron rooms, and the four texts do not fit in
  // the rest.
  HeadlessUi ui(ImVec2(160, 400));
  Bar bar;
  bar.environments = {env(bouncer::THIS_MAC, "Mine")};
  ui.frame([&] { bar.draw(); });
  const auto& env_button = ui.get("Environments, All Environments");
  const auto& project_button = ui.get("Projects, All Projects");
  // The project button starts below the other one, with one point of tolerance.
  EXPECT_GT(project_button.rect.Min.y, env_button.rect.Max.y - 1);
  HeadlessUi wide;
  wide.frame([&] { bar.draw(); });
  // In the default size both buttons share a line, so their tops are equal.
  EXPECT_EQ(wide.get("Projects, All Projects").rect.Min.y, wide.get("Environments, All Environments").rect.Min.y);
}

}  // namespace
}  // namespace tovrel::desktop::ui::scope_bar
