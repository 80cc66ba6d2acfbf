/*
 * Gives the team records their codecs. Answers get a reader and a writer, request bodies a reader
 * and a compact writer. `Issued` is only read and `IssuedRef` only written, so a one-time secret
 * has a type for each direction.
 */
#include "relay/records_api/team.hpp"

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

TOVREL_RELAY_ANSWER(MeView)
TOVREL_RELAY_ANSWER_WRITER(MeView)
TOVREL_RELAY_INDENTED(MeView)
TOVREL_RELAY_ANSWER(MemberView)
TOVREL_RELAY_ANSWER_WRITER(MemberView)
TOVREL_RELAY_ANSWER(MemberList)
TOVREL_RELAY_ANSWER_WRITER(MemberList)
TOVREL_RELAY_INDENTED(MemberList)
TOVREL_RELAY_BODY(RoleChange)
TOVREL_RELAY_COMPACT(RoleChange)
TOVREL_RELAY_BODY(InviteRequest)
TOVREL_RELAY_COMPACT(InviteRequest)
TOVREL_RELAY_ANSWER(InviteList)
TOVREL_RELAY_ANSWER_WRITER(InviteList)
TOVREL_RELAY_INDENTED(InviteList)
TOVREL_RELAY_ANSWER(Issued)
TOVREL_RELAY_SECRET_ANSWER_WRITER(IssuedRef)

}  // namespace tovrel_relay::api
