// Creating a team: from an operator's one-time team code, or as a connect team by a device
// that proves it holds its key (with a challenge when it signs for a recovery). Both are
// answered by `TeamCreated`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// POST "/v1/teams", as the relay reads it; the relay refuses a body without the device.
struct TeamCreate {
  SecretText code;  // the operator's one-time team code
  std::string team;
  std::string owner;
  std::optional<std::string> device_name;
  std::optional<std::string> public_key;

  static constexpr std::string_view kName = "TeamCreate";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = TeamCreate;
    return std::tuple{field("code", &M::code), field("team", &M::team), field("owner", &M::owner),
                      field("device_name", &M::device_name, Need::defaulted, Emit::skip_none),
                      field("public_key", &M::public_key, Need::defaulted, Emit::skip_none)};
  }
};

// The writer of `TeamCreate` for the team command line and the Mac's relay teams (sync and
// questions), from the code it holds.
struct TeamCreateRef {
  std::string_view code;
  std::string_view team;
  std::string_view owner;
  std::optional<std::string_view> device_name;
  std::optional<std::string_view> public_key;

  static constexpr std::string_view kName = "TeamCreate";
  static constexpr auto fields() {
    using M = TeamCreateRef;
    return std::tuple{field("code", &M::code), field("team", &M::team), field("owner", &M::owner),
                      field("device_name", &M::device_name, Need::defaulted, Emit::skip_none),
                      field("public_key", &M::public_key, Need::defaulted, Emit::skip_none)};
  }
};

// POST "/v1/connect", as the relay reads it and the companion's connect client writes it.
struct ConnectCreate {
  std::uint32_t v = 0;  // the relay takes only 1
  std::string team;
  std::string device_name;
  std::string public_key;
  std::string signature;  // over the connect message, or the connect recovery message
  std::optional<std::string> recovery_nonce;

  static constexpr std::string_view kName = "ConnectCreate";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = ConnectCreate;
    return std::tuple{field("v", &M::v),
                      field("team", &M::team),
                      field("device_name", &M::device_name),
                      field("public_key", &M::public_key),
                      field("signature", &M::signature),
                      field("recovery_nonce", &M::recovery_nonce, Need::defaulted, Emit::skip_none)};
  }
};

// POST "/v1/connect/challenge"; answered by a `Challenge` (enrolment.hpp).
struct ConnectChallenge {
  std::string public_key;

  static constexpr std::string_view kName = "ConnectChallenge";
  static constexpr bool kStrict = true;
  static constexpr auto fields() { return std::tuple{field("public_key", &ConnectChallenge::public_key)}; }
};

// The answer of both creations, as the team command line and the Mac's clients (relay sync
// and the companion's connect team) read it. Neither relay answer fills `secret`; the record
// still reads and writes it. The team id and the kind are plain text: each reader checks
// them as its own answer needs (a connect team must say "connect").
struct TeamCreated {
  std::string team_id;
  ids::MemberId member_id;
  std::optional<SecretText> secret;
  std::optional<ids::DeviceId> device_id;
  std::optional<std::string> kind;

  static constexpr std::string_view kName = "TeamCreated";
  static constexpr auto fields() {
    using M = TeamCreated;
    return std::tuple{field("team_id", &M::team_id), field("member_id", &M::member_id),
                      field("secret", &M::secret, Need::defaulted, Emit::skip_none),
                      field("device_id", &M::device_id, Need::defaulted, Emit::skip_none),
                      field("kind", &M::kind, Need::defaulted, Emit::skip_none)};
  }
};

struct TeamCreatedRef {
  TeamId team_id;
  ids::MemberId member_id;
  std::optional<std::string_view> secret;
  std::optional<ids::DeviceId> device_id;
  std::optional<TeamKind> kind;

  static constexpr std::string_view kName = "TeamCreated";
  static constexpr auto fields() {
    using M = TeamCreatedRef;
    return std::tuple{field("team_id", &M::team_id), field("member_id", &M::member_id),
                      field("secret", &M::secret, Need::defaulted, Emit::skip_none),
                      field("device_id", &M::device_id, Need::defaulted, Emit::skip_none),
                      field("kind", &M::kind, Need::defaulted, Emit::skip_none)};
  }
};

}  // namespace tovrel_relay::api
