// A team's view of itself: who the caller is, the members and a change of role, and
// invites with the answer that hands out a new one-time secret (also a new agent's token).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// The kind of bearer that a request runs as.
enum class PrincipalKind { member, agent };
inline constexpr std::array<std::string_view, 2> kPrincipalKindWords = {"member", "agent"};
constexpr std::span<const std::string_view> enum_words(PrincipalKind) { return kPrincipalKindWords; }

// GET "/v1/me". For a member the agent fields are none; for an agent `device_id` is none
// and `key_holder` false.
struct MeView {
  std::string team;
  std::optional<TeamId> team_id;
  PrincipalKind kind = PrincipalKind::member;
  ids::MemberId member_id;
  std::string member_name;
  Role role = Role::member;
  std::optional<ids::AgentId> agent_id;
  std::optional<std::string> agent_name;
  std::optional<std::uint64_t> expires_at;
  std::optional<ids::DeviceId> device_id;
  bool key_holder = false;
  std::optional<TeamKind> team_kind;

  static constexpr std::string_view kName = "MeView";
  static constexpr auto fields() {
    using M = MeView;
    return std::tuple{
        field("team", &M::team),
        field("team_id", &M::team_id, Need::optional, Emit::skip_none),
        field("kind", &M::kind),
        field("member_id", &M::member_id),
        field("member_name", &M::member_name),
        field("role", &M::role),
        field("agent_id", &M::agent_id, Need::defaulted, Emit::skip_none),
        field("agent_name", &M::agent_name, Need::defaulted, Emit::skip_none),
        field("expires_at", &M::expires_at, Need::defaulted, Emit::skip_none),
        field("device_id", &M::device_id, Need::defaulted, Emit::skip_none),
        field("key_holder", &M::key_holder, Need::defaulted, Emit::skip_false),
        field("team_kind", &M::team_kind, Need::defaulted, Emit::skip_none),
    };
  }
};

// One member: a row of GET "/v1/members" and the answer of a role change.
struct MemberView {
  ids::MemberId id;
  std::string name;
  Role role = Role::member;
  std::uint64_t created_at = 0;
  bool revoked = false;
  bool shared = false;  // a shared member, not a person
  std::uint64_t devices = 0;  // devices that are not revoked

  static constexpr std::string_view kName = "MemberView";
  static constexpr auto fields() {
    using M = MemberView;
    return std::tuple{
        field("id", &M::id),
        field("name", &M::name),
        field("role", &M::role),
        field("created_at", &M::created_at),
        field("revoked", &M::revoked),
        field("shared", &M::shared, Need::defaulted, Emit::skip_false),
        field("devices", &M::devices, Need::defaulted),
    };
  }
};
using MemberList = std::vector<MemberView>;

// PUT on a member's "/role" path.
struct RoleChange {
  Role role = Role::member;

  static constexpr std::string_view kName = "RoleChange";
  static constexpr bool kStrict = true;
  static constexpr auto fields() { return std::tuple{field("role", &RoleChange::role)}; }
};

// POST "/v1/invites": what the new invite gives its user.
struct InviteRequest {
  Role role = Role::member;
  std::optional<std::uint32_t> expires_hours;
  std::optional<std::string> name;
  std::vector<ids::CollectionId> grants;
  bool shared = false;

  static constexpr std::string_view kName = "InviteRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = InviteRequest;
    return std::tuple{
        field("role", &M::role),
        field("expires_hours", &M::expires_hours, Need::defaulted, Emit::skip_none),
        field("name", &M::name, Need::defaulted, Emit::skip_none),
        field("grants", &M::grants, Need::defaulted, Emit::skip_empty),
        field("shared", &M::shared, Need::defaulted, Emit::skip_false),
    };
  }
};

// A row of GET "/v1/invites". A missing user is written as null, a missing use time left out.
struct InviteView {
  ids::InviteId id;
  Role role = Role::member;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::optional<ids::MemberId> used_by;
  std::optional<std::uint64_t> used_at;

  static constexpr std::string_view kName = "InviteView";
  static constexpr auto fields() {
    using M = InviteView;
    return std::tuple{
        field("id", &M::id),
        field("role", &M::role),
        field("created_at", &M::created_at),
        field("expires_at", &M::expires_at),
        field("used_by", &M::used_by, Need::optional, Emit::null_none),
        field("used_at", &M::used_at, Need::defaulted, Emit::skip_none),
    };
  }
};
using InviteList = std::vector<InviteView>;

// The answer that hands out a new invite code or agent token, as the team client reads it.
struct Issued {
  std::uint64_t id = 0;
  SecretText secret;
  std::optional<std::uint64_t> expires_at;

  static constexpr std::string_view kName = "Issued";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{
        field("id", &Issued::id),
        field("secret", &Issued::secret),
        field("expires_at", &Issued::expires_at, Need::defaulted, Emit::skip_none),
    };
  }
};

// The relay's writer of `Issued`, from the secret it holds.
struct IssuedRef {
  std::uint64_t id = 0;
  std::string_view secret;
  std::optional<std::uint64_t> expires_at;

  static constexpr std::string_view kName = "Issued";
  static constexpr auto fields() {
    return std::tuple{
        field("id", &IssuedRef::id),
        field("secret", &IssuedRef::secret),
        field("expires_at", &IssuedRef::expires_at, Need::defaulted, Emit::skip_none),
    };
  }
};

}  // namespace tovrel_relay::api
