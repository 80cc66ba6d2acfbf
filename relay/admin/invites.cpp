/*
 * Turns a request for an invite into a stored row and a one-time code, and reads the stored
 * invites back. Creation checks the request first, then draws the code, and only then opens the
 * transaction, where the caller and the granted collections are checked against the store before
 * the row and its audit entry are written. The row gets the code's hash, and the code itself goes
 * into the reply alone. Listing is a plain read that leaves out an invite's name, grants and
 * shared mark.
 */
#include "relay/admin/invites.hpp"

#include <algorithm>
#include <vector>

#include "relay/admin/collections.hpp"
#include "relay/admin/members.hpp"
#include "relay/admin/rows.hpp"
#include "relay/admin/shared.hpp"
#include "relay/principal/auth.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::admin {
namespace {

constexpr std::uint64_t kSecondsPerHour = 3600;

// The terms after checking, ready to bind. `grants` and `grants_text` are two forms of one list:
// the ids are looked up, the text is stored. `role` is a view, so the text behind it must outlive
// the transaction.
struct NewInvite {
  secret::TokenHash hash;
  std::string_view role;
  std::string name;
  std::vector<std::uint64_t> grants;
  std::string grants_text;
  bool shared = false;
  std::uint64_t expires_at = 0;
};

// Asks for the manager need again on this connection, because the caller's role was read before
// the transaction began.
RelayResult<std::uint64_t> insert_in(Core& core, Connection& conn, const auth::MemberAuth& caller,
                                     const NewInvite& invite, std::uint64_t now) {
  if (auto ok = auth::require_member(conn, caller, auth::Need::Manager, now); !ok) return tovrel::fail(ok.error());
  // Grants are stored as one JSON text, which no foreign key can check id by id, so this loop
  // does. An empty list passes.
  for (const auto id : invite.grants) {
    auto collection = collection_view(conn, id);
    if (!collection) return std::unexpected(collection.error());
    if (!*collection) return tovrel::fail(no_such("collection"));
  }
  auto inserted = changed(conn,
                          "INSERT INTO invite (code_hash, role, created_by, created_at, expires_at, name, grants, "
                          "shared) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                          std::span<const std::uint8_t>(invite.hash), invite.role, caller.id, now, invite.expires_at,
                          invite.name, invite.grants_text, invite.shared);
  if (!inserted) return std::unexpected(inserted.error());
  // Read before the audit write, which may insert a row of its own on this connection and change
  // the last row id.
  const auto id = unsigned_of(conn.last_insert_rowid());
  auto audited = core.audit().write_on(conn, now, actor(caller.id), "invite_created", std::nullopt,
                                       Json{{"invite_id", id}, {"role", invite.role}, {"expires_at", invite.expires_at}});
  if (!audited) return std::unexpected(audited.error());
  return id;
}

}  // namespace

RelayResult<Json> invite_create(Core& core, const auth::MemberAuth& caller, const api::InviteRequest& body,
                                std::uint64_t now) {
  if (caller.role == auth::Role::Member) return tovrel::fail("forbidden", "Only an owner or manager makes an invite.");
  if (body.role != api::Role::member) {
    if (caller.role != auth::Role::Owner) return tovrel::fail("forbidden", "Only an owner invites a manager or owner.");
    if (body.shared) return tovrel::fail("invalid_request", "A shared member has the member role.");
  }
  // Asked before the name and life are looked at, so a full team gets the limit refusal even for a
  // body with a bad name.
  if (auto room = refuse_unused(core, now, "members"); !room) return tovrel::fail(room.error());
  NewInvite invite;
  if (body.name) {
    auto name = checked_member_name(*body.name);
    if (!name) return tovrel::fail(name.error());
    invite.name = std::move(*name);
  }
  for (const auto& id : body.grants) invite.grants.push_back(id.value);
  // `std::unique` drops neighbouring repeats only, so the sort must come first: [3,1,3] becomes
  // [1,3,3], then [1,3].
  std::ranges::sort(invite.grants);
  invite.grants.erase(std::unique(invite.grants.begin(), invite.grants.end()), invite.grants.end());
  invite.grants_text = Json(invite.grants).dump();
  const std::uint32_t hours = body.expires_hours.value_or(kInviteHours);
  if (hours < 1 || hours > kMaxInviteHours) return tovrel::fail("invalid_request", "An invite lives 1 to 168 hours.");
  auto code = secret::new_token(secret::TokenKind::invite, core.id());
  if (!code) return tovrel::fail(code.error());
  invite.hash = secret::token_hash(code->view());
  invite.role = role_text(body.role);
  invite.shared = body.shared;
  // The range check above bounds the added time: at most 168 * 3600 = 604800 seconds.
  invite.expires_at = now + hours * kSecondsPerHour;
  auto id = core.store()->tx([&](Connection& conn) { return insert_in(core, conn, caller, invite, now); });
  if (!id) return tovrel::fail(id.error());
  return secret_json(api::IssuedRef{*id, code->view(), invite.expires_at});
}

RelayResult<Json> invite_list(Core& core) {
  auto list = core.store()->with([](Connection& conn) -> RelayResult<api::InviteList> {
    auto stmt = prepared(conn, "SELECT id, role, created_at, expires_at, used_by, used_at FROM invite ORDER BY id");
    if (!stmt) return std::unexpected(stmt.error());
    api::InviteList out;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(store::db(row.error()));
      if (!*row) return out;
      api::InviteView view;
      view.id = ids::InviteId(unsigned_of(stmt->column_int(0)));
      view.role = stored_role(stmt->column_text(1));
      view.created_at = unsigned_of(stmt->column_int(2));
      view.expires_at = unsigned_of(stmt->column_int(3));
      // Both stay unset while the columns are null, which is how an unused invite is told from a
      // used one.
      if (auto by = stmt->column_optional_int(4)) view.used_by = ids::MemberId(unsigned_of(*by));
      if (auto at = stmt->column_optional_int(5)) view.used_at = unsigned_of(*at);
      out.push_back(view);
    }
  });
  if (!list) return tovrel::fail(list.error());
  return to_json(*list);
}

}  // namespace tovrel_relay::server::admin
