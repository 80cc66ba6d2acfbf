// The two answers of signing a device in to a relay team: the relay's challenge (POST
// "/v1/auth/challenge") and the bearer token it grants for the signed challenge (POST
// "/v1/auth/token"). The account service has records of the same names in
// connect/client; these are the relay's. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_fields.hpp"
#include "common/secret.hpp"

namespace tovrel::sync::relay {

struct Challenge {
  std::string nonce;   // URL-safe base64 of 32 bytes, signed by the device
  std::string origin;  // the origin under which the relay names itself

  static constexpr std::string_view kName = "Challenge";
  static constexpr auto fields() {
    using json::fields::field;
    return std::tuple{field("nonce", &Challenge::nonce), field("origin", &Challenge::origin)};
  }
};

// The bodies of the two requests; their members go out in alphabetical order.
struct ChallengeBody {
  std::string public_key;
  std::string team_id;

  static constexpr std::string_view kName = "ChallengeBody";
  static constexpr auto fields() {
    using json::fields::field;
    return std::tuple{field("public_key", &ChallengeBody::public_key), field("team_id", &ChallengeBody::team_id)};
  }
};

struct TokenBody {
  std::string nonce;
  std::string public_key;
  std::string signature;
  std::string team_id;

  static constexpr std::string_view kName = "TokenBody";
  static constexpr auto fields() {
    using json::fields::field;
    using M = TokenBody;
    return std::tuple{field("nonce", &M::nonce), field("public_key", &M::public_key),
                      field("signature", &M::signature), field("team_id", &M::team_id)};
  }
};

struct TokenAnswer {
  SecretText token;  // the bearer token for later calls to the team
  std::uint64_t expires_at = 0;
  std::string team_id;
  std::uint64_t device_id = 0;

  static constexpr std::string_view kName = "TokenAnswer";
  static constexpr auto fields() {
    using json::fields::field;
    using M = TokenAnswer;
    return std::tuple{field("token", &M::token), field("expires_at", &M::expires_at), field("team_id", &M::team_id),
                      field("device_id", &M::device_id)};
  }
};

}  // namespace tovrel::sync::relay
