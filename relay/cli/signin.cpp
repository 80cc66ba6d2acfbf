/*
 * Signs a team device in with two posts under one deadline: the first sends the team and public
 * key and gets a challenge, the second returns its nonce with a signature over the sign-in
 * statement. A failed step ends the sign-in there, so nothing is signed unless the challenge names
 * the client's own origin. The access is handed out only if it is for the team asked for and came
 * in time.
 */
#include "relay/cli/signin.hpp"

#include <string>

#include "relay/cli/reply.hpp"
#include "relay/device/statements.hpp"

namespace tovrel_relay::cli::signin {
namespace {

using client::CallError;
using Clock = std::chrono::steady_clock;

template <class T>
std::string body_of(const T& record) {
  return tovrel::json::fields::to_text<std::string, false, false>(record);
}

CallError timed_out() { return CallError{CallError::Transport{"The sign-in call timed out."}}; }

// What is left of the deadline, in whole seconds, at least one.
std::chrono::seconds left(Clock::time_point deadline) {
  // The cast drops the fraction: 2.9 s left gives 2, and 0.4 s gives 0, which the next line raises
  // to 1. A call may therefore outlast the deadline, so the caller checks the clock itself.
  auto rest = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
  return std::max(rest, std::chrono::seconds(1));
}

}  // namespace

client::CallResult<api::AccessGranted> sign_in_timeout(const client::Client& relay, const ids::TeamId& team,
                                                       const device::DeviceKey& key, std::chrono::seconds limit) {
  const auto now = Clock::now();
  // The second bound keeps now + limit from overflowing the clock. Zero passes here and times out
  // below before a request is sent.
  if (limit.count() < 0 || limit > std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now)) {
    return std::unexpected(CallError{CallError::Usage{"The sign-in timeout is not valid."}});
  }
  const auto deadline = now + limit;
  const std::string public_key = key.public_key_b64();

  if (Clock::now() >= deadline) return std::unexpected(timed_out());
  const std::string ask = body_of(api::ChallengeRequest{team, public_key});
  auto challenge = relay.call<api::Challenge>(client::Method::Post, "/v1/auth/challenge", ask, left(deadline));
  if (!challenge) return std::unexpected(std::move(challenge.error()));
  if (challenge->origin != relay.origin()) {
    return std::unexpected(CallError{CallError::Usage{"The relay calls itself " + challenge->origin +
                                                      "; your settings say " + relay.origin() + "."}});
  }
  const auto statement = device::sign_in_message(relay.origin(), team.text(), public_key, challenge->nonce);
  auto signature = key.sign(statement);
  if (!signature) return std::unexpected(CallError{CallError::Usage{"Cannot sign with the device key."}});

  if (Clock::now() >= deadline) return std::unexpected(timed_out());
  const std::string answer =
      body_of(api::TokenRequest{team, public_key, challenge->nonce, device::encode_b64(*signature)});
  auto granted = relay.call<api::AccessGranted>(client::Method::Post, "/v1/auth/token", answer, left(deadline));
  if (!granted) return std::unexpected(std::move(granted.error()));
  if (granted->team_id != team) {
    return std::unexpected(CallError{CallError::Usage{"The sign-in answer has a different team id."}});
  }
  // Even a good answer is dropped when it came after the deadline.
  if (Clock::now() >= deadline) return std::unexpected(timed_out());
  return granted;
}

}  // namespace tovrel_relay::cli::signin
