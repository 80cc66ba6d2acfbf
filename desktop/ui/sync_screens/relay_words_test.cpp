// The words and tags of a relay-synced vault's status, for a team relay and for Tovrel
// Connect, and the refusals that a problem's text is recognised as.
#include "desktop/ui/sync_screens/relay_words.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::sync::relay {
namespace {

using ::tovrel::sync::RelayRefusal;
using ::tovrel::sync::SyncError;
using ::tovrel::sync::SyncErrorKind;
using kit::Tone;
using sync_worker::AccountState;
using sync_worker::UiStatus;

// A fixed "now" makes the relative times exact: kWordsNow - 7200 reads as "2 hours ago" whenever
// the test runs.
constexpr std::int64_t kWordsNow = 1'800'000'000;

// Puts the error's raw text into a Problem, the form in which words_of and tag_of receive it. A
// bare SyncErrorKind converts to SyncError, so the kinds can be passed directly.
UiStatus problem_of(SyncError error) { return {UiStatus::Problem{error.text()}}; }

// One status with what both functions must return for it on a relay and on Tovrel Connect. There
// is a single tone because the tone must not depend on where the vault syncs.
struct Case {
  std::string name;
  UiStatus status;
  std::string relay_words, hosted_words;
  std::string relay_tag, hosted_tag;
  Tone tone;
};

// Runs each status through words_of and tag_of, with hosted off and on, and without a receipt, so
// the "Received by" part stays out of these expectations.
TEST(RelayWords, EveryStatusHasItsSentenceAndTagOnARelayAndOnTovrelConnect) {
  // The expected sentences are written out instead of built from SyncError::text(), so a changed
  // error text shows up here as a failure.
  const std::string unreachable = "Relay not reachable. Tovrel syncs when it is back.";
  const std::string hosted_unreachable = "Tovrel Connect cannot be reached. Tovrel syncs when it is back.";
  // problem_words has no Tovrel Connect version of this sentence, so both columns expect the same
  // words; the tag does differ, "Relay copy refused" against "Copy at Connect refused".
  const std::string stale = "The relay has an older copy than this computer saw. To go on, select \u201cUse the relay "
                            "copy\u2026\u201d in Settings > Vault > Sync.";
  const std::string waits = "Waiting for another device of this account to sync. The last copy was saved by a device "
                            "that left the account; nothing was changed.";
  // The rows cover both ways a sentence comes about: written in relay_words.cpp, as for the rate
  // limit, or made from the error's own text, as for TooLarge. The unreachable relay appears
  // twice, as the WaitingForFile status and as a Problem, and must read the same either way.
  const std::vector<Case> cases = {
      {"saved, never synced", {UiStatus::Synced{}}, "Saved to the relay.", "Saved to Tovrel Connect.",
       "Saved to the relay", "Saved to Tovrel Connect", Tone::Good},
      {"saved two hours ago", {UiStatus::Synced{kWordsNow - 7200}}, "Saved to the relay. Last sync 2 hours ago.",
       "Saved to Tovrel Connect. Last sync 2 hours ago.", "Saved to the relay", "Saved to Tovrel Connect", Tone::Good},
      {"pending", {UiStatus::Pending{}}, "Saved on this computer. A change waits for the relay.",
       "Saved on this computer. A change waits for Tovrel Connect.", "Sync pending", "Sync pending", Tone::Info},
      {"waiting", {UiStatus::WaitingForFile{}}, unreachable, hosted_unreachable, "Relay not reachable",
       "Connect not reachable", Tone::Warn},
      {"needs a passphrase", {UiStatus::NeedsPassphrase{}},
       "The passphrase changed on another computer. Type the new passphrase.",
       "The passphrase changed on another computer. Type the new passphrase.", "Needs a passphrase", "Needs a passphrase",
       Tone::Warn},
      {"damaged", {UiStatus::Damaged{}},
       "The copy on the relay fails a check. Tovrel did not use it, and does not download it again until it changes.",
       "The copy at Tovrel Connect fails a check. Tovrel did not use it, and does not download it again until it "
       "changes.",
       "Damaged copy", "Damaged copy", Tone::Warn},
      {"a departed device's copy waits", problem_of(SyncErrorKind::WaitsForAccountDevice), waits, waits,
       "Waiting for another device", "Waiting for another device", Tone::Info},
      {"the device list is checked", problem_of(SyncErrorKind::ChecksDeviceList),
       "Checking the device list of this account. The relay copy has a change by a device that this computer does not know "
       "yet; nothing was changed.",
       "Checking the device list of this account. The relay copy has a change by a device that this computer does not know "
       "yet; nothing was changed.",
       "Checking the device list", "Checking the device list", Tone::Info},
      {"a stale copy", problem_of(SyncErrorKind::StaleCopy), stale, stale, "Relay copy refused", "Copy at Connect refused",
       Tone::Warn},
      {"removed", problem_of(SyncErrorKind::RemovedFromRelay),
       "Removed from the relay. This computer keeps its vault. Turn relay sync off, then join again with a link from another "
       "computer.",
       "Tovrel Connect no longer lets this computer into the copy of this vault: the copy was deleted, or this computer is no "
       "longer a device of it. The vault on this computer is safe. Settings \u203a Connect shows whether this computer is still "
       "a device of the account.",
       "Removed from the relay", "Removed from the store", Tone::Warn},
      {"unreachable as a problem", problem_of(SyncErrorKind::RelayUnreachable), unreachable, hosted_unreachable,
       "Relay not reachable", "Connect not reachable", Tone::Warn},
      {"busy", problem_of(SyncErrorKind::RelayBusy), "The relay is busy with another computer. Tovrel tries again.",
       "The relay is busy with another computer. Tovrel tries again.", "Sync pending", "Sync pending", Tone::Info},
      {"rate limited", problem_of(SyncError::relay(RelayRefusal::RateLimited)),
       "The relay asks Tovrel to wait a minute. Tovrel syncs after that.",
       "The relay asks Tovrel to wait a minute. Tovrel syncs after that.", "Sync pending", "Sync pending", Tone::Info},
      {"team limit", problem_of(SyncError::relay(RelayRefusal::TeamLimit)),
       "The relay limits the pushes of this vault for this hour. The changes stay on this computer and sync later.",
       "The relay limits the pushes of this vault for this hour. The changes stay on this computer and sync later.",
       "Sync paused", "Sync paused", Tone::Warn},
      {"another problem", problem_of(SyncErrorKind::TooLarge), "The vault is too large for the relay (64 MiB).",
       "The vault is too large for the relay (64 MiB).", "Problem", "Problem", Tone::Warn},
      {"signed out", {UiStatus::Account{AccountState{AccountState::Kind::SignedOut}}},
       "Connect: signed out on this computer. Open Settings \u203a Connect and select \u201cSign In\u2026\u201d to sync this "
       "vault.",
       "Connect: signed out on this computer. Open Settings \u203a Connect and select \u201cSign In\u2026\u201d to sync this "
       "vault.",
       "Connect: signed out", "Connect: signed out", Tone::Warn},
      {"copy deleted by the sharer", {UiStatus::Account{AccountState{AccountState::Kind::CopyDeleted, true}}},
       "The copy of this vault at Tovrel Connect was deleted when the person who shares it with you recovered their "
       "account.",
       "The copy of this vault at Tovrel Connect was deleted when the person who shares it with you recovered their "
       "account.",
       "Copy at Connect deleted", "Copy at Connect deleted", Tone::Warn},
  };
  for (const auto& c : cases) {
    // All rows share the four checks below, so the row's name in the trace is what tells which one
    // failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words_of(c.status, std::nullopt, false, kWordsNow), c.relay_words);
    EXPECT_EQ(words_of(c.status, std::nullopt, true, kWordsNow), c.hosted_words);
    // The pair compares text and tone together; hosted may change the text but not the tone.
    EXPECT_EQ(tag_of(c.status, false), std::pair(c.relay_tag, c.tone));
    EXPECT_EQ(tag_of(c.status, true), std::pair(c.hosted_tag, c.tone));
  }
}

// Covers the name in a receipt: white space around it is trimmed, and a name with nothing else in
// it becomes "another computer".
TEST(RelayWords, AReadReceiptNamesTheDeviceThatTookTheChangeOrAnotherMacWhenItHasNoName) {
  // The last sync is 30 seconds old and the receipt 300, so "5 minutes ago" can come just from the
  // receipt's time. The expected words also have no "Last sync" part, which the receipt replaces.
  const UiStatus saved{UiStatus::Synced{kWordsNow - 30}};
  const struct {
    std::string device;
    std::string words;
  } cases[] = {
      {"  Home Mac ", "Saved to the relay. Received by Home Mac 5 minutes ago."},
      {" \t", "Saved to the relay. Received by another computer 5 minutes ago."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    // words_of reads the device name and the time alone; the 7 and the 3 have no effect on the
    // result.
    const ::tovrel::sync::relay::Receipt receipt{7, c.device, 3, static_cast<std::uint64_t>(kWordsNow - 300)};
    EXPECT_EQ(words_of(saved, receipt, false, kWordsNow), c.words);
  }
}

// Matching is byte for byte: one changed letter is enough to lose the refusal, and with it the
// special tag and wording.
TEST(RelayWords, OnlyTheExactTextOfAKnownRefusalIsRecognised) {
  EXPECT_EQ(problem(SyncError(SyncErrorKind::WaitsForAccountDevice).text()), SyncError(SyncErrorKind::WaitsForAccountDevice));
  // A refusal sent by the relay is found with its reason intact, not merely as an error of the
  // Relay kind.
  EXPECT_EQ(problem(SyncError::relay(RelayRefusal::Busy).text()), SyncError::relay(RelayRefusal::Busy));
  std::string capital = SyncError(SyncErrorKind::StaleCopy).text();
  // Needs a text that starts with a lower-case ASCII letter: 't' (116) less 'a' (97) plus 'A' (65)
  // gives 84, 'T'. With any other first character the arithmetic would yield an unrelated one.
  capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
  EXPECT_EQ(problem(capital), std::nullopt);
  // The unrecognised text loses "Relay copy refused" and falls back to the general tag.
  EXPECT_EQ(tag_of({UiStatus::Problem{capital}}, false), std::pair(std::string("Problem"), Tone::Warn));
  // The text is still shown to the user. It already starts with a capital, so sentence() has just
  // the full stop to add.
  EXPECT_EQ(words_of({UiStatus::Problem{capital}}, std::nullopt, false, kWordsNow), capital + ".");
  EXPECT_EQ(problem(""), std::nullopt);
}

}  // namespace
}  // namespace tovrel::desktop::ui::sync::relay
