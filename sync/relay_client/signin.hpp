// The two steps of signing a device in to a relay team: the challenge asked for (POST
// "/v1/auth/challenge") and the bearer token granted for the signed challenge (POST
// "/v1/auth/token"). One record each with the relay (relay/records_api/enrolment.hpp),
// which gives the reading and writing rules; the account service's sign-in (connect/client)
// takes the same `Challenge`. Plain values; thread-safe.
#pragma once

#include "relay/records_api/enrolment.hpp"

namespace tovrel::sync::relay {

using ChallengeBody = tovrel_relay::api::ChallengeRequest;
using Challenge = tovrel_relay::api::Challenge;
using TokenBody = tovrel_relay::api::TokenRequest;
using TokenAnswer = tovrel_relay::api::AccessGranted;

}  // namespace tovrel::sync::relay
