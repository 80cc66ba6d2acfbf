// A team device's sign-in: it asks for a challenge nonce, signs the sign-in statement over
// it with its P-256 key, and trades the signature for an access token that it then sends as
// its bearer token. Both routes are edge routes: the front finds the team by the request's
// team id and calls in here with the team's sign-in view.
//
// Thread-safety: the functions may run on many request threads at once; the team store's
// connection lock and the sign-in state's mutex are taken in that order only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "relay/audit/audit.hpp"
#include "relay/config/relay_config.hpp"
#include "relay/device_sign_in/sign_in_state.hpp"
#include "relay/records_api/enrolment.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::devices {

// A "device_signed_in" row is written at most once an hour per device.
inline constexpr std::uint64_t kSignedInAuditSeconds = 3600;

// What sign-in needs of one open team; the team handle lends it for one request.
struct TeamSignIn {
  ids::TeamId id;
  api::TeamKind kind = api::TeamKind::operator_;
  store::Store& store;
  audit::Audit& audit;
  const config::RelayConfig& config;
  DeviceAuthState& state;
  // False once the team is closed or the relay is stopping.
  std::function<bool()> serving;
  // Records a refused token request (the team's throttled refusal row); may be empty.
  std::function<void(std::uint64_t now)> refused;
  // For an account team: nothing while the device is a live device of its vault store in
  // the account directory, else unauthenticated or the store's error. Empty for the others.
  std::function<RelayStatus(ids::DeviceId)> account_device_live;
  // True while the relay stops. A device that signs in then is told to come back rather
  // than refused: its client takes a refused sign-in as its removal from the team.
  std::function<bool()> stopping;
};

// The answer of a token request, written once as wiped text since it holds the token.
struct TokenGranted {
  tovrel::SecretText body;
  ids::DeviceId device;
  secret::TokenHash hash{};
};

// The origin a challenge names: the accepted origin whose host is the Host value (trimmed,
// lower-cased), else the first accepted one, else "".
std::string challenge_origin(const std::vector<std::string>& accepted, std::optional<std::string_view> host);

// POST "/v1/auth/challenge": the `Challenge` answer for a live device of the team.
RelayResult<tovrel::json::Json> challenge_for(const TeamSignIn& team, const api::ChallengeRequest& request,
                                              std::optional<std::string_view> host, std::uint64_t now);
// POST "/v1/auth/token": spends the named challenge and, for a statement the device's key
// signed over one accepted origin, grants an access token.
RelayResult<TokenGranted> token(const TeamSignIn& team, const api::TokenRequest& request, std::uint64_t now);

// Joins and links that waited past their time become "expired".
RelayStatus expire_waits(tovrel::sql::Connection& conn, std::uint64_t now);

// A device of the store and its member, as a signed-in request acts for them.
struct DeviceMember {
  ids::MemberId member_id;
  std::string member_name;
  api::Role role = api::Role::member;
  bool key_holder = false;
  std::vector<std::uint8_t> public_key;
};
// The live device with its live member; unauthenticated otherwise.
RelayResult<DeviceMember> device_member(tovrel::sql::Connection& conn, ids::DeviceId device);

}  // namespace tovrel_relay::server::devices
