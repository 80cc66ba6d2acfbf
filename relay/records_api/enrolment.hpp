// A team device's key: enrolling it, the device as the relay describes it, and the two
// steps of a device's sign-in (a challenge, then a signed token request) with the access
// token it gets. One record each for the relay, the team command line and relay sync's
// client (sync/relay_client). The device signs the sign-in message, not a body, so a body's
// key order is free; the relay reads the keys in any order. In the answers a device's ids
// and the granted team id are plain values, which each reader compares as it needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// POST "/v1/devices/enroll".
struct DeviceEnroll {
  std::string name;
  std::string public_key;  // the device's P-256 key, unpadded base64url

  static constexpr std::string_view kName = "DeviceEnroll";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{field("name", &DeviceEnroll::name), field("public_key", &DeviceEnroll::public_key)};
  }
};

// A device of GET "/v1/devices", and the answer of confirming a link or moving the keys.
struct DeviceView {
  std::uint64_t id = 0;
  std::uint64_t member_id = 0;
  std::string member_name;
  std::string name;
  bool key_holder = false;  // the device holds the team's keys
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_seen_at;
  bool current = false;  // the device that made the request
  std::string public_key;

  static constexpr std::string_view kName = "DeviceView";
  static constexpr auto fields() {
    using M = DeviceView;
    return std::tuple{field("id", &M::id),
                      field("member_id", &M::member_id),
                      field("member_name", &M::member_name),
                      field("name", &M::name),
                      field("key_holder", &M::key_holder),
                      field("created_at", &M::created_at),
                      field("last_seen_at", &M::last_seen_at, Need::defaulted, Emit::skip_none),
                      field("current", &M::current, Need::defaulted, Emit::skip_false),
                      field("public_key", &M::public_key, Need::defaulted)};
  }
};
using DeviceList = std::vector<DeviceView>;

// POST "/v1/auth/challenge".
struct ChallengeRequest {
  TeamId team_id;
  std::string public_key;

  static constexpr std::string_view kName = "ChallengeRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{field("team_id", &ChallengeRequest::team_id), field("public_key", &ChallengeRequest::public_key)};
  }
};

struct Challenge {
  std::string nonce;
  std::uint64_t expires_at = 0;
  std::string origin;  // the relay origin the device puts into the text it signs

  static constexpr std::string_view kName = "Challenge";
  static constexpr auto fields() {
    return std::tuple{field("nonce", &Challenge::nonce), field("expires_at", &Challenge::expires_at),
                      field("origin", &Challenge::origin)};
  }
};

// POST "/v1/auth/token".
struct TokenRequest {
  TeamId team_id;
  std::string public_key;
  std::string nonce;      // the challenge's, unchanged
  std::string signature;  // over the sign-in message

  static constexpr std::string_view kName = "TokenRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = TokenRequest;
    return std::tuple{field("team_id", &M::team_id), field("public_key", &M::public_key), field("nonce", &M::nonce),
                      field("signature", &M::signature)};
  }
};

// The answer of a sign-in as the team client and relay sync's client read it.
struct AccessGranted {
  SecretText token;  // the device's bearer token
  std::uint64_t expires_at = 0;
  std::string team_id;
  std::string team;
  ids::MemberId member_id;
  std::string member_name;
  Role role = Role::member;
  ids::DeviceId device_id;
  bool key_holder = false;
  std::optional<TeamKind> team_kind;

  static constexpr std::string_view kName = "AccessGranted";
  static constexpr auto fields() {
    using M = AccessGranted;
    return std::tuple{field("token", &M::token),           field("expires_at", &M::expires_at),
                      field("team_id", &M::team_id),       field("team", &M::team),
                      field("member_id", &M::member_id),   field("member_name", &M::member_name),
                      field("role", &M::role),             field("device_id", &M::device_id),
                      field("key_holder", &M::key_holder), field("team_kind", &M::team_kind, Need::defaulted)};
  }
};

// The relay's writer of `AccessGranted`, from the token it holds; the kind is always known.
struct AccessGrantedRef {
  std::string_view token;
  std::uint64_t expires_at = 0;
  TeamId team_id;
  std::string_view team;
  ids::MemberId member_id;
  std::string_view member_name;
  Role role = Role::member;
  ids::DeviceId device_id;
  bool key_holder = false;
  TeamKind team_kind = TeamKind::operator_;

  static constexpr std::string_view kName = "AccessGranted";
  static constexpr auto fields() {
    using M = AccessGrantedRef;
    return std::tuple{field("token", &M::token),           field("expires_at", &M::expires_at),
                      field("team_id", &M::team_id),       field("team", &M::team),
                      field("member_id", &M::member_id),   field("member_name", &M::member_name),
                      field("role", &M::role),             field("device_id", &M::device_id),
                      field("key_holder", &M::key_holder), field("team_kind", &M::team_kind)};
  }
};

}  // namespace tovrel_relay::api
