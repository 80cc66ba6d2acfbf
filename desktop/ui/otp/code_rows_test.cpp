/*
 * Checks the helpers that need no window: code splitting, bar share, repaint delay and the note
 * texts. Expected values are literals, so changing a clipboard bound or the slack fails a test
 * here.
 */
#include "desktop/ui/otp/code_rows.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::otp {
namespace {

using namespace std::chrono_literals;

TEST(CodeRows, SplitsTheCodeWithTheExtraDigitFirst) {
  EXPECT_EQ(split_code("012345").view(), "012 345");
  EXPECT_EQ(split_code("1234567").view(), "1234 567");
  EXPECT_EQ(split_code("12345678").view(), "1234 5678");
}

TEST(CodeRows, TheBarShrinksWithTheSecondsLeft) {
  EXPECT_FLOAT_EQ(bar_share(15, 30), 0.5f);
  EXPECT_FLOAT_EQ(bar_share(30, 30), 1.0f);
  EXPECT_FLOAT_EQ(bar_share(40, 30), 1.0f) << "capped at the whole bar";
  EXPECT_FLOAT_EQ(bar_share(1, 0), 1.0f) << "a period counts as at least one second";
}

TEST(CodeRows, RepaintsFortyMillisecondsAfterTheNextSecond) {
  // 250 ms into the second leaves 750 ms, plus the 40 ms slack.
  EXPECT_EQ(repaint_delay(std::chrono::seconds(1'000) + 250ms), 790ms);
  // Exactly on a second the delay covers the whole next one.
  EXPECT_EQ(repaint_delay(std::chrono::seconds(1'000)), 1040ms);
}

TEST(CodeRows, TheNotesNameTheClipboardBounds) {
  EXPECT_EQ(clipboard_note(), "Tovrel clears a copied code from the clipboard after 10 to 30 seconds if it still holds the code.");
  CodeRows rows;
  EXPECT_FALSE(rows.note());
  rows.shown = true;
  EXPECT_EQ(rows.note(), "The code is visible for 30 seconds, or until you hide it or lock the vault. " + clipboard_note());
}

}  // namespace
}  // namespace tovrel::desktop::ui::otp
