/*
 * Turns a failed relay call into the SyncError that the sync code reports. An error found on this
 * side passes through unchanged, one without a relay answer reads as an unreachable relay, and the
 * rest go by HTTP status, with the service's code consulted only for 403 and 410.
 */
#include "sync/relay_client/errors.hpp"

namespace tovrel::sync::relay {
namespace {

// A code not listed here still reads as a plain Forbidden.
SyncError forbidden(std::string_view code) {
  if (code == "team_limit") return SyncError::relay(RelayRefusal::TeamLimit);
  if (code == "join_pending") return SyncError::relay(RelayRefusal::JoinPending);
  if (code == "join_refused") return SyncError::relay(RelayRefusal::JoinRefused);
  if (code == "invite_invalid") return SyncError::relay(RelayRefusal::InviteInvalid);
  if (code == "sync_head_invalid") return SyncError::relay(RelayRefusal::HeadInvalid);
  return SyncError::relay(RelayRefusal::Forbidden);
}

}  // namespace

SyncError sync_error(const ApiError& error) {
  if (const auto* local = error.sync()) return *local;
  const auto* relay = error.relay();
  // Interrupted calls end up here as well, since they carry no relay status.
  if (relay == nullptr) return SyncErrorKind::RelayUnreachable;
  switch (relay->status) {
    case 400: return SyncError::relay(RelayRefusal::InvalidRequest);
    case 401: return SyncErrorKind::RemovedFromRelay;
    case 403: return forbidden(relay->code);
    case 404: return SyncError::relay(RelayRefusal::NotFound);
    case 409: return SyncError::relay(RelayRefusal::Conflict);
    case 410:
      return relay->code == "hosted_retired" ? SyncError::relay(RelayRefusal::HostedRetired)
                                             : SyncError::relay(RelayRefusal::Error);
    case 412: return SyncErrorKind::PreconditionFailed;
    case 413: return SyncErrorKind::TooLarge;
    case 429: return SyncError::relay(RelayRefusal::RateLimited);
    case 503: return SyncError::relay(RelayRefusal::Busy);
    // Statuses without a case, such as 500, share one general error.
    default: return SyncError::relay(RelayRefusal::Error);
  }
}

}  // namespace tovrel::sync::relay
