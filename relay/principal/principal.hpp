// Who called a team route, and whether that caller may use it: the member or agent that a
// bearer token turned into, the bearer token of an Authorization value, and the check of a
// principal against a route's Need. Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "relay/error/relay_error.hpp"
#include "relay/principal/need.hpp"

namespace tovrel_relay::server::auth {

enum class Role : std::uint8_t { Owner, Manager, Member };

// "owner" and "manager" are theirs; every other text is a plain member.
Role parse_role(std::string_view text);

struct DeviceAuth {
  std::uint64_t id = 0;
  bool key_holder = false;
  friend bool operator==(const DeviceAuth&, const DeviceAuth&) = default;
};

struct MemberAuth {
  std::uint64_t id = 0;
  std::string name;
  Role role = Role::Member;
  std::optional<DeviceAuth> device;  // none for a member that used a member token
};

struct AgentAuth {
  std::uint64_t id = 0;
  std::string name;
  std::uint64_t expires_at = 0;
  std::uint64_t member_id = 0;
  std::string member_name;
  Role role = Role::Member;
  std::optional<DeviceAuth> device;  // the device the agent is bound to
};

using Principal = std::variant<MemberAuth, AgentAuth>;

inline const MemberAuth* member_of(const std::optional<Principal>& principal) {
  return principal ? std::get_if<MemberAuth>(&*principal) : nullptr;
}
inline const AgentAuth* agent_of(const std::optional<Principal>& principal) {
  return principal ? std::get_if<AgentAuth>(&*principal) : nullptr;
}

// The token of a "Bearer" Authorization value (scheme word in any case, one space); none
// for any other value.
std::optional<std::string_view> bearer(std::optional<std::string_view> header);

// The refusal of a missing, unknown, revoked or wrong-kind token.
error::RelayError unauthenticated();

// Whether the principal (or its absence) meets the need: unauthenticated, forbidden or
// account_required when not.
error::RelayStatus allow(Need need, const std::optional<Principal>& principal);

}  // namespace tovrel_relay::server::auth
