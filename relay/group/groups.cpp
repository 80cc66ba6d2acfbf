/*
 * Serves the family and team endpoints of accounts: viewing a group, inviting, joining, confirming
 * and removing. route turns method and path into an endpoint, and dispatch reads the body and
 * calls the handler. An account enters by an invite code as pending, becomes active when an owner
 * or admin confirms it, and belongs to one group at most. Membership is kept in two places, the
 * group_member row and the account's group_id, which create_group, join and remove change together
 * in one transaction. Handlers check roles first on a plain read, so whatever may change meanwhile
 * is checked again inside the transaction.
 */
#include "relay/group/groups.hpp"

#include <algorithm>
#include <optional>

#include "common/json_bounded.hpp"
#include "relay/account_service/device_records.hpp"
#include "relay/account_service/edge.hpp"
#include "relay/account_service/shares.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/store_teams/bound.hpp"

namespace tovrel_relay::server::group {
namespace {

using store::db;
using tovrel::json::Json;

tovrel::Error not_in_group() { return {"not_in_group", "This account is not in that family or team."}; }
tovrel::Error no_member() { return {"not_found", "No such member."}; }

// Looks at the role only. Callers must check that the membership is active first, since an invited
// admin already has the role while pending.
bool manages(const Member& member) { return member.role == "owner" || member.role == "admin"; }

using store::bound;
using store::count;
using store::run;

// Lets the handlers work on typed records and turn them into JSON once at the end; an error passes
// through unchanged.
template <class T>
RelayResult<Json> answer_of(RelayResult<T> result) {
  if (!result) return std::unexpected(result.error());
  return api::to_value(*result);
}

// The outer result fails when the directory cannot be read; the inner value is empty when the
// account is in no group. The read stands alone, so its answer can be out of date by the time a
// later transaction runs.
RelayResult<std::optional<Member>> member_of(account::Accounts& accounts, std::string_view account_id) {
  return accounts.directory().with([&](Connection& conn) { return membership(conn, account_id); });
}

RelayStatus audit(account::Accounts& accounts, Connection& conn, std::string_view caller, std::string_view action,
                  const Json& detail, std::uint64_t now) {
  return account::audit_action(accounts, conn, caller, action, detail, now);
}

// Reads columns by position, so it fits only statements that begin with kMembers. The joining time
// stays empty until a pending member is confirmed.
api::GroupMemberView member_row(const tovrel::sql::Statement& stmt) {
  std::optional<std::uint64_t> joined;
  if (auto at = stmt.column_optional_int(4)) joined = unsigned_of(*at);
  return {stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3), joined};
}

// Ends inside the WHERE clause with a trailing space, so that callers can append an ORDER BY or a
// further AND. The left join keeps a member whose account row is gone and gives it an empty name.
constexpr const char* kMembers =
    "SELECT m.account_id, coalesce(a.name, ''), m.role, m.state, m.joined_at FROM group_member m "
    "LEFT JOIN account a ON a.id = m.account_id WHERE m.group_id = ?1 ";

RelayResult<Json> view(account::Accounts& accounts, std::string_view caller) {
  return answer_of(accounts.directory().with([&](Connection& conn) -> RelayResult<api::GroupView> {
    auto member = membership(conn, caller);
    if (!member) return std::unexpected(member.error());
    if (!*member) return tovrel::fail("not_found", "No such group.");
    const Member& own = **member;
    // The comparison yields 1 for the owner and 0 for the rest, so descending order puts the owner
    // first. The account id settles ties between members created in the same second and keeps the
    // order stable.
    auto stmt = bound(conn, (std::string(kMembers) + "ORDER BY m.role = 'owner' DESC, m.created_at, m.account_id").c_str(),
                      own.group_id);
    if (!stmt) return std::unexpected(stmt.error());
    api::GroupView out{own.group_id, own.kind, own.role, own.owner_account, {}};
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(db(row.error()));
      if (!*row) break;
      auto one = member_row(*stmt);
      // A pending member sees only the owner and itself.
      if (own.state != "active" && one.role != "owner" && one.account_id != caller) continue;
      out.members.push_back(std::move(one));
    }
    return out;
  }));
}

// Checks the caller's right to give the role, stores an invite, and answers with a link holding
// the code. The code appears in that answer alone, because the table keeps only its hash.
RelayResult<Json> invite(account::Accounts& accounts, std::string_view caller, const api::GroupInviteRequest& request,
                         std::uint64_t now) {
  auto member = member_of(accounts, caller);
  if (!member) return std::unexpected(member.error());
  if (!*member || (*member)->state != "active") return std::unexpected(not_in_group());
  const Member& own = **member;
  if (!manages(own)) return std::unexpected(forbidden("The owner or an admin invites."));
  // An admin invite needs a group that is not a family and a caller who is its owner. So an admin
  // of a team may invite members but no further admins, and any role text other than these two is
  // refused.
  if (request.role == "admin") {
    if (own.kind == "family") return std::unexpected(forbidden("A family has no admins."));
    if (own.role != "owner") return std::unexpected(forbidden("Only the owner invites an admin."));
  } else if (request.role != "member") {
    return tovrel::fail("invalid_request", "The role is member or admin.");
  }
  auto code = new_code(own.group_id);
  if (!code) return tovrel::fail("relay_error", "No randomness.");
  // The addition stops at the largest value instead of wrapping, which would give an invite that
  // has already expired.
  const std::uint64_t expires_at = saturating_add_u64(now, kInviteSeconds);
  const auto hash = code_hash(code->view());

  // Counting and inserting share one transaction, so the limit is judged on the state the new row
  // is added to. Used and expired invites do not count: with the limit of 20 that the message
  // gives, 19 open invites and 5 used ones leave room for one more.
  auto id = accounts.directory().tx([&](Connection& conn) -> RelayResult<std::uint64_t> {
    auto open = count(conn, "SELECT count(*) FROM group_invite WHERE group_id = ?1 AND used_at IS NULL AND expires_at > ?2",
                      own.group_id, clamp_i64(now));
    if (!open) return std::unexpected(open.error());
    if (*open >= kOpenInvites) {
      return tovrel::fail("account_limit", "This group has 20 open invites.");
    }
    auto insert = conn.prepare(
        "INSERT INTO group_invite (group_id, code_hash, role, created_by, created_at, expires_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return std::unexpected(db(insert.error()));
    insert->bind(1, own.group_id).bind_blob(2, hash).bind(3, request.role).bind(4, caller);
    insert->bind(5, clamp_i64(now)).bind(6, clamp_i64(expires_at));
    if (auto ok = insert->run(); !ok) return std::unexpected(db(ok.error()));
    // Must be read before the audit call, because any later insert on this connection replaces the
    // value.
    const std::uint64_t invite_id = unsigned_of(conn.last_insert_rowid());
    if (auto ok = audit(accounts, conn, caller, "group_invite_made",
                        Json{{"group_id", own.group_id}, {"invite_id", invite_id}, {"role", request.role}}, now);
        !ok) {
      return std::unexpected(ok.error());
    }
    return invite_id;
  });
  if (!id) return std::unexpected(id.error());

  // Trailing slashes are dropped so that the joined path has no double slash. The code goes after
  // "#", a part of the address that browsers do not send to the server.
  std::string_view base = accounts.origin();
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url.append("/connect/join#").append(code->view());
  const api::GroupInviteAnswer answer{*id, tovrel::SecretText(url), expires_at};
  // The plain string contains the code, so its characters are overwritten as soon as the answer
  // has been built.
  tovrel::wipe(url.data(), url.size());
  const auto text = api::secret_answer_text(answer);
  auto value = tovrel::json::parse_or_discarded(text.view());
  if (value.is_discarded()) return tovrel::fail("relay_error", "The answer cannot be written.");
  return value;
}

// An invite as join needs to judge it. An empty used_by means that nobody has redeemed it yet.
struct InviteRow {
  std::uint64_t id = 0;
  std::string role;
  bool used = false;
  std::uint64_t expires_at = 0;
  std::optional<std::string> used_by;
};

// Matches the hash and the group id together, so a code whose group part belongs to another group
// finds nothing. Used and expired rows are returned as well; join decides what they mean.
RelayResult<std::optional<InviteRow>> invite_of(Connection& conn, const secret::TokenHash& hash,
                                                std::string_view group_id) {
  auto stmt = conn.prepare(
      "SELECT id, role, used_at IS NOT NULL, expires_at, used_by FROM group_invite WHERE code_hash = ?1 AND group_id = ?2");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind_blob(1, hash).bind(2, group_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<InviteRow>();
  return std::optional<InviteRow>(InviteRow{unsigned_of(stmt->column_int(0)), stmt->column_text(1),
                                            stmt->column_int(2) != 0, unsigned_of(stmt->column_int(3)),
                                            stmt->column_optional_text(4)});
}

// The state is fixed text, not read from the row. That holds because join gets here only after
// inserting a pending row or finding one that is not active yet.
RelayResult<api::GroupJoinAnswer> joined(Connection& conn, std::string_view group_id) {
  auto stmt = bound(conn,
                    "SELECT g.kind, coalesce(a.name, '') FROM \"group\" g LEFT JOIN account a ON a.id = g.owner_account "
                    "WHERE g.id = ?1",
                    group_id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return tovrel::fail("not_found", "No such group.");
  return api::GroupJoinAnswer{std::string(group_id), stmt->column_text(0), "pending", stmt->column_text(1)};
}

// Redeems an invite code once and leaves the caller pending. Repeating the request with the same
// code while still pending gives the same answer again, so a client that lost the first answer can
// retry.
RelayResult<Json> join(account::Accounts& accounts, std::string_view caller, const api::GroupJoinRequest& request,
                       std::uint64_t now) {
  const std::string_view code = request.code.view();
  const auto group_part = secret::group_of_code(code);
  if (!group_part) return tovrel::fail("invalid_request", "The invite code is not valid.");
  const std::string group_id(*group_part);
  const auto hash = code_hash(code);
  store::Store& directory = accounts.directory();

  auto repeat = directory.with([&](Connection& conn) -> RelayResult<bool> {
    auto found = invite_of(conn, hash, group_id);
    if (!found) return std::unexpected(found.error());
    // An unused invite has an empty used_by, which is unequal to any caller, so a first attempt
    // yields false here. A repeat is recognised even after the invite has expired, since the
    // expiry is not looked at.
    if (!*found || (*found)->used_by != caller) return false;
    auto member = membership(conn, caller);
    if (!member) return std::unexpected(member.error());
    return *member && (*member)->group_id == group_id && (*member)->state != "active";
  });
  if (!repeat) return std::unexpected(repeat.error());
  if (!*repeat) {
    // Refuses early without opening a transaction. An active member who sends its old code again
    // also ends here, with a conflict.
    auto member = member_of(accounts, caller);
    if (!member) return std::unexpected(member.error());
    if (*member) return std::unexpected(conflict("This account is in a family or team already."));
    // Marking the invite as used, adding the member and setting the account's group belong in one
    // transaction; split up, a failure between them could spend the invite without a membership.
    auto done = directory.tx([&](Connection& conn) -> RelayStatus {
      auto found = invite_of(conn, hash, group_id);
      if (!found) return std::unexpected(found.error());
      // An invite whose expiry equals now is already refused, which agrees with the count of open
      // invites in invite. A removed account cannot return with its old code either, because the
      // row stays marked as used.
      if (!*found || (*found)->used || (*found)->expires_at <= now) {
        return std::unexpected(forbidden("The invite is not valid, used, or expired."));
      }
      // Read again because the account may have joined another group since the check before the
      // transaction.
      auto again = membership(conn, caller);
      if (!again) return std::unexpected(again.error());
      if (*again) return std::unexpected(conflict("This account is in a family or team already."));
      const InviteRow& invite = **found;
      if (auto ok = run(conn, "UPDATE group_invite SET used_at = ?2, used_by = ?3 WHERE id = ?1",
                        clamp_i64(invite.id), clamp_i64(now), caller);
          !ok) {
        return ok;
      }
      if (auto ok = run(conn,
                        "INSERT INTO group_member (group_id, account_id, role, state, created_at) "
                        "VALUES (?1, ?2, ?3, 'pending', ?4)",
                        group_id, caller, invite.role, clamp_i64(now));
          !ok) {
        return ok;
      }
      if (auto ok = run(conn, "UPDATE account SET group_id = ?2 WHERE id = ?1", caller, group_id); !ok) return ok;
      return audit(accounts, conn, caller, "group_joined",
                   Json{{"group_id", group_id}, {"invite_id", invite.id}, {"state", "pending"}}, now);
    });
    if (!done) return std::unexpected(done.error());
  }
  return answer_of(directory.with([&](Connection& conn) { return joined(conn, group_id); }));
}

// The target's membership, which must be in the caller's group.
RelayResult<Member> target_in(account::Accounts& accounts, const Member& own, std::string_view target) {
  // An account in no group and one in a different group get the same answer, so a caller learns
  // nothing about memberships elsewhere.
  auto member = member_of(accounts, target);
  if (!member) return std::unexpected(member.error());
  if (!*member || (*member)->group_id != own.group_id) return std::unexpected(no_member());
  return std::move(**member);
}

// Turns a pending member of the caller's group into an active one. Confirming a member who is
// active already skips the write and the audit row and just returns the member, so the call can be
// repeated.
RelayResult<Json> confirm(account::Accounts& accounts, std::string_view caller, std::string_view target,
                          std::uint64_t now) {
  auto member = member_of(accounts, caller);
  if (!member) return std::unexpected(member.error());
  if (!*member || (*member)->state != "active") return std::unexpected(not_in_group());
  const Member& own = **member;
  if (!manages(own)) return std::unexpected(forbidden("The owner or an admin confirms a member."));
  auto pending = target_in(accounts, own, target);
  if (!pending) return std::unexpected(pending.error());
  store::Store& directory = accounts.directory();
  if (pending->state != "active") {
    auto done = directory.tx([&](Connection& conn) -> RelayStatus {
      if (auto ok = run(conn,
                        "UPDATE group_member SET state = 'active', joined_at = ?3 WHERE group_id = ?1 "
                        "AND account_id = ?2 AND state = 'pending'",
                        own.group_id, target, clamp_i64(now));
          !ok) {
        return ok;
      }
      // Confirmed or removed meanwhile: nothing changed, and nothing is recorded.
      if (conn.changes() != 1) return {};
      return audit(accounts, conn, caller, "group_member_confirmed",
                   Json{{"group_id", own.group_id}, {"account_id", target}}, now);
    });
    if (!done) return std::unexpected(done.error());
  }
  // Reads the row afresh, so a member removed during the call gives "No such member." and not an
  // outdated view.
  return answer_of(directory.with([&](Connection& conn) { return member_view(conn, own.group_id, target); }));
}

// The membership that a DELETE of `target` ends, after the checks of who may end it.
RelayResult<Member> departing(account::Accounts& accounts, std::string_view caller, std::string_view target) {
  auto member = member_of(accounts, caller);
  if (!member) return std::unexpected(member.error());
  if (!*member) return std::unexpected(not_in_group());
  const Member& own = **member;
  if (target == caller) {
    if (own.role == "owner") return std::unexpected(forbidden("The owner cannot leave its own family or team."));
    return own;
  }
  if (own.state != "active") return std::unexpected(not_in_group());
  if (!manages(own)) return std::unexpected(forbidden("The owner or an admin removes a member."));
  auto other = target_in(accounts, own, target);
  if (!other) return std::unexpected(other.error());
  if (other->role == "owner") return std::unexpected(forbidden("The owner cannot be removed."));
  // Admins cannot remove one another, while an admin who wants to leave is handled by the branch
  // for the caller itself.
  if (other->role == "admin" && own.role != "owner") return std::unexpected(forbidden("Only the owner removes an admin."));
  return other;
}

// Ends a membership and everything that rested on it. The steps are: end the grants between the
// target and the others, change the directory in one transaction, apply the queued store removals,
// and end the grants of accounts that joined in between.
RelayResult<Json> remove(account::Accounts& accounts, std::string_view caller, std::string_view target,
                         std::uint64_t now) {
  auto member = departing(accounts, caller, target);
  if (!member) return std::unexpected(member.error());
  const std::string group_id = member->group_id;
  store::Store& directory = accounts.directory();
  // Taken before the transaction and kept, so that it can be compared later with the list read
  // inside it.
  auto first = directory.with([&](Connection& conn) { return other_accounts(conn, group_id, target); });
  if (!first) return std::unexpected(first.error());
  // Runs ahead of the transaction, so if ending the grants fails, the membership is still in place
  // and the request can be sent again.
  if (auto ended = accounts.grants_end(target, *first, now); !ended) return std::unexpected(ended.error());

  // What the transaction hands out for the steps that follow it: the other accounts as they stood
  // at the removal, and the device removals it queued.
  struct Removed {
    std::vector<std::string> second;
    GroupRemovals places;
  };
  auto removed = directory.tx([&](Connection& conn) -> RelayResult<Removed> {
    auto second = other_accounts(conn, group_id, target);
    if (!second) return std::unexpected(second.error());
    auto places = queue_group_store_removals(conn, target, *second, now);
    if (!places) return std::unexpected(places.error());
    if (auto ok = run(conn, "DELETE FROM group_member WHERE group_id = ?1 AND account_id = ?2", group_id, target); !ok) {
      return std::unexpected(ok.error());
    }
    // Shares naming the target are voided in the same transaction that drops the membership, so
    // neither change is made without the other.
    if (auto voided = account::void_shares_naming(conn, target, now); !voided) return std::unexpected(voided.error());
    if (auto ok = run(conn, "UPDATE account SET group_id = NULL WHERE id = ?1", target); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = audit(accounts, conn, caller, "group_member_removed",
                        Json{{"group_id", group_id}, {"account_id", target}, {"removed_from_stores", places->counted}},
                        now);
        !ok) {
      return std::unexpected(ok.error());
    }
    return Removed{std::move(*second), std::move(*places)};
  });
  if (!removed) return std::unexpected(removed.error());
  // Done only after the transaction succeeded, so the hub does not act on removals that were never
  // stored. Without a hub this step is skipped.
  if (auto hub = accounts.hub()) (*hub)->apply_removals(removed->places.removals, now);

  // Members that joined while the removal ran had their grants with the target left open.
  std::vector<std::string> late;
  // Finds the accounts that are in the second list but not the first. With a first list of a and c
  // and a second of a, b and c, only b is late. The binary search relies on other_accounts
  // returning its ids sorted.
  for (const auto& account : removed->second) {
    if (!std::binary_search(first->begin(), first->end(), account)) late.push_back(account);
  }
  if (auto ended = accounts.grants_end(target, late, now); !ended) return std::unexpected(ended.error());
  return api::to_value(api::GroupMemberRemoved{std::string(target), removed->places.counted});
}

// Empty, ASCII white space only, or the empty request.
bool blank_or_empty(std::string_view body) {
  if (body.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return true;
  return api::read_body<api::EmptyRequest>(body).has_value();
}

}  // namespace

tovrel::Error forbidden(std::string message) { return {"forbidden", std::move(message)}; }
tovrel::Error conflict(std::string message) { return {"conflict", std::move(message)}; }

// Takes the path segments that follow the group prefix. A known path with the wrong method gives
// method_not_allowed, while an unknown path or a malformed account id gives not_found.
RelayResult<GroupEndpoint> route(std::string_view method, std::span<const std::string_view> rest) {
  const auto only = [&](std::string_view allowed, GroupEndpoint matched) -> RelayResult<GroupEndpoint> {
    if (method != allowed) return tovrel::fail("method_not_allowed", "This path does not allow this method.");
    return matched;
  };
  using enum GroupEndpoint::Tag;
  // Within this function the names view, invite, join, confirm and remove mean the endpoint tags,
  // which hide the handler functions of the same names.
  if (rest.empty()) return only("GET", {view, {}});
  if (rest.size() == 1 && rest[0] == "invites") return only("POST", {invite, {}});
  if (rest.size() == 1 && rest[0] == "join") return only("POST", {join, {}});
  // The segments are not empty here, as that case returned above, so reading the first is in
  // range. "members" alone, or with more than three segments in all, falls through to not_found.
  if (rest[0] == "members" && rest.size() >= 2 && secret::is_connect_id(rest[1], secret::kAccountIdPrefix)) {
    if (rest.size() == 2) return only("DELETE", {remove, std::string(rest[1])});
    if (rest.size() == 3 && rest[2] == "confirm") return only("POST", {confirm, std::string(rest[1])});
  }
  return tovrel::fail("not_found", "No such path.");
}

// Reads the body strictly by endpoint before the handler runs, so a malformed body is refused
// before any membership is looked up. The body of a view is ignored.
RelayResult<Json> dispatch(account::Accounts& accounts, std::string_view caller, const GroupEndpoint& endpoint,
                           std::string_view body, std::uint64_t now) {
  switch (endpoint.tag) {
    case GroupEndpoint::view:
      return view(accounts, caller);
    case GroupEndpoint::invite: {
      auto request = account::strict<api::GroupInviteRequest>(body);
      if (!request) return std::unexpected(request.error());
      return invite(accounts, caller, *request, now);
    }
    case GroupEndpoint::join: {
      auto request = account::strict<api::GroupJoinRequest>(body);
      if (!request) return std::unexpected(request.error());
      return join(accounts, caller, *request, now);
    }
    case GroupEndpoint::confirm:
      // Confirming needs a body that reads as the empty request, while removing also accepts no
      // body at all or only white space.
      if (!api::read_body<api::EmptyRequest>(body)) {
        return tovrel::fail("invalid_request", "The request body does not match the contract.");
      }
      return confirm(accounts, caller, endpoint.account_id, now);
    case GroupEndpoint::remove:
      if (!blank_or_empty(body)) return tovrel::fail("invalid_request", "The request body does not match the contract.");
      return remove(accounts, caller, endpoint.account_id, now);
  }
  // Reached only if the tag holds a value outside the cases above, since each of them returns.
  return tovrel::fail("relay_error", "Not a group endpoint.");
}

RelayResult<tovrel::SecretText> new_code(std::string_view group_id) { return secret::new_group_code(group_id); }

// invite stores this hash and join looks the code up by it, so both must go through the same
// function. A change here would leave the open invites unable to match.
secret::TokenHash code_hash(std::string_view code) { return secret::token_hash(code); }

// One member's row within a group, in any state. An account that is not in this group gives "No
// such member.".
RelayResult<api::GroupMemberView> member_view(Connection& conn, std::string_view group_id,
                                              std::string_view account_id) {
  auto stmt = bound(conn, (std::string(kMembers) + "AND m.account_id = ?2").c_str(), group_id, account_id);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::unexpected(no_member());
  return member_row(*stmt);
}

// Pending members are included, as no state is asked for. The ORDER BY is part of the contract:
// remove runs a binary search over the result.
RelayResult<std::vector<std::string>> other_accounts(Connection& conn, std::string_view group_id,
                                                     std::string_view account_id) {
  return store::texts(conn,
                      "SELECT account_id FROM group_member WHERE group_id = ?1 AND account_id != ?2 ORDER BY account_id",
                      group_id, account_id);
}

// Finds the devices that the departing account and the remaining members have in each other's
// vault stores, and queues their removal on the caller's connection, so the queue is stored
// together with the end of the membership.
RelayResult<GroupRemovals> queue_group_store_removals(Connection& conn, std::string_view departing,
                                                      const std::vector<std::string>& others, std::uint64_t now) {
  auto stmt = bound(conn,
                    "SELECT sd.team_id, t.account_id, sd.device_id, sd.account_id, sd.store_device "
                    "FROM account_store_device sd JOIN team t ON t.id = sd.team_id WHERE t.kind = 'account' "
                    "AND (sd.account_id = ?1 OR t.account_id = ?1) ORDER BY sd.team_id, sd.store_device",
                    departing);
  if (!stmt) return std::unexpected(stmt.error());
  const auto other = [&](const std::string& account) {
    return std::find(others.begin(), others.end(), account) != others.end();
  };
  GroupRemovals out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) break;
    const std::string owner = stmt->column_text(1);
    const std::string device_account = stmt->column_text(3);
    // Take A as departing and B as remaining. A's device in B's store matches the first test, and
    // B's device in A's store the second. A's device in its own store matches neither, because
    // others leaves A out, and a store whose owner is outside the group is left alone too.
    const bool ours_in_theirs = device_account == departing && other(owner);
    const bool theirs_in_ours = owner == departing && other(device_account);
    if (!ours_in_theirs && !theirs_in_ours) continue;
    // Both directions are queued, but only the departing account's devices in other stores are
    // counted. That number is what the answer and the audit row report.
    out.counted += ours_in_theirs ? 1 : 0;
    out.removals.push_back({stmt->column_text(0), unsigned_of(stmt->column_int(4)), stmt->column_text(2), 0});
  }
  // Queued after the select has run to its end, so these writes cannot disturb rows that are still
  // being read. A malformed team id stops the whole removal with an error rather than being
  // skipped.
  for (const auto& removal : out.removals) {
    if (!ids::TeamId::parse(removal.team_id)) return tovrel::fail("relay_error", "A vault store has a malformed id.");
    if (auto ok = hub::queue_store_removal(conn, removal, now); !ok) return std::unexpected(ok.error());
  }
  return out;
}

// Creates a group with its owner as the first member. It needs no invite and no confirmation, and
// works on the directory and the audit it is given, without an account as caller.
RelayResult<std::string> create_group(store::Store& directory, const audit::Audit& audit,
                                      std::string_view owner_account, std::string_view kind, std::uint64_t now) {
  if (kind != "family" && kind != "team") return tovrel::fail("invalid_request", "The kind is family or team.");
  auto id = account::new_id(secret::kGroupIdPrefix);
  if (!id) return std::unexpected(id.error());
  auto made = directory.tx([&](Connection& conn) -> RelayStatus {
    // The account must exist before its membership is checked, so an unknown id gives not_found
    // rather than a group whose owner has no account.
    auto known = bound(conn, "SELECT 1 FROM account WHERE id = ?1", owner_account);
    if (!known) return std::unexpected(known.error());
    auto row = known->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return tovrel::fail("not_found", "No such account.");
    auto member = membership(conn, owner_account);
    if (!member) return std::unexpected(member.error());
    if (*member) return std::unexpected(conflict("This account is in a family or team already."));
    // The table's name is an SQL keyword and must stay in quotes.
    if (auto ok = run(conn, "INSERT INTO \"group\" (id, kind, owner_account, created_at) VALUES (?1, ?2, ?3, ?4)", *id,
                      kind, owner_account, clamp_i64(now));
        !ok) {
      return ok;
    }
    // The owner starts out active, with one time bound for both creation and joining, so nobody
    // has to confirm it.
    if (auto ok = run(conn,
                      "INSERT INTO group_member (group_id, account_id, role, state, created_at, joined_at) "
                      "VALUES (?1, ?2, 'owner', 'active', ?3, ?3)",
                      *id, owner_account, clamp_i64(now));
        !ok) {
      return ok;
    }
    if (auto ok = run(conn, "UPDATE account SET group_id = ?2 WHERE id = ?1", owner_account, *id); !ok) return ok;
    // Recorded with "relay" as the actor, because no account made this request; the owner's id is
    // in the detail.
    auto written = audit.write_on(conn, now, "relay", "group_created", std::nullopt,
                                  Json{{"group_id", *id}, {"kind", kind}, {"owner_account", owner_account}});
    if (!written) return std::unexpected(written.error());
    return {};
  });
  if (!made) return std::unexpected(made.error());
  return std::move(*id);
}

// Lists the groups, oldest first, with their members, pending ones included. It checks no caller,
// so whoever calls it must decide who may see the result.
RelayResult<Json> list_groups(store::Store& directory) {
  return directory.with([&](Connection& conn) -> RelayResult<Json> {
    auto groups = conn.prepare("SELECT id, kind, owner_account, created_at FROM \"group\" ORDER BY created_at, id");
    if (!groups) return std::unexpected(db(groups.error()));
    Json out = Json::array();
    for (;;) {
      auto row = groups->step();
      if (!row) return std::unexpected(db(row.error()));
      if (!*row) break;
      out.push_back(Json{{"group_id", groups->column_text(0)}, {"kind", groups->column_text(1)},
                         {"owner_account", groups->column_text(2)}, {"created_at", groups->column_int(3)},
                         {"members", Json::array()}});
    }
    // A second pass, run once the list of groups is complete: each group's members are read by its
    // id and put in the empty array made for it above. A failed read ends the call with an error,
    // so a partial list is not returned.
    for (auto& group : out) {
      auto members = conn.prepare(
          "SELECT account_id, role, state FROM group_member WHERE group_id = ?1 ORDER BY created_at, account_id");
      if (!members) return std::unexpected(db(members.error()));
      members->bind(1, group["group_id"].get<std::string>());
      for (;;) {
        auto row = members->step();
        if (!row) return std::unexpected(db(row.error()));
        if (!*row) break;
        group["members"].push_back(
            Json{{"account_id", members->column_text(0)}, {"role", members->column_text(1)}, {"state", members->column_text(2)}});
      }
    }
    return out;
  });
}

}  // namespace tovrel_relay::server::group
