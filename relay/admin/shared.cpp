/*
 * Gives the administration handlers their common checks and answers, and serves the audit log and
 * the caller's own view. Role helpers turn sign-in roles and stored text into the API's role
 * words, falling back to member. Failures travel as RelayError values, and whatever needs a
 * database connection gets it through the store's with, so these functions are called without one
 * in hand.
 */
#include "relay/admin/shared.hpp"

#include <fmt/format.h>

#include "relay/audit/audit.hpp"
#include "common/text.hpp"
#include "relay/device/statements.hpp"
#include "relay/hub/limit_refusals.hpp"
#include "relay/records_api/team.hpp"
#include "relay/store_teams/team_reads.hpp"

namespace tovrel_relay::server::admin {
namespace {

// Limits below these leave no room for the kind at all.
constexpr std::uint64_t kFewestMembers = 2;
using hub::kLimitAuditSeconds;
// Counted in bytes, not characters: 32 two-byte letters fill it.
constexpr std::size_t kMaxLabelBytes = 64;

}  // namespace

api::Role role_word(auth::Role role) {
  switch (role) {
    case auth::Role::Owner: return api::Role::owner;
    case auth::Role::Manager: return api::Role::manager;
    case auth::Role::Member: return api::Role::member;
  }
  // Reached only by a value outside the enum; it gets the role with the least standing.
  return api::Role::member;
}

api::Role stored_role(std::string_view text) {
  if (text == "owner") return api::Role::owner;
  if (text == "manager") return api::Role::manager;
  return api::Role::member;
}

// The enum value is the index, so kRoleWords must keep the order of api::Role.
std::string_view role_text(api::Role role) { return api::kRoleWords[static_cast<std::size_t>(role)]; }

RelayResult<std::string> checked_label(std::string_view text, std::string_view word) {
  // Trimmed before the size check, so outer white space neither counts against the limit nor saves
  // a blank name.
  const std::string_view trimmed = tovrel::text::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > kMaxLabelBytes || device::has_control(trimmed)) {
    return tovrel::fail("invalid_request", fmt::format("The {} name is 1 to 64 bytes with no control character.", word));
  }
  return std::string(trimmed);
}

RelayError result_unwritable() { return {"relay_error", "A result cannot be written."}; }

RelayError no_such(std::string_view thing) { return {"not_found", fmt::format("No such {}.", thing)}; }

RelayResult<Json> created(std::uint64_t id) { return Json{{"id", id}}; }

RelayStatus refuse_unused(Core& core, std::uint64_t now, std::string_view kind) {
  const auto limits = core.limits();
  // A members limit of 1 is refused and 2 passes; an items limit of 1 passes. Other kinds are not
  // refused here, even at 0.
  const bool refused = (kind == "members" && limits.members < kFewestMembers) || (kind == "items" && limits.items == 0);
  if (!refused) return {};
  // The refusal is built on a store connection because it may also write an audit row.
  return tovrel::fail(core.store()->with(
      [&](tovrel::sql::Connection& conn) { return core.limit_error_every(conn, now, kind, kLimitAuditSeconds); }));
}

std::string actor(std::uint64_t member) { return "member:" + std::to_string(member); }

RelayResult<Json> audit_list(Core& core, std::uint64_t after, std::uint64_t limit) {
  // Entries start above `after`, so passing the last id of one page gives the next page.
  auto entries = core.store()->with([&](tovrel::sql::Connection& conn) { return audit::list(conn, after, limit); });
  if (!entries) return tovrel::fail(entries.error());
  return to_json(*entries);
}

RelayResult<Json> me(Core& core, const auth::Principal& caller) {
  auto team = core.team_name();
  if (!team) return tovrel::fail(team.error());
  api::MeView view;
  view.team = std::move(*team);
  view.team_id = core.id();
  view.team_kind = core.kind();
  if (const auto* member = std::get_if<auth::MemberAuth>(&caller)) {
    view.kind = api::PrincipalKind::member;
    view.member_id = ids::MemberId(member->id);
    view.member_name = member->name;
    view.role = role_word(member->role);
    // Without a device both fields stay unset and are left out of the answer.
    if (member->device) {
      view.device_id = ids::DeviceId(member->device->id);
      view.key_holder = member->device->key_holder;
    }
  } else {
    // Assumes that a principal which is not a member is an agent; std::get throws for any other
    // alternative.
    const auto& agent = std::get<auth::AgentAuth>(caller);
    view.kind = api::PrincipalKind::agent;
    view.member_id = ids::MemberId(agent.member_id);
    view.member_name = agent.member_name;
    view.role = role_word(agent.role);
    view.agent_id = ids::AgentId(agent.id);
    view.agent_name = agent.name;
    view.expires_at = agent.expires_at;
  }
  return to_json(view);
}

}  // namespace tovrel_relay::server::admin
