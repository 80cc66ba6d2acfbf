// The texts and checks of the relay tasks that the window shows before or after the relay
// is asked: the operator's team code form and the sentences of relay failures.
#include "desktop/sync_worker/relay_work.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::sync::relay {
namespace {

// Each rejected code breaks one condition: one capital digit, one digit too few or too many,
// another prefix of the same length, or the letter just past f. A check that drops a condition
// therefore fails on its own row.
TEST(RelayTeamCode, OnlyThePrefixAnd64LowerCaseHexDigitsMakeATeamCode) {
  const std::string hex(64, 'a');
  struct Case {
    std::string code;
    bool valid;
  };
  const std::vector<Case> cases{
      {"tovrel_tcd_" + hex, true},
      {"tovrel_tcd_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"tovrel_tcd_" + std::string(63, 'a') + "A", false},
      {"tovrel_tcd_" + std::string(63, 'a'), false},
      {"tovrel_tcd_" + std::string(65, 'a'), false},
      {"tovrel_lnk_" + hex, false},
      {"tovrel_tcd_" + std::string(63, 'a') + "g", false},
  };
  // The code is printed on failure, as the loop alone would not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(valid_team_code(c.code), c.valid) << c.code;
}

// The two functions differ in form: call_error gives complete sentences, kept_reason a lower-case
// fragment that fits after other words. The rate-limited row takes its second text from the error
// itself, so it holds kept_reason to passing that text on unchanged.
TEST(RelayFailureTexts, EachFailureReadsAsTheWindowShowsIt) {
  using tsync::SyncError;
  using tsync::SyncErrorKind;
  struct Case {
    // A bare SyncErrorKind converts to SyncError, so rows without a relay refusal or vault error
    // name just the kind.
    SyncError error;
    std::string call, kept;
  };
  const std::vector<Case> cases{
      {SyncError::relay(tsync::RelayRefusal::RateLimited), "The relay asks Tovrel to wait a minute. Try again then.",
       SyncError::relay(tsync::RelayRefusal::RateLimited).text()},
      {SyncErrorKind::RelayUnreachable, "Relay not reachable. Check the relay address and the network, then try again.",
       "the relay is not reachable"},
      {SyncError::vault(vault::VaultErrorKind::Locked), "Unlock the vault first.", "the vault is locked"},
      {SyncErrorKind::NotEnabled, "Sync is off for this vault.", "sync is off for this vault"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_error(c.error), c.call);
    EXPECT_EQ(kept_reason(c.error), c.kept);
  }
}

// The rows pair errors with both flags. `node` changes the advice: the same refused invite speaks
// of a team code or of a pairing link. `folder_stays` picks the closing sentence, except in the
// last row, where "stays off" already stands in the main sentence.
TEST(RelayWords, AFailedTurnOnSaysWhatToDoForItsErrorAndWhetherFolderSyncStays) {
  using tsync::SyncError;
  using tsync::SyncErrorKind;
  // The wording of the timeout comes from the error, so the two fallback rows check only the frame
  // put around it.
  const std::string other = SyncError(SyncErrorKind::TimedOut).text();
  const struct {
    SyncError error;
    bool folder_stays, node;
    std::string sentence;
  } cases[] = {
      {SyncErrorKind::NeedsPassphrase, false, false,
       "The relay copy uses another passphrase than \u201cWork\u201d. Join again, and type the passphrase of the "
       "relay copy when Tovrel asks. Sync stays off."},
      {SyncErrorKind::OtherVault, true, false, "The relay copy holds another vault. Folder sync stays on."},
      {SyncErrorKind::RelayUnreachable, false, false,
       "Relay not reachable. Check the relay address and the network, then try again. Sync stays off."},
      {SyncErrorKind::RelayUnreachable, true, true,
       "Your node is not reachable. Check that it runs (\u201ctovrel status\u201d) and that this computer is on the same "
       "tailnet, then try again. Folder sync stays on."},
      {SyncErrorKind::PinMismatch, false, true, "This node's certificate changed. Pair again. Sync stays off."},
      {SyncError::relay(tsync::RelayRefusal::InviteInvalid), false, false,
       "The team code is wrong, used, or expired. Ask the operator of the relay for a new code. Sync stays off."},
      {SyncError::relay(tsync::RelayRefusal::InviteInvalid), false, true,
       "The pairing link is wrong, used, or expired. Run \u201ctovrel pair\u201d on the node for a new link. Sync "
       "stays off."},
      {SyncErrorKind::TimedOut, true, false,
       "Relay sync of \u201cWork\u201d did not turn on: " + other + ". Folder sync stays on."},
      {SyncErrorKind::TimedOut, false, true, "Relay sync of \u201cWork\u201d stays off: " + other + "."},
  };
  for (const auto& c : cases) {
    // The debug form names the error of a failing row.
    EXPECT_EQ(enable_error(c.error, "Work", c.folder_stays, c.node), c.sentence) << c.error.debug();
  }
}

}  // namespace
}  // namespace tovrel::desktop::ui::sync::relay
