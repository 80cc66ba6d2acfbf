// The texts and checks of the relay tasks that the window shows before or after the relay
// is asked: the operator's team code form and the sentences of relay failures.
#include "desktop/sync_worker/relay_work.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::sync::relay {
namespace {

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
  for (const auto& c : cases) EXPECT_EQ(valid_team_code(c.code), c.valid) << c.code;
}

TEST(RelayFailureTexts, EachFailureReadsAsTheWindowShowsIt) {
  using tsync::SyncError;
  using tsync::SyncErrorKind;
  struct Case {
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
  EXPECT_EQ(enable_error(SyncErrorKind::RelayUnreachable, "Work", true),
            "Relay sync of \u201cWork\u201d did not turn on: " + SyncError(SyncErrorKind::RelayUnreachable).text() +
                ". Folder sync stays on.");
}

}  // namespace
}  // namespace tovrel::desktop::ui::sync::relay
