/*
 * Decides whose device lists an account may read, and how much of each, then builds the answers.
 * store_participants gathers the accounts met through vault stores, and may_read joins that with
 * group membership. The resulting ListRead is absent for no access, has no bound for the whole
 * list, or is bounded by the version and hash of one entry. view answers for one account in full;
 * lists answers for many, compares each with the caller's pin and sends changed lists within a
 * size budget.
 */
#include "relay/peers/list_reads.hpp"

#include <algorithm>

#include "relay/account_service/device_list.hpp"
#include "relay/account_service/joins.hpp"
#include "relay/account_service/vault_stores.hpp"
#include "relay/device/keys.hpp"
#include "relay/peers/peers.hpp"
#include "relay/records_api/record.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::peers {
namespace {

using store::db;

// Every (store, joining account) of account vault stores: each join entry naming the
// store's owner, ended or not, and each recorded join of a share.
constexpr const char* kParticipation =
    "SELECT l.team_id, l.account_id FROM account_list l JOIN team t ON t.id = l.team_id "
    "WHERE l.op = 'join' AND t.kind = 'account' AND l.peer_account = t.account_id "
    "UNION SELECT js.team_id, js.account_id FROM account_join_share js JOIN team t ON t.id = js.team_id "
    "WHERE t.kind = 'account'";

// The account is the joining one, except in the query for the caller's own joins, where it is the
// owner of the store.
struct Pair {
  std::string store;
  std::string account;
};

// The SQL must take the subject as ?1 and give the store and the account as its first two columns.
RelayResult<std::vector<Pair>> participation(Connection& conn, const char* sql, std::string_view subject) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, subject);
  std::vector<Pair> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return out;
    out.push_back({stmt->column_text(0), stmt->column_text(1)});
  }
}

// Keeps the widest grant per account, in whatever order grants arrive. A bound of 5 followed by 9
// leaves 9; a whole read then replaces it, and a later bound of 12 changes nothing. The early
// return for a whole entry also ensures that the last line finds a bound to dereference.
void grant(Participants& map, std::string_view self, const std::string& account, const ListRead& read) {
  if (account == self) return;
  auto [at, inserted] = map.emplace(account, read);
  if (inserted || at->second.whole()) return;
  if (read.whole() || read.bound->version > at->second.bound->version) at->second = read;
}

struct Head {
  std::string name;
  std::uint64_t version = 0;
  std::string hash;
};

// The account's name with its newest entry, or with the entry of the bound when the list
// still holds it.
RelayResult<std::optional<Head>> head_of(Connection& conn, std::string_view account_id, const ListRead& read) {
  // The bounded query asks for version and hash together, so a list that holds another entry under
  // the same number gives no row. An account without entries gives no row either, because of the
  // inner join.
  auto stmt = conn.prepare(
      read.whole() ? "SELECT a.name, l.version, l.hash FROM account a JOIN account_list l ON l.account_id = a.id "
                     "WHERE a.id = ?1 ORDER BY l.version DESC LIMIT 1"
                   : "SELECT a.name, l.version, l.hash FROM account a JOIN account_list l ON l.account_id = a.id "
                     "WHERE a.id = ?1 AND l.version = ?2 AND l.hash = ?3");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  if (read.bound) stmt->bind(2, clamp_i64(read.bound->version)).bind(3, read.bound->hash);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<Head>();
  return std::optional(Head{stmt->column_text(0), unsigned_of(stmt->column_int(1)), stmt->column_text(2)});
}

RelayResult<std::optional<api::ListEntries>> former_list(Connection& conn, std::string_view account_id) {
  auto reset = account::entries_of(conn, "account_list_reset", account_id);
  if (!reset) return std::unexpected(reset.error());
  if (reset->empty()) return std::optional<api::ListEntries>();
  return std::optional(std::move(*reset));
}

RelayResult<std::vector<api::PeerDevice>> devices_of(Connection& conn, std::string_view account_id,
                                                     const ListRead& read, const api::ListEntries& entries) {
  auto stmt = conn.prepare(
      "SELECT id, name, platform, public_key, revoked_at IS NULL FROM account_device WHERE account_id = ?1 "
      "ORDER BY created_at, id");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  // The entries must already be cut at the bound by read_entries. With a bound of 7, a device
  // whose key was removed at version 9 still shows, though it is revoked now, and one added at
  // version 8 does not.
  const auto keys = live_keys(entries);
  std::vector<api::PeerDevice> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return out;
    api::PeerDevice device{stmt->column_text(0), stmt->column_text(1),
                           std::string(api::platform_word(api::parse_platform(stmt->column_text(2)).value_or(api::Platform::mac))),
                           device::encode_b64(stmt->column_blob(3))};
    // A bounded read shows the devices of the list as it stood at the bound.
    const bool shown = read.whole() ? stmt->column_int(4) != 0 : keys.contains(device.public_key);
    if (shown) out.push_back(std::move(device));
  }
}

tovrel::Error not_readable() {
  return {"not_in_group", "That device belongs to an account outside your family or team."};
}

// Compares one pin with the list the caller may read and picks the state. The three reference
// arguments belong to the loop in lists and carry the budget from item to item. An unchanged list
// is settled before the budget is looked at, so it is "same" even when the budget is used up.
RelayResult<api::PeerListItem> list_item(Connection& conn, const AccountCaller& caller, const api::PeerListPin& pin,
                                         const std::optional<ListRead>& read, bool& budget_used, bool& sent_newer,
                                         std::uint64_t& total) {
  api::PeerListItem item{pin.account_id, "refused", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (!read) return item;
  auto head = head_of(conn, pin.account_id, *read);
  if (!head) return std::unexpected(head.error());
  if (!*head) return item;
  if ((*head)->version == pin.version && (*head)->hash == pin.head) {
    // Void shares go with an unchanged list too, as they depend on account_share_void and not on
    // the list's entries alone.
    auto voided = void_between(conn, pin.account_id, caller.account_id);
    if (!voided) return std::unexpected(voided.error());
    item.state = "same";
    item.void_shares = std::move(*voided);
    return item;
  }
  // A caller that holds version 9 while its bound is 7 is refused and not sent the shorter list.
  // With a whole read a higher pin is no obstacle, and the current list can go out.
  if (!read->whole() && pin.version > (*head)->version) return item;
  if (budget_used) {
    item.state = "later";
    return item;
  }
  auto entries = read_entries(conn, pin.account_id, *read);
  if (!entries) return std::unexpected(entries.error());
  if (!*entries) return item;
  auto reset = former_list(conn, pin.account_id);
  if (!reset) return std::unexpected(reset.error());
  auto voided = void_between(conn, pin.account_id, caller.account_id);
  if (!voided) return std::unexpected(voided.error());
  std::uint64_t size = api::compact(**entries).size();
  if (*reset) size = saturating_add_u64(size, api::compact(**reset).size());
  // The first changed list is sent whatever its size, or one above the budget could never be
  // delivered. If the budget were 100, a first list of 150 would go out and a second of 10 would
  // make 160 and be put off. From then on each changed list is "later", even a small one. The
  // saturating sum keeps a huge size from wrapping round to a small total.
  if (sent_newer && saturating_add_u64(total, size) > kListsBudgetBytes) {
    budget_used = true;
    item.state = "later";
    return item;
  }
  sent_newer = true;
  total = saturating_add_u64(total, size);
  item.state = "newer";
  item.name = (*head)->name;
  item.device_list = std::move(**entries);
  item.void_shares = std::move(*voided);
  item.reset_list = std::move(*reset);
  return item;
}

}  // namespace

// Works out what a join still lets the joining account read of the owner's list: nothing, the
// whole list, or the list up to an unshare. The newest join or leave for this store must be a
// join, and its peer_root must match the hash of a share that the owner made to this account.
RelayResult<std::optional<ListRead>> store_join(Connection& conn, std::string_view joining, std::string_view store,
                                                std::string_view owner) {
  auto latest = conn.prepare(
      "SELECT op, peer_root FROM account_list WHERE account_id = ?1 AND team_id = ?2 AND peer_account = ?3 "
      "AND op IN ('join', 'leave') ORDER BY version DESC LIMIT 1");
  if (!latest) return std::unexpected(db(latest.error()));
  latest->bind(1, joining).bind(2, store).bind(3, owner);
  auto row = latest->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row || latest->column_text(0) != "join" || latest->column_is_null(1)) return std::optional<ListRead>();
  const std::string answered = device::encode_b64(latest->column_blob(1));

  // The left join keeps the share row when no unshare follows, and the ordering picks the first
  // one that does. A share at 4 with unshares at 7 and 11 gives a bound of 7. A new share at 9
  // does not lift that bound until a newer join answers its hash.
  auto share = conn.prepare(
      "SELECT s.version, u.version, u.hash FROM account_list s LEFT JOIN account_list u ON u.account_id = s.account_id "
      "AND u.op = 'unshare' AND u.team_id = s.team_id AND u.peer_account = s.peer_account AND u.version > s.version "
      "WHERE s.account_id = ?1 AND s.op = 'share' AND s.team_id = ?2 AND s.peer_account = ?3 AND s.hash = ?4 "
      "ORDER BY u.version LIMIT 1");
  if (!share) return std::unexpected(db(share.error()));
  share->bind(1, owner).bind(2, store).bind(3, joining).bind(4, answered);
  row = share->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<ListRead>();
  if (share->column_is_null(1)) return std::optional(ListRead{});
  return std::optional(ListRead{ListRead::Bound{unsigned_of(share->column_int(1)), share->column_text(2)}});
}

// An owner may read in full each account that joined one of its stores, ended joins included. A
// joining account may read the owner as far as store_join allows, and the other participants only
// through a join whose read is whole.
RelayResult<Participants> store_participants(Connection& conn, std::string_view account_id) {
  Participants out;
  const std::string owned = std::string("SELECT p.team_id, p.account_id FROM (") + kParticipation +
                            ") p JOIN team t ON t.id = p.team_id WHERE t.account_id = ?1";
  auto joined_mine = participation(conn, owned.c_str(), account_id);
  if (!joined_mine) return std::unexpected(joined_mine.error());
  for (const auto& pair : *joined_mine) grant(out, account_id, pair.account, ListRead{});

  const std::string mine = std::string("SELECT DISTINCT p.team_id, t.account_id FROM (") + kParticipation +
                           ") p JOIN team t ON t.id = p.team_id WHERE p.account_id = ?1";
  auto joined = participation(conn, mine.c_str(), account_id);
  if (!joined) return std::unexpected(joined.error());
  const std::string members =
      std::string("SELECT p.team_id, p.account_id FROM (") + kParticipation + ") p WHERE p.team_id = ?1";
  for (const auto& [store, owner] : *joined) {
    auto read = store_join(conn, account_id, store, owner);
    if (!read) return std::unexpected(read.error());
    if (!*read) continue;
    grant(out, account_id, owner, **read);
    if (!(*read)->whole()) continue;
    auto others = participation(conn, members.c_str(), store);
    if (!others) return std::unexpected(others.error());
    for (const auto& pair : *others) grant(out, account_id, pair.account, ListRead{});
  }
  return out;
}

// A whole read from a store settles the matter without the group query. Otherwise the group is
// asked before the bound is used, so a shared group widens a bounded read to the whole list.
RelayResult<std::optional<ListRead>> may_read(const Accounts& accounts, std::string_view caller_account,
                                              const Participants& participants, std::string_view other) {
  const auto found = participants.find(other);
  if (found != participants.end() && found->second.whole()) return std::optional(ListRead{});
  auto grouped = same_group(accounts, caller_account, other);
  if (!grouped) return std::unexpected(grouped.error());
  if (*grouped) return std::optional(ListRead{});
  if (found != participants.end()) return std::optional(found->second);
  return std::optional<ListRead>();
}

RelayResult<std::optional<api::ListEntries>> read_entries(Connection& conn, std::string_view account_id,
                                                          const ListRead& read) {
  auto entries = account::entries_of(conn, "account_list", account_id);
  if (!entries) return std::unexpected(entries.error());
  if (read.whole()) return std::optional(std::move(*entries));
  // The cut is made only if the bound's entry is still there with its hash, since a version number
  // alone could also match a different list. With a bound of 7, versions up to and including 7
  // stay.
  auto head = head_of(conn, account_id, read);
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::optional<api::ListEntries>();
  std::erase_if(*entries, [&](const api::ListEntry& e) { return e.version > read.bound->version; });
  return std::optional(std::move(*entries));
}

// Finds shares to the peer that a void mark covers and that no later share or unshare of the same
// store has replaced. With a mark at 10, a share at 6 is given. If the store is shared again at
// 12, neither is: 6 has a successor and 12 lies above the mark.
RelayResult<std::vector<api::VoidShare>> void_between(Connection& conn, std::string_view account_id,
                                                      std::string_view peer) {
  auto stmt = conn.prepare(
      "SELECT s.team_id, s.peer_account FROM account_list s JOIN account_share_void v ON v.account_id = s.account_id "
      "AND v.peer_account = s.peer_account WHERE s.account_id = ?1 AND s.peer_account = ?2 AND s.op = 'share' "
      "AND s.version <= v.version AND NOT EXISTS (SELECT 1 FROM account_list l WHERE l.account_id = s.account_id "
      "AND l.team_id = s.team_id AND l.peer_account = s.peer_account AND l.op IN ('share', 'unshare') "
      "AND l.version > s.version) ORDER BY s.version");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id).bind(2, peer);
  std::vector<api::VoidShare> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return out;
    out.push_back({stmt->column_text(0), stmt->column_text(1)});
  }
}

// Replays the entries, so they must come in list order: a key that is removed and then added again
// is live, and the reverse order would lose it.
std::set<std::string> live_keys(const api::ListEntries& entries) {
  std::set<std::string> keys;
  for (const auto& entry : entries) {
    if (!entry.key) continue;
    if (entry.op == api::ListOp::root || entry.op == api::ListOp::add) keys.insert(*entry.key);
    if (entry.op == api::ListOp::remove) keys.erase(*entry.key);
  }
  return keys;
}

RelayResult<api::PeerView> view(Accounts& accounts, const AccountCaller& caller, std::string_view account_id) {
  if (account_id == caller.account_id) {
    return tovrel::fail("invalid_request", "That is this account. Read GET /v1/account.");
  }
  // may_read works on the accounts and not on a connection, so it runs between two directory
  // blocks. The second block handles a bounded entry or an account that is no longer found.
  auto participants =
      accounts.directory().with([&](Connection& conn) { return store_participants(conn, caller.account_id); });
  if (!participants) return std::unexpected(participants.error());
  auto read = may_read(accounts, caller.account_id, *participants, account_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(not_readable());
  return accounts.directory().with([&](Connection& conn) -> RelayResult<api::PeerView> {
    auto entries = read_entries(conn, account_id, **read);
    if (!entries) return std::unexpected(entries.error());
    if (!*entries) return std::unexpected(not_readable());
    auto name = conn.prepare("SELECT name FROM account WHERE id = ?1");
    if (!name) return std::unexpected(db(name.error()));
    name->bind(1, account_id);
    auto row = name->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return tovrel::fail("not_found", "No such account.");
    api::PeerView out{std::string(account_id), name->column_text(0), {}, {}, {}, std::nullopt};
    // The devices must be worked out before the entries are moved into the answer, since a bounded
    // read takes the live keys from them.
    auto devices = devices_of(conn, account_id, **read, **entries);
    if (!devices) return std::unexpected(devices.error());
    auto voided = void_between(conn, account_id, caller.account_id);
    if (!voided) return std::unexpected(voided.error());
    auto reset = former_list(conn, account_id);
    if (!reset) return std::unexpected(reset.error());
    out.devices = std::move(*devices);
    out.device_list = std::move(**entries);
    out.void_shares = std::move(*voided);
    out.reset_list = std::move(*reset);
    return out;
  });
}

RelayResult<api::PeerLists> lists(Accounts& accounts, const AccountCaller& caller,
                                  const api::PeerListsRequest& request) {
  if (request.accounts.empty() || request.accounts.size() > kMaxListPins) {
    return tovrel::fail("invalid_request", "Name 1 to 64 other accounts.");
  }
  // The views point into the request, which outlives the set. Every pin is checked before anything
  // is read, so one bad or repeated account refuses the whole request.
  std::set<std::string_view> named;
  for (const auto& pin : request.accounts) {
    if (!secret::is_connect_id(pin.account_id, secret::kAccountIdPrefix) || pin.account_id == caller.account_id ||
        !named.insert(pin.account_id).second) {
      return tovrel::fail("invalid_request", "Each account is another account, named once.");
    }
    if (!pin.head.empty() && !account::valid_link_hash(pin.head)) {
      return tovrel::fail("invalid_request", "The head of a pin is a list hash, or empty for none.");
    }
  }
  auto participants =
      accounts.directory().with([&](Connection& conn) { return store_participants(conn, caller.account_id); });
  if (!participants) return std::unexpected(participants.error());
  api::PeerLists out;
  // These live across the loop, so the order of the pins decides which changed lists fit the
  // budget.
  bool budget_used = false, sent_newer = false;
  std::uint64_t total = 0;
  for (const auto& pin : request.accounts) {
    auto read = may_read(accounts, caller.account_id, *participants, pin.account_id);
    if (!read) return std::unexpected(read.error());
    auto item = accounts.directory().with(
        [&](Connection& conn) { return list_item(conn, caller, pin, *read, budget_used, sent_newer, total); });
    // An error in one item fails the whole answer. A refusal is no error: it keeps its place in
    // the answer, in the order of the request.
    if (!item) return std::unexpected(item.error());
    out.accounts.push_back(std::move(*item));
  }
  return out;
}

}  // namespace tovrel_relay::server::peers
