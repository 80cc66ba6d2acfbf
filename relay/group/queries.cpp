/*
 * Answers questions about account groups with SQL over the account, group, group_member and
 * group_invite tables. The free functions run on a connection the caller already holds; the
 * DirectoryGroups methods that take a store borrow one through with() and pass it on. The read of
 * one account's membership is the base that the sharing and deletion checks build on. Database
 * errors go through db() and travel up as unexpected values, apart from the empty optional that
 * stands for an account in no group.
 */
#include "relay/group/queries.hpp"

namespace tovrel_relay::server::group {
namespace {

using store::db;

// Forgetting an account, each statement bound to the account id alone.
constexpr const char* kForget[] = {
    "UPDATE account SET group_id = NULL WHERE group_id IN (SELECT id FROM \"group\" WHERE owner_account = ?1)",
    "DELETE FROM group_invite WHERE group_id IN (SELECT id FROM \"group\" WHERE owner_account = ?1)",
    "DELETE FROM group_member WHERE group_id IN (SELECT id FROM \"group\" WHERE owner_account = ?1)",
    "DELETE FROM \"group\" WHERE owner_account = ?1",
    "DELETE FROM group_member WHERE account_id = ?1",
};

}  // namespace

RelayResult<std::optional<Member>> membership(Connection& conn, std::string_view account_id) {
  auto stmt = conn.prepare(
      "SELECT m.group_id, g.kind, g.owner_account, m.role, m.state FROM group_member m "
      "JOIN \"group\" g ON g.id = m.group_id WHERE m.account_id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  // One step reads at most one row, so the callers count on an account having a single membership
  // at a time.
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<Member>();
  return std::optional<Member>(Member{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                                      stmt->column_text(3), stmt->column_text(4)});
}

RelayResult<bool> same_active_group(Connection& conn, std::string_view a, std::string_view b) {
  auto first = membership(conn, a);
  if (!first) return std::unexpected(first.error());
  auto second = membership(conn, b);
  if (!second) return std::unexpected(second.error());
  if (!*first || !*second) return false;
  // An active account shares a group with itself, while a pending one does not, even with itself.
  return (*first)->state == "active" && (*second)->state == "active" && (*first)->group_id == (*second)->group_id;
}

RelayResult<std::uint64_t> active_count(Connection& conn, std::string_view group_id) {
  auto stmt = conn.prepare("SELECT count(*) FROM group_member WHERE group_id = ?1 AND state = 'active'");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, group_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // count(*) yields a row even when nothing matches, so an empty group gives 0 and *row needs no
  // check.
  return unsigned_of(stmt->column_int(0));
}

RelayStatus forget_account(Connection& conn, std::string_view account_id) {
  // Array order matters: the first three statements find the owned groups through the group table,
  // so its rows must go after them. For an account that owns nothing, only the last statement has
  // rows to touch. A failure leaves the earlier statements applied, so a caller who wants all or
  // nothing runs this in a transaction.
  for (const char* sql : kForget) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, account_id);
    if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  }
  return {};
}

RelayResult<std::optional<api::AccountGroup>> DirectoryGroups::group_of(store::Store& directory,
                                                                        std::string_view account_id) const {
  auto member = directory.with([&](Connection& conn) { return membership(conn, account_id); });
  if (!member) return std::unexpected(member.error());
  if (!*member) return std::optional<api::AccountGroup>();
  // The state is passed on as stored, so a pending member gets a group here too; callers that need
  // an active one must look at it.
  return std::optional<api::AccountGroup>(
      api::AccountGroup{(*member)->group_id, (*member)->kind, (*member)->role, (*member)->state});
}

RelayResult<bool> DirectoryGroups::share_group(store::Store& directory, std::string_view a, std::string_view b) const {
  return directory.with([&](Connection& conn) { return same_active_group(conn, a, b); });
}

RelayResult<bool> DirectoryGroups::share_group_on(Connection& conn, std::string_view a, std::string_view b) const {
  return same_active_group(conn, a, b);
}

RelayResult<bool> DirectoryGroups::blocks_deletion(store::Store& directory, std::string_view account_id) const {
  // Both reads share one with() call, so the count belongs to the membership just read.
  return directory.with([&](Connection& conn) -> RelayResult<bool> {
    auto member = membership(conn, account_id);
    if (!member) return std::unexpected(member.error());
    if (!*member || (*member)->role != "owner") return false;
    auto active = active_count(conn, (*member)->group_id);
    if (!active) return std::unexpected(active.error());
    // The owner's own active row is counted: an owner alone gives 1 and is free to go, an owner
    // with one active member gives 2 and is held.
    return *active > 1;
  });
}

RelayStatus DirectoryGroups::forget_account(Connection& conn, std::string_view account_id) const {
  // The qualifier is needed: a plain forget_account would find this method again and recurse
  // without end.
  return group::forget_account(conn, account_id);
}

}  // namespace tovrel_relay::server::group
