/*
 * Signs a team device in with two POST calls: the first asks for a challenge, the second sends a
 * signed statement over its nonce and receives the access token. The time limit of each call is
 * worked out from a deadline just before the call starts, so time spent on the first shortens the
 * second when they share one. The relay's stated origin must match the client's before anything is
 * signed. Failures travel back as CallError values, and only sign_in_timeout repeats the pair of
 * calls.
 */
#include "relay/cli_team/signin.hpp"

#include <string>

#include "relay/cli_team/reply.hpp"
#include "relay/device/statements.hpp"

namespace tovrel_relay::cli::signin {
namespace {

using client::CallError;
using Clock = std::chrono::steady_clock;

constexpr int kSignInAttempts = 3;

template <class T>
std::string body_of(const T& record) {
  return tovrel::json::fields::to_text<std::string, false, false>(record);
}

CallError timed_out() { return CallError{CallError::Transport{"The sign-in call timed out."}}; }

// What is left of the deadline, in whole seconds, at least one; none when it has passed.
std::optional<std::chrono::seconds> left(Deadline deadline) {
  const auto now = Clock::now();
  if (deadline <= now) return std::nullopt;
  // The cast drops fractions, so 2.9 s left becomes 2 s and 0.4 s would become zero without the
  // floor of one second. A call begun in the last second can thus end after the deadline, which is
  // why sign_in_timeout looks at the clock again after a grant.
  return std::max(std::chrono::duration_cast<std::chrono::seconds>(deadline - now), std::chrono::seconds(1));
}

std::optional<CallError> wrong_origin(const client::Client& relay, const api::Challenge& challenge) {
  // The texts are compared as they stand, without normalising.
  if (challenge.origin == relay.origin()) return std::nullopt;
  return CallError{
      CallError::Usage{"The relay calls itself " + challenge.origin + "; your settings say " + relay.origin() + "."}};
}

bool refused(const CallError& error) {
  const auto* api = error.api();
  return api != nullptr && api->code == "unauthenticated";
}

}  // namespace

client::CallResult<api::Challenge> challenge_before(const client::Client& relay, const ids::TeamId& team,
                                                    const device::DeviceKey& key, Deadline deadline) {
  const std::string ask = body_of(api::ChallengeRequest{team, key.public_key_b64()});
  // Read after the body is built, so that this work counts against the deadline too.
  auto limit = left(deadline);
  if (!limit) return std::unexpected(timed_out());
  auto challenge = relay.call<api::Challenge>(client::Method::Post, "/v1/auth/challenge", ask, *limit);
  if (!challenge) return challenge;
  if (auto wrong = wrong_origin(relay, *challenge)) return std::unexpected(std::move(*wrong));
  return challenge;
}

client::CallResult<api::Challenge> challenge(const client::Client& relay, const ids::TeamId& team,
                                             const device::DeviceKey& key) {
  return challenge_before(relay, team, key, Clock::now() + client::kCallLimit);
}

client::CallResult<api::AccessGranted> token_before(const client::Client& relay, const ids::TeamId& team,
                                                    const device::DeviceKey& key, const api::Challenge& challenge,
                                                    Deadline deadline) {
  // sign_in_with_challenge hands over whatever challenge its caller holds, so the check made when
  // it was fetched is not relied on. It comes before signing: no signature is made for another
  // origin.
  if (auto wrong = wrong_origin(relay, challenge)) return std::unexpected(std::move(*wrong));
  const std::string public_key = key.public_key_b64();
  // The statement and the request body below use the same public key text and nonce, so both
  // describe one sign-in.
  const auto statement = device::sign_in_message(relay.origin(), team.text(), public_key, challenge.nonce);
  auto signature = key.sign(statement);
  if (!signature) return std::unexpected(CallError{CallError::Usage{"Cannot sign with the device key."}});
  const std::string answer =
      body_of(api::TokenRequest{team, public_key, challenge.nonce, device::encode_b64(*signature)});
  auto limit = left(deadline);
  if (!limit) return std::unexpected(timed_out());
  auto granted = relay.call<api::AccessGranted>(client::Method::Post, "/v1/auth/token", answer, *limit);
  if (!granted) return granted;
  // A grant for another team is turned into an error here, so its token never reaches the caller.
  if (granted->team_id != team.str()) {
    return std::unexpected(CallError{CallError::Usage{"The sign-in answer has a different team id."}});
  }
  return granted;
}

client::CallResult<api::AccessGranted> sign_in_with_challenge(const client::Client& relay, const ids::TeamId& team,
                                                              const device::DeviceKey& key,
                                                              const api::Challenge& challenge) {
  // The limit starts now; the time since the challenge was taken is not counted.
  return token_before(relay, team, key, challenge, Clock::now() + client::kCallLimit);
}

client::CallResult<api::AccessGranted> sign_in_timeout(const client::Client& relay, const ids::TeamId& team,
                                                       const device::DeviceKey& key, std::chrono::nanoseconds limit) {
  const auto now = Clock::now();
  // Subtracting from the largest time point keeps this test from overflowing, as now + limit
  // could. Zero is accepted and ends as a timeout before the first call.
  if (limit.count() < 0 || limit > Clock::time_point::max() - now) {
    return std::unexpected(CallError{CallError::Usage{"The sign-in timeout is not valid."}});
  }
  const auto deadline = now + limit;
  // The loop has no condition of its own: the last statement of the body ends it at the third
  // attempt at the latest. All attempts share the one deadline.
  for (int attempt = 1;; ++attempt) {
    auto challenge = challenge_before(relay, team, key, deadline);
    // A failed challenge call ends the sign-in at once, whatever its error; only refused answers
    // to a challenge are repeated.
    if (!challenge) return std::unexpected(std::move(challenge.error()));
    auto granted = token_before(relay, team, key, *challenge, deadline);
    if (granted) {
      if (!left(deadline)) return std::unexpected(timed_out());
      return granted;
    }
    // The relay keeps only a few live challenges per device, so this device's other
    // sign-ins at the same moment can push ours out. A device that was just given a
    // challenge is live: a refused answer means a fresh challenge, not a removed device.
    if (attempt == kSignInAttempts || !refused(granted.error()) || !left(deadline)) return granted;
  }
}

}  // namespace tovrel_relay::cli::signin
