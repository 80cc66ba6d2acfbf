// The one table that turns a failed relay call into the sentence the owner sees.
#include "sync/relay_client/errors.hpp"

#include <gtest/gtest.h>

namespace tovrel::sync::relay {
namespace {

// Builds a relay answer from a status and a code, with the last field left empty. The default code
// "x" stands in the rows where the status alone picks the error.
ApiError answered(std::uint16_t status, std::string code = "x") {
  return ApiError{ApiError::Relay{status, std::move(code), std::nullopt}};
}

TEST(SyncErrorOfARelayCall, EachFailureGivesItsErrorAndSentence) {
  // Shared by two rows: no contact at all and a call that broke off must read the same to the
  // owner.
  const std::string unreachable = "relay not reachable. Tovrel syncs when it is back";
  const std::string forbidden =
      "this link does not work. Another device may have used it. Make a new link on the other computer";
  const std::string error = "the relay had an error";
  // One row: the failure fed in, the error it must become and the exact sentence. A bare
  // SyncErrorKind in a row converts to a SyncError.
  struct Case {
    ApiError failure;
    SyncError expected;
    std::string text;
  };
  // For 403 and 410 the code chooses the error, so those statuses have several rows. "team_limits"
  // differs from "team_limit" by one letter and must fall back to Forbidden, which shows that
  // codes are compared whole and not by prefix. An empty code falls back too, and a status without
  // a meaning of its own, such as 418, gives the general relay error.
  const std::vector<Case> cases{
      {ApiError{ApiError::Unreachable{}}, SyncErrorKind::RelayUnreachable, unreachable},
      {ApiError{ApiError::Interrupted{}}, SyncErrorKind::RelayUnreachable, unreachable},
      {ApiError{ApiError::Sync{SyncErrorKind::PinMismatch}}, SyncErrorKind::PinMismatch,
       SyncError(SyncErrorKind::PinMismatch).text()},
      {answered(400), SyncError::relay(RelayRefusal::InvalidRequest), "the relay refused a malformed request"},
      {answered(401), SyncErrorKind::RemovedFromRelay,
       "removed from the relay. This computer keeps its vault. Turn relay sync off, then join again with a link from "
       "another computer"},
      {answered(403, "team_limit"), SyncError::relay(RelayRefusal::TeamLimit),
       "the relay limits the pushes of this vault for this hour"},
      {answered(403, "team_limits"), SyncError::relay(RelayRefusal::Forbidden), forbidden},
      {answered(403, "join_pending"), SyncError::relay(RelayRefusal::JoinPending),
       "the other computer has not confirmed this computer yet"},
      {answered(403, "join_refused"), SyncError::relay(RelayRefusal::JoinRefused),
       "the other computer refused, or the link expired"},
      {answered(403, "invite_invalid"), SyncError::relay(RelayRefusal::InviteInvalid),
       "the team code is wrong, used, or expired"},
      {answered(403, "sync_head_invalid"), SyncError::relay(RelayRefusal::HeadInvalid),
       "the relay refused the signed head of this push"},
      {answered(403, ""), SyncError::relay(RelayRefusal::Forbidden), forbidden},
      {answered(404), SyncError::relay(RelayRefusal::NotFound), "the relay does not have this item"},
      {answered(409), SyncError::relay(RelayRefusal::Conflict),
       "the relay's record of this computer does not match. Nothing was added"},
      {answered(410, "hosted_retired"), SyncError::relay(RelayRefusal::HostedRetired),
       refusal_text(RelayRefusal::HostedRetired)},
      {answered(410, "gone"), SyncError::relay(RelayRefusal::Error), error},
      {answered(412), SyncErrorKind::PreconditionFailed, "another computer pushed to the relay first"},
      {answered(413), SyncErrorKind::TooLarge, "the vault is too large for the relay (64 MiB)"},
      {answered(429, std::string(kRateLimited)), SyncError::relay(RelayRefusal::RateLimited),
       "the relay asks to wait a minute"},
      {answered(503), SyncError::relay(RelayRefusal::Busy), "the relay is busy. Tovrel tries again"},
      {answered(500), SyncError::relay(RelayRefusal::Error), error},
      {answered(418), SyncError::relay(RelayRefusal::Error), error},
  };
  for (const auto& c : cases) {
    const SyncError got = sync_error(c.failure);
    // Error and sentence are checked apart, because several errors could share a sentence. The
    // debug text in the message tells which row failed.
    EXPECT_EQ(got, c.expected) << c.expected.debug();
    EXPECT_EQ(got.text(), c.text) << c.expected.debug();
  }
  // The table compares the HostedRetired row with refusal_text itself, so it would accept whatever
  // wording that returns. This line pins that the sentence names the default hosted relay.
  EXPECT_NE(refusal_text(RelayRefusal::HostedRetired).find(kDefaultHostedRelayHost), std::string::npos);
}

}  // namespace
}  // namespace tovrel::sync::relay
