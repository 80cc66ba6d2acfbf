/*
 * Applies the codec macros to the account device records: request bodies get a reader, answers a
 * writer. AccountJoin and AccountRecover also get the compact form that is hashed.
 * AccountConfirmer has no line because it travels inside AccountJoined.
 */
#include "relay/records_api/account_devices.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_BODY(AccountLinkRequest)
TOVREL_RELAY_ANSWER_WRITER(AccountLinkCreated)
TOVREL_RELAY_BODY(AccountJoin)
TOVREL_RELAY_COMPACT(AccountJoin)
TOVREL_RELAY_ANSWER_WRITER(AccountJoined)
TOVREL_RELAY_BODY(AccountJoinCancel)
TOVREL_RELAY_ANSWER_WRITER(AccountJoinId)
TOVREL_RELAY_ANSWER_WRITER(AccountPendingJoins)
TOVREL_RELAY_BODY(AccountConfirm)
TOVREL_RELAY_BODY(AccountRevoke)
TOVREL_RELAY_ANSWER_WRITER(AccountRevoked)
TOVREL_RELAY_BODY(AccountRecover)
TOVREL_RELAY_COMPACT(AccountRecover)
TOVREL_RELAY_ANSWER_WRITER(AccountRecovered)
TOVREL_RELAY_BODY(AccountRecoveryRotate)
TOVREL_RELAY_ANSWER_WRITER(AccountRecoveryRotated)

}  // namespace tovrel_relay::api
