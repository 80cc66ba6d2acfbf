#include "relay/principal/principal.hpp"

#include "common/ascii.hpp"

namespace tovrel_relay::server::auth {

Role parse_role(std::string_view text) {
  if (text == "owner") return Role::Owner;
  if (text == "manager") return Role::Manager;
  return Role::Member;
}

std::optional<std::string_view> bearer(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  const auto value = tovrel::ascii::trim(*header);
  const auto space = value.find(' ');
  if (space != 6 || !tovrel::ascii::iequals(value.substr(0, 6), "bearer")) return std::nullopt;
  const auto token = tovrel::ascii::trim(value.substr(7));
  if (token.empty()) return std::nullopt;
  return token;
}

error::RelayError unauthenticated() { return {"unauthenticated", "The token is missing, unknown, or revoked."}; }

error::RelayStatus allow(Need need, const std::optional<Principal>& principal) {
  if (need == Need::Public) return {};
  if (need == Need::AccountDevice) {
    if (principal) return tovrel::fail("account_required", "This route needs an Tovrel Connect account device.");
    return tovrel::fail(unauthenticated());
  }
  if (!principal) return tovrel::fail(unauthenticated());
  if (need == Need::MemberOrAgent) return {};
  const MemberAuth* member = member_of(principal);
  if (need == Need::Agent) {
    if (member) return tovrel::fail(unauthenticated());
    return {};
  }
  if (!member) return tovrel::fail(unauthenticated());
  if (need == Need::Manager && member->role == Role::Member) {
    return tovrel::fail("forbidden", "Only the owner or a manager can do this.");
  }
  if (need == Need::Owner && member->role != Role::Owner) return tovrel::fail("forbidden", "Only the owner can do this.");
  return {};
}

}  // namespace tovrel_relay::server::auth
