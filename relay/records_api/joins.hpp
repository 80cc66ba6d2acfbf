// Joining a team with an invite code: the request, the waiting request with its safety
// words, the list of waiting joins, the typed-back safety words and the confirmed join.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// POST "/v1/join", as the relay reads it; the relay refuses a join without a device.
struct JoinRequest {
  SecretText code;  // the invite code
  std::optional<std::string> name;
  std::optional<std::string> device_name;
  std::optional<std::string> public_key;

  static constexpr std::string_view kName = "JoinRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = JoinRequest;
    return std::tuple{field("code", &M::code), field("name", &M::name, Need::defaulted, Emit::skip_none),
                      field("device_name", &M::device_name, Need::defaulted),
                      field("public_key", &M::public_key, Need::defaulted)};
  }
};

// The team client's writer of `JoinRequest`, from the code it holds.
struct JoinRequestRef {
  std::string_view code;
  std::optional<std::string_view> name;
  std::string_view device_name;
  std::string_view public_key;

  static constexpr std::string_view kName = "JoinRequest";
  static constexpr auto fields() {
    using M = JoinRequestRef;
    return std::tuple{field("code", &M::code), field("name", &M::name, Need::defaulted, Emit::skip_none),
                      field("device_name", &M::device_name), field("public_key", &M::public_key)};
  }
};

// A join request or a device link request that waits for a member's confirmation, as the
// team command line and relay sync's client read it.
struct Pending {
  std::uint64_t id = 0;
  TeamId team_id;  // a relay answer with a team id of another form is unreadable, not another team's
  std::string team;
  std::string safety;  // the joining device's safety words
  std::uint64_t expires_at = 0;
  std::string by;      // who made the invite or the device link

  static constexpr std::string_view kName = "Pending";
  static constexpr auto fields() {
    using M = Pending;
    return std::tuple{field("id", &M::id),     field("team_id", &M::team_id),       field("team", &M::team),
                      field("safety", &M::safety), field("expires_at", &M::expires_at), field("by", &M::by)};
  }
};

// A row of GET "/v1/joins".
struct JoinView {
  std::uint64_t id = 0;
  std::string name;
  std::string device_name;
  Role role = Role::member;
  bool shared = false;
  std::vector<std::string> grants;  // names of the collections the invite grants
  std::string invited_by;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "JoinView";
  static constexpr auto fields() {
    using M = JoinView;
    return std::tuple{field("id", &M::id),
                      field("name", &M::name),
                      field("device_name", &M::device_name),
                      field("role", &M::role),
                      field("shared", &M::shared, Need::defaulted, Emit::skip_false),
                      field("grants", &M::grants),
                      field("invited_by", &M::invited_by),
                      field("created_at", &M::created_at),
                      field("expires_at", &M::expires_at)};
  }
};
using JoinList = std::vector<JoinView>;

// The safety words as the confirming member typed them (joins and device links).
struct ConfirmRequest {
  std::string safety;

  static constexpr std::string_view kName = "ConfirmRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() { return std::tuple{field("safety", &ConfirmRequest::safety)}; }
};

struct JoinConfirmed {
  ids::MemberId member_id;
  ids::DeviceId device_id;

  static constexpr std::string_view kName = "JoinConfirmed";
  static constexpr auto fields() {
    return std::tuple{field("member_id", &JoinConfirmed::member_id), field("device_id", &JoinConfirmed::device_id)};
  }
};

}  // namespace tovrel_relay::api
