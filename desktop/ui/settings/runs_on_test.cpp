/*
 * Checks the two pure text helpers: `host_of` with and without a port and path, and `problem_note`
 * with the sentence at the end, alone and at the start.
 */
#include "desktop/ui/settings/runs_on.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::brain_hosting_ui {
namespace {

TEST(RunsOn, TheHostIsTheAddressWithoutSchemeAndPath) {
  EXPECT_EQ(host_of("https://brain.tail1234.ts.net:8770/"), "brain.tail1234.ts.net:8770");
  EXPECT_EQ(host_of("https://brain.example"), "brain.example");
}

TEST(RunsOn, TheProblemNoteDropsOnlyTheClosingSentence) {
  EXPECT_EQ(problem_note("The address of the bouncer brain server is refused: bad. The bouncer brain runs on this computer."),
            "The address of the bouncer brain server is refused: bad.");
  EXPECT_FALSE(problem_note("  The bouncer brain runs on this computer.  "));
  // The sentence leads here instead of closing the text, so nothing may be removed.
  EXPECT_EQ(problem_note("The bouncer brain runs on this computer. Then it stopped."),
            "The bouncer brain runs on this computer. Then it stopped.");
}

}  // namespace
}  // namespace tovrel::desktop::ui::brain_hosting_ui
