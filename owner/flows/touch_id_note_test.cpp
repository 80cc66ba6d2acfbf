/*
 * Checks the note for each helper state by setting the helper by hand on one OwnerFlows, after
 * testing the state it starts in.
 */
#include <gtest/gtest.h>

#include "owner/flows/owner_flows.hpp"

namespace tovrel::desktop::owner_check {
namespace {

TEST(TouchIdNote, LinuxHasNoHelperSoTheNoteAsksForThePassphrase) {
  OwnerFlows flows;
  EXPECT_FALSE(flows.has_touch_id_helper());
  EXPECT_EQ(flows.touch_id_note(), "Type the passphrase to confirm.");
  using Kind = TouchIdHelper::Kind;
  // The detail brings its own full stop, because the note adds only a space after it. The NoAnswer
  // text puts its detail in brackets and adds the stop itself.
  flows.touch_id_helper = {Kind::Unavailable, "no fingerprint is enrolled in System Settings."};
  EXPECT_EQ(flows.touch_id_note(),
            "Touch ID is not available: no fingerprint is enrolled in System Settings. Type the passphrase to confirm.");
  flows.touch_id_helper = {Kind::NoAnswer, "timed out"};
  EXPECT_EQ(flows.touch_id_note(),
            "Touch ID is not available: the helper did not answer (timed out). Type the passphrase to confirm.");
  flows.touch_id_helper = {Kind::Checking, ""};
  EXPECT_EQ(flows.touch_id_note(), "Tovrel is checking Touch ID.");
  flows.touch_id_helper = {Kind::Works, ""};
  EXPECT_FALSE(flows.touch_id_note());
  EXPECT_TRUE(flows.has_touch_id_helper());
}

}  // namespace
}  // namespace tovrel::desktop::owner_check
