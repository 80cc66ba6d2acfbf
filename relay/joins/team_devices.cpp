/*
 * Lists a team's live devices, revokes one of them and clears what has run out of time. A
 * revocation has two halves: revoke_in makes the store changes inside one transaction and hands
 * back what it ended, and revoke then clears the in-memory state from that result. The second half
 * runs only when the first succeeded, so a refused revocation leaves the device's tokens working.
 */
#include "relay/joins/team_devices.hpp"

#include <vector>

#include "relay/admin/members.hpp"
#include "relay/admin/revocations.hpp"
#include "relay/admin/rows.hpp"
#include "relay/admin/shared.hpp"
#include "relay/device_sign_in/device_view.hpp"
#include "relay/device_sign_in/sign_in.hpp"
#include "relay/principal/auth.hpp"

namespace tovrel_relay::server::devices {
namespace {

using admin::changed;
using admin::ids_of;
using error::RelayResult;
using tovrel::json::Json;
using tovrel::sql::Connection;

// Carries out of the transaction what revoke needs afterwards: the denied runs whose release keys
// must be dropped from memory, and whether the device held the team's keys, which decides the
// message in the answer.
struct Revoked {
  bool key_holder = false;
  admin::DeniedRuns runs;
};

// Must run inside a store transaction, as it makes many dependent changes. The checks all come
// before the first write, and any failing step returns its error at once.
RelayResult<Revoked> revoke_in(Core& core, Connection& conn, const auth::MemberAuth& caller, std::uint64_t device,
                               std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Member, now); !ok) return tovrel::fail(ok.error());
  auto found = view(conn, device);
  if (!found) return std::unexpected(found.error());
  // Another member's device is as unknown to a non-owner as one that never was.
  if (caller.role != auth::Role::Owner && found->member_id != caller.id) {
    return tovrel::fail("not_found", "No such device.");
  }
  // Asks about the state as it would be without this device, and does so before anything is
  // written. It applies to any caller and device, so the last owner cannot lock the team out by
  // revoking their own.
  auto can = admin::owner_can_sign_in_after(conn, now, std::nullopt, device);
  if (!can) return std::unexpected(can.error());
  if (!*can) {
    return tovrel::fail("conflict",
                        "This would leave no owner who can sign in: the last device of the last owner cannot be "
                        "revoked.");
  }
  // The query has no filter on revoked_at, so agents revoked earlier are included and their runs
  // are ended below as well.
  auto agents = ids_of(conn, "SELECT id FROM agent WHERE device_id = ?1", device);
  if (!agents) return std::unexpected(agents.error());
  const std::string by = admin::actor(caller.id);
  for (const char* sql : {"UPDATE device SET revoked_at = ?2 WHERE id = ?1", "DELETE FROM push_token WHERE device_id = ?1",
                          "DELETE FROM push_handle WHERE device_id = ?1"}) {
    // Only the first statement has a ?2, so the time is bound just there and the two deletes get
    // the device alone. The number of values thus fits each statement.
    const bool timed = std::string_view(sql).find("?2") != std::string_view::npos;
    auto done = timed ? changed(conn, sql, device, now) : changed(conn, sql, device);
    if (!done) return std::unexpected(done.error());
  }
  if (auto dropped = admin::drop_device_feeds(core, conn, {device}, by, "device_revoked", now); !dropped) {
    return tovrel::fail(dropped.error());
  }
  // The conditions protect earlier outcomes: an agent that was already revoked keeps its first
  // time, and a link that was already decided keeps its state. Only links this device made are
  // touched.
  for (const char* sql : {"UPDATE agent SET revoked_at = ?2 WHERE device_id = ?1 AND revoked_at IS NULL",
                          "UPDATE device_link SET state = 'expired', decided_at = ?2 WHERE made_by_device = ?1 AND "
                          "state IN ('open','pending')"}) {
    if (auto done = changed(conn, sql, device, now); !done) return std::unexpected(done.error());
  }
  Revoked out;
  out.key_holder = found->key_holder;
  // One pick per agent limits each call to that agent's runs. The results are gathered over all
  // agents, because revoke drops their release keys in one go.
  for (const auto agent : *agents) {
    admin::RunPick pick;
    pick.agent = agent;
    auto runs = admin::revoke_runs(core, conn, now, by, "device_revoked", pick);
    if (!runs) return std::unexpected(runs.error());
    out.runs.insert(out.runs.end(), runs->begin(), runs->end());
  }
  auto audited = core.audit().write_on(conn, now, by, "device_revoked", std::nullopt,
                                       Json{{"device_id", device}, {"key_holder", found->key_holder},
                                            {"name", found->name}});
  if (!audited) return std::unexpected(audited.error());
  return out;
}

}  // namespace

RelayResult<Json> list(Core& core, const auth::MemberAuth& caller) {
  auto devices = core.store()->with([&](Connection& conn) -> RelayResult<std::vector<api::DeviceView>> {
    // An owner passes 0 as the member id, which switches the member filter off in the query;
    // anyone else passes their own id. This relies on no member having the id 0.
    const bool every = caller.role == auth::Role::Owner;
    auto ids = ids_of(conn,
                      "SELECT d.id FROM device d JOIN member m ON m.id = d.member_id WHERE d.revoked_at IS NULL AND "
                      "m.revoked_at IS NULL AND (?1 = 0 OR d.member_id = ?1) ORDER BY d.id",
                      every ? 0 : caller.id);
    if (!ids) return std::unexpected(ids.error());
    std::vector<api::DeviceView> out;
    for (const auto id : *ids) {
      auto device = view(conn, id);
      if (!device) return std::unexpected(device.error());
      // A caller signed in without a device has none to compare, so no entry is marked.
      device->current = caller.device && caller.device->id == id;
      out.push_back(std::move(*device));
    }
    return out;
  });
  if (!devices) return tovrel::fail(devices.error());
  Json out = Json::array();
  for (const auto& device : *devices) out.push_back(api::to_value(device));
  return out;
}

RelayResult<Json> revoke(Core& core, const auth::MemberAuth& caller, std::uint64_t device, std::uint64_t now) {
  // The memory cleanup below must stay after this transaction: dropping the tokens first would
  // sign out a device whose revocation is then refused.
  auto revoked = core.store()->tx([&](Connection& conn) { return revoke_in(core, conn, caller, device, now); });
  if (!revoked) return tovrel::fail(revoked.error());
  const ids::DeviceId gone[] = {ids::DeviceId(device)};
  core.device_auth().drop_tokens(gone);
  admin::drop_release_keys(core, revoked->runs);
  // Comes last, so that whoever reacts to it finds the tokens and release keys already gone.
  core.notifier().notify();
  Json answer{{"id", device}};
  if (revoked->key_holder) answer["message"] = admin::kNoKeyHolder;
  return answer;
}

// The in-memory purge cannot fail here and runs first, so it happens even when the store step
// returns an error. The status is that of the store step alone.
error::RelayStatus maintenance(Core& core, std::uint64_t now) {
  core.device_auth().purge(now);
  return core.store()->with([&](Connection& conn) { return expire_waits(conn, now); });
}

}  // namespace tovrel_relay::server::devices
