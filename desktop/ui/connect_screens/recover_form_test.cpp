// The recovery form's live check and the texts of a failed recovery.
#include <gtest/gtest.h>

#include <string>

#include "connect/error.hpp"
#include "connect/words.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/connect_screens/sheets.hpp"

namespace tovrel::desktop::ui::connect {
namespace {

using tovrel::connect::ConnectError;
using tovrel::connect::ConnectErrorKind;

// Readiness and hints are checked apart: a blank device name keeps the form from going on but
// brings no hint, while a bad ID or code must bring its own hint and leave the other empty.
TEST(RecoverForm, GoesOnOnlyWithAValidIdSixteenListWordsAndANameAndHintsWhatIsWrong) {
  const std::string code(tovrel::connect::words::RecoveryCode::generate()->words().view());
  // Cutting at the last space takes one word off, so the count hint must say 15.
  const std::string fifteen = code.substr(0, code.rfind(' '));
  // The first word is swapped and the other 15 stay, so the count is right and the check gets as
  // far as naming word 1.
  const std::string unknown = "zzzz " + code.substr(code.find(' ') + 1);
  constexpr std::string_view kBadId = "An account ID is acc_ and 10 letters and digits, as you saved it with the code.";
  struct Case {
    std::string id, words, device;
    bool ready;
    std::optional<std::string> id_hint, words_hint;
  };
  const Case cases[] = {
      {"", "", "Mac", false, std::nullopt, std::nullopt},  // nothing typed: no hints yet
      {"acc_abcdefghij", code, "Mac", true, std::nullopt, std::nullopt},
      {"  ACC_ABCDEFGHIJ\n", code, "Mac", true, std::nullopt, std::nullopt},  // capitals and spaces fold away
      {"acc_abcdefghij", code, "   ", false, std::nullopt, std::nullopt},
      {"acc_abc", code, "Mac", false, std::string(kBadId), std::nullopt},
      {"acc_abcdefghij", fifteen, "Mac", false, std::nullopt, "A recovery code has 16 words. This one has 15."},
      {"acc_abcdefghij", unknown, "Mac", false, std::nullopt,
       "Word 1, \u201czzzz\u201d, is not a word of a recovery code."},
  };
  for (const auto& c : cases) {
    const RecoverCheck check = recover_check(c.id, c.words, c.device);
    EXPECT_EQ(check.ready, c.ready) << c.id << " / " << c.words;
    EXPECT_EQ(check.id_hint, c.id_hint) << c.id;
    EXPECT_EQ(check.words_hint, c.words_hint) << c.words;
  }
  // Outer spaces go and capitals become small letters, so an ID typed in either form compares
  // equal to the saved one.
  EXPECT_EQ(folded_account_id(" ACC_AbCdEfGhIj "), "acc_abcdefghij");
}

TEST(RecoverForm, AFailedRecoverySaysWhyInItsOwnWords) {
  const std::string refused = live::recover_message(ConnectErrorKind::Forbidden);
  EXPECT_EQ(refused,
            "Tovrel Connect did not recover the account. It gives this one answer in two cases:\n"
            "\u2022 The recovery code is not the current code of the account: a new code replaces the old one. Check "
            "the words you saved.\n"
            "\u2022 The account ID is wrong. Check it against the one you saved with the code.");
  // A device that still holds the account is the service's own sentence, escaped and bounded.
  const std::string held = "This account still has a live device: \"Ada's Mac\" last signed in on 2027-01-02 UTC.";
  // The service's sentence follows the fixed opening unchanged, with its quotes and date.
  EXPECT_EQ(live::recover_message(ConnectError::said(ConnectErrorKind::DeviceStillLive, held)),
            "Tovrel Connect did not recover the account. " + held);
  // U+202E would turn the reading direction of the line, so it shows as an escape. It is three
  // UTF-8 bytes, and 3 + 597 = 600, which fits a bound counted on the sentence before escaping.
  EXPECT_EQ(live::recover_message(ConnectError::said(ConnectErrorKind::DeviceStillLive,
                                                     "\u202e" + std::string(5000, 'x'))),
            "Tovrel Connect did not recover the account. \\u{202e}" + std::string(597, 'x'));
  struct Case {
    std::uint64_t seconds;
    std::string text;
  };
  // Seconds round up to whole minutes: 60 is still one minute, 61 becomes 2, and 30 does not
  // become zero.
  for (const Case& c : {Case{30, "Too many recovery tries. Try again in a minute."},
                        Case{60, "Too many recovery tries. Try again in a minute."},
                        Case{61, "Too many recovery tries. Try again in 2 minutes."},
                        Case{600, "Too many recovery tries. Try again in 10 minutes."}})
    EXPECT_EQ(live::recover_message(ConnectError::rate_limited(c.seconds)), c.text) << c.seconds;
  // A kind without a recovery text of its own falls back to the general text of the error.
  const ConnectError other(ConnectErrorKind::Unreachable);
  EXPECT_EQ(live::recover_message(other), other.text());
}

}  // namespace
}  // namespace tovrel::desktop::ui::connect
