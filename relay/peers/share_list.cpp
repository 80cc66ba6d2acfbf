/*
 * Appends the sharing entries of an account's signed list (pins, shares, joins, stores and their
 * opposites) and works out what that list currently allows. A request first has its fields checked
 * without the directory; then one transaction checks group, signature, ownership and list state,
 * writes the entry and its audit record, and queues removals from vault stores. The sharing state
 * is rebuilt for each request by replaying the list in version order, and the new entry is judged
 * against it. The hub is told of removals after the transaction has succeeded.
 */
#include "relay/peers/share_list.hpp"

#include <algorithm>

#include "relay/account_service/device_list.hpp"
#include "relay/account_service/joins.hpp"
#include "relay/account_service/vault_stores.hpp"
#include "relay/device/keys.hpp"
#include "relay/ids/ids.hpp"
#include "relay/peers/peers.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::peers {
namespace {

using api::ListOp;
using store::db;
using tovrel::json::Json;

tovrel::Error fields_refused() { return {"invalid_request", "This entry has fields that its op does not take."}; }
// The number is written out in the text, so it has to change together with kMaxSharedStores.
// Shares and joins both meet this limit.
tovrel::Error too_many_shares() { return {"account_limit", "This account has 128 shared vaults."}; }

bool is_device_op(ListOp op) { return op == ListOp::root || op == ListOp::add || op == ListOp::remove; }
// True for the device ops as well, so it gives a useful answer only after checked_entry has
// refused those.
bool names_store(ListOp op) { return op != ListOp::peer && op != ListOp::unpeer; }
// The ops that start or answer something between two accounts. Unpeer, unshare and leave are not
// among them, so an account can still undo its sharing after the two no longer share a group.
bool in_group_op(ListOp op) { return op == ListOp::peer || op == ListOp::share || op == ListOp::join; }

// The checks of an entry that need no store, in the order their refusals are given.
RelayResult<account::ShareEntry> checked_entry(const AccountCaller& caller, const api::AccountListAppend& request) {
  const ListOp op = request.op;
  if (is_device_op(op)) {
    return tovrel::fail("invalid_request",
                        "This route takes the entries of section 16. A device is added by a "
                        "confirmation and removed by a revoke.");
  }
  // The comparison catches both mistakes at once: a store entry with an account gives true ==
  // true, and another op without one gives false == false.
  if (request.account_id.has_value() == (op == ListOp::store)) {
    return tovrel::fail("invalid_request",
                        "A store entry names no account, and every other entry of section 16 names one.");
  }
  if (request.account_id && (!secret::is_connect_id(*request.account_id, secret::kAccountIdPrefix) ||
                             *request.account_id == caller.account_id)) {
    return tovrel::fail("invalid_request", "The account id is not another account.");
  }
  // Built once because two places below refuse with it: a root present or absent against the op,
  // and a join whose hash is malformed.
  const tovrel::Error root_rule{"invalid_request",
                                "A peer entry names the root it pins, and a join the list hash of the share it "
                                "answers; no other entry names a root."};
  if (request.root.has_value() != (op == ListOp::peer || op == ListOp::join)) return std::unexpected(root_rule);
  std::optional<Bytes> root;
  // The one request field `root` has two meanings: for a peer entry the other account's public
  // key, for a join the hash of the share entry it answers. Both end up as bytes in the same field
  // of the entry.
  if (op == ListOp::peer) {
    auto key = account::public_key_of(*request.root);
    if (!key) return std::unexpected(key.error());
    root = std::move(*key);
  } else if (op == ListOp::join) {
    if (!account::valid_link_hash(*request.root)) return std::unexpected(root_rule);
    root = device::decode_b64(*request.root);
    if (!root || root->size() != 32) return tovrel::fail("invalid_request", "The share hash is not valid.");
  }
  if (request.team_id.has_value() != names_store(op)) {
    return tovrel::fail("invalid_request",
                        "Only a share, unshare, join, leave, or store entry names a store, and each must.");
  }
  // Parsed here so that later steps can dereference TeamId::parse of the same text without testing
  // it again.
  if (request.team_id && !ids::TeamId::parse(*request.team_id)) {
    return tovrel::fail("invalid_request", "The store id is not valid.");
  }
  auto signature = account::statement_of(request.statement);
  if (!signature) return std::unexpected(signature.error());
  // From here on the later steps rely on the shape without checking: the account is set except for
  // a store entry, the root just for peer and join, and the store id except for peer and unpeer.
  return account::ShareEntry{
      op, request.version, request.account_id, std::move(root), request.team_id, std::move(*signature)};
}

// Ownership is asked for share and store alone. A join has the opposite need, that the other
// account owns the store, and op_effects tests that.
RelayStatus check_owner(Connection& conn, const AccountCaller& caller, const account::ShareEntry& entry) {
  if (entry.op != ListOp::share && entry.op != ListOp::store) return {};
  auto owner = account::store_owner(conn, *ids::TeamId::parse(*entry.team_id));
  if (!owner) return std::unexpected(owner.error());
  if (*owner == caller.account_id) return {};
  return tovrel::fail("forbidden", entry.op == ListOp::share
                                       ? "Only the account that made a vault store shares it."
                                       : "Only the account that made a vault store names it in its list.");
}

// What the op asks beyond the list's state; the removals it queues.
RelayResult<std::vector<hub::PendingRemoval>> op_effects(Connection& conn, const AccountCaller& caller,
                                                         const account::ShareEntry& entry,
                                                         std::optional<AnsweredShare>& answered, std::uint64_t now) {
  // Reads other accounts' data, which the caller's own list cannot answer, and collects what
  // unshare and leave take away.
  switch (entry.op) {
    case ListOp::peer: {
      auto root = root_of(conn, *entry.peer_account);
      if (!root) return std::unexpected(root.error());
      // The pinned root must be the key of the other account's first list entry. The entry holds
      // decoded bytes while root_of returns text, so the bytes are encoded again for the
      // comparison.
      if (*root != device::encode_b64(*entry.peer_root)) {
        return std::unexpected(
            account::conflict("That root is not the root of the other account's device list. Nothing changed."));
      }
      return std::vector<hub::PendingRemoval>{};
    }
    case ListOp::join: {
      // One refusal serves three causes: no live share, a hash of some other share, or an owner
      // that is not the named account.
      const auto refused =
          account::conflict("That account does not share this vault store with you by that share. Nothing changed.");
      auto share = answered_share(conn, *entry.peer_account, *entry.team_id, caller.account_id);
      if (!share) return std::unexpected(share.error());
      // Comparing the hash ties the join to one particular share. If the store was shared,
      // unshared and shared again, a join signed over the first share's hash no longer matches.
      if (!*share || (*share)->hash != device::encode_b64(*entry.peer_root)) return std::unexpected(refused);
      auto owner = account::store_owner(conn, *ids::TeamId::parse(*entry.team_id));
      if (!owner) return std::unexpected(owner.error());
      if (*owner != *entry.peer_account) return std::unexpected(refused);
      // Handed out through the parameter so that after_write can record the share's version
      // without reading it again.
      answered = std::move(*share);
      return std::vector<hub::PendingRemoval>{};
    }
    // Unshare takes the named account out of the store, while leave takes out the caller's own
    // account; the two calls differ just in that argument.
    case ListOp::unshare:
      return account::queue_account_removals(conn, *ids::TeamId::parse(*entry.team_id), *entry.peer_account, now);
    case ListOp::leave:
      return account::queue_account_removals(conn, *ids::TeamId::parse(*entry.team_id), caller.account_id, now);
    // Unpeer needs no removals here, since ListState::check refuses it while a share or join with
    // that account is still live.
    default:
      return std::vector<hub::PendingRemoval>{};
  }
}

// Texts are bound first and numbers after them, so the SQL must number its parameters in that
// order. For the join insert below, ?1 and ?2 are the texts and ?3 and ?4 the version and the
// time.
RelayStatus run_bound(Connection& conn, const char* sql, std::initializer_list<std::string_view> texts,
                      std::initializer_list<std::int64_t> numbers) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  // SQL parameters count from 1, not 0.
  int at = 1;
  for (const auto text : texts) stmt->bind(at++, text);
  for (const auto number : numbers) stmt->bind(at++, number);
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// A join records which share it answered; pinning an account confirms its pending answers
// to the pinning account's codes.
RelayStatus after_write(Connection& conn, const AccountCaller& caller, const account::ShareEntry& entry,
                        const std::optional<AnsweredShare>& answered, std::uint64_t now) {
  // There is one row per account and store, so joining again under a newer share replaces the
  // version instead of failing on the existing row. `answered` can be dereferenced because
  // op_effects either set it for a join or stopped the append.
  if (entry.op == ListOp::join) {
    return run_bound(conn,
                     "INSERT INTO account_join_share (account_id, team_id, share_version, created_at) "
                     "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (account_id, team_id) DO UPDATE SET "
                     "share_version = excluded.share_version, created_at = excluded.created_at",
                     {caller.account_id, *entry.team_id}, {clamp_i64(answered->version), clamp_i64(now)});
  }
  // Matches codes by the caller's account, not its device, so a pin made on one device also
  // confirms an answer to a code made on another. Answers already refused, cancelled or expired
  // keep their state.
  if (entry.op == ListOp::peer) {
    return run_bound(conn,
                     "UPDATE account_peer_join SET state = 'confirmed', decided_at = ?3 WHERE state = 'pending' "
                     "AND account_id = ?1 AND link_id IN (SELECT id FROM account_peer_link WHERE account_id = ?2)",
                     {*entry.peer_account, caller.account_id}, {clamp_i64(now)});
  }
  return {};
}

template <class T>
bool holds(const std::vector<T>& items, auto&& match) {
  return std::ranges::any_of(items, match);
}

}  // namespace

// Applies an entry without judging it, since entries in the list passed check before they were
// written. An entry that lacks the parts its op needs is passed over.
void ListState::take(ListOp op, const std::optional<std::string>& peer, const std::optional<Bytes>& root,
                     const std::optional<std::string>& store) {
  const bool both = peer && store;
  switch (op) {
    case ListOp::peer:
      if (peer) pins_.push_back({*peer, root.value_or(Bytes{})});
      break;
    case ListOp::unpeer:
      if (peer) std::erase_if(pins_, [&](const Pin& p) { return p.account == *peer; });
      break;
    case ListOp::share:
      if (both) shares_.push_back({*store, *peer});
      break;
    case ListOp::unshare:
      if (both) std::erase_if(shares_, [&](const Share& s) { return s.store == *store && s.account == *peer; });
      break;
    case ListOp::join:
      if (!both) break;
      // A new join to the same store and owner replaces the old one, so the account never holds
      // two live joins for that pair.
      std::erase_if(joins_, [&](const Join& j) { return j.store == *store && j.owner == *peer; });
      // Unlike joins_, this record is not cleared by a leave. It remembers each share hash once
      // joined, which is how check refuses to answer the same share a second time.
      if (root) answered_.push_back({*store, *peer, root});
      joins_.push_back({*store, *peer, root});
      break;
    case ListOp::leave:
      if (both) std::erase_if(joins_, [&](const Join& j) { return j.store == *store && j.owner == *peer; });
      break;
    case ListOp::store:
      if (store && !peer) stores_.push_back(*store);
      break;
    // Device entries do not affect sharing, so a replay may meet them without harm.
    default:
      break;
  }
}

bool ListState::pinned(std::string_view account) const {
  return holds(pins_, [&](const Pin& p) { return p.account == account; });
}

bool ListState::holds_store(std::string_view store) const {
  return holds(stores_, [&](const std::string& s) { return s == store; });
}

// Searching by store alone is enough, because check refuses a join while the store is joined
// through another owner. The pointer leads into joins_ and holds until the next change of the
// state.
const ListState::Join* ListState::join_of(std::string_view store) const {
  const auto found = std::ranges::find_if(joins_, [&](const Join& j) { return j.store == store; });
  return found == joins_.end() ? nullptr : &*found;
}

// Changes nothing; it tells whether the entry may follow the list as it stands. The limits are
// tested after the other rules, so an entry that breaks both gets the refusal of the list.
RelayStatus ListState::check(ListOp op, const std::optional<std::string>& peer, const std::optional<std::string>& store,
                             const std::optional<Bytes>& root) const {
  const bool takes_store = op == ListOp::share || op == ListOp::unshare || op == ListOp::join || op == ListOp::leave;
  // Once this passes, the cases below may dereference `peer` and `store` where their op takes
  // them. Device ops come out as false and are refused here.
  const bool fits = (op == ListOp::peer || op == ListOp::unpeer) ? peer && !store
                    : takes_store                                ? peer && store
                    : op == ListOp::store                        ? store && !peer
                                                                 : false;
  if (!fits) return std::unexpected(fields_refused());
  const auto refuse = [] { return std::unexpected(account::list_refuses()); };
  // Dereferences both names, so it may be called just for ops that take an account and a store, as
  // share and unshare do.
  const auto shared = [&](const Share& s) { return s.store == *store && s.account == *peer; };
  switch (op) {
    case ListOp::peer:
      // A second pin is refused even with another root, so pinning a new root takes an unpeer
      // first.
      if (pinned(*peer)) return refuse();
      if (pins_.size() >= kMaxPins) return tovrel::fail("account_limit", "This account pins 64 other accounts.");
      return {};
    case ListOp::unpeer:
      // Shares and joins lean on the pin, so they have to be ended before it goes: first unshare
      // or leave, then unpeer.
      if (!pinned(*peer) || holds(shares_, [&](const Share& s) { return s.account == *peer; }) ||
          holds(joins_, [&](const Join& j) { return j.owner == *peer; })) {
        return refuse();
      }
      return {};
    case ListOp::share:
      // A share needs the other account pinned and the store named by an earlier store entry, and
      // the pair must not be shared already. The same store may still be shared with several
      // accounts.
      if (!pinned(*peer) || !holds_store(*store) || join_of(*store) || holds(shares_, shared)) return refuse();
      if (shared_count() >= kMaxSharedStores) return std::unexpected(too_many_shares());
      return {};
    case ListOp::unshare:
      if (!holds(shares_, shared)) return refuse();
      return {};
    case ListOp::join: {
      // An account cannot join a store it names or shares itself, and cannot answer the same share
      // twice, even after leaving.
      if (!pinned(*peer) || holds(shares_, [&](const Share& s) { return s.store == *store; }) || holds_store(*store) ||
          holds(answered_,
                [&](const Join& a) { return a.store == *store && a.owner == *peer && a.share_hash == root; })) {
        return refuse();
      }
      const Join* live = join_of(*store);
      if (!live) {
        if (shared_count() >= kMaxSharedStores) return std::unexpected(too_many_shares());
        return {};
      }
      // A live join may be renewed by the same owner's newer share. Suppose versions 5, 7 and 9 of
      // the owner's list share, unshare and share again: a join with the hash of version 9 passes
      // although the join to version 5 was never left. It replaces that join, so the limit is not
      // tested.
      if (live->owner == *peer && live->share_hash != root) return {};
      return refuse();
    }
    case ListOp::leave:
      if (!holds(joins_, [&](const Join& j) { return j.store == *store && j.owner == *peer; })) return refuse();
      return {};
    case ListOp::store:
      // A store is named once, and not while the account takes part in it through a join.
      if (holds_store(*store) || join_of(*store)) return refuse();
      return {};
    default:
      return std::unexpected(fields_refused());
  }
}

// Rebuilds the state from the stored entries on each call. The query takes entries that name
// another account, plus store entries, which name none and would otherwise be missed.
RelayResult<ListState> list_state(Connection& conn, std::string_view account_id) {
  auto stmt = conn.prepare(
      "SELECT op, peer_account, peer_root, team_id FROM account_list WHERE account_id = ?1 "
      "AND (peer_account IS NOT NULL OR op = 'store') ORDER BY version");
  if (!stmt) return std::unexpected(db(stmt.error()));
  // The order by version matters to the replay: a share at version 3 and an unshare at 4 leave
  // nothing shared, while the reverse order would leave the share standing.
  stmt->bind(1, account_id);
  ListState state;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return state;
    const auto op = api::parse_list_op(stmt->column_text(0));
    // An unknown op stops the read instead of being passed over, because a state built without it
    // could allow an entry that it should refuse.
    if (!op) return tovrel::fail("relay_error", "The device list holds an entry of an unknown op.");
    // SQL nulls become empty optionals, so take can tell a missing name from an empty text.
    const auto text = [&](int column) {
      return stmt->column_is_null(column) ? std::nullopt : std::optional(stmt->column_text(column));
    };
    const auto root = stmt->column_is_null(2) ? std::nullopt : std::optional(stmt->column_blob(2));
    state.take(*op, text(1), root, text(3));
  }
}

// There are two levels of result: an error means the read failed, while an empty optional means
// that no such share is live.
RelayResult<std::optional<AnsweredShare>> answered_share(Connection& conn, std::string_view owner,
                                                         std::string_view store, std::string_view joining) {
  auto active = account::share_active(conn, owner, store, joining);
  if (!active) return std::unexpected(active.error());
  if (!*active) return std::optional<AnsweredShare>();
  // A live share is never shared again before it ends, so the latest share entry is it.
  auto stmt = conn.prepare(
      "SELECT version, hash FROM account_list WHERE account_id = ?1 AND op = 'share' AND team_id = ?2 "
      "AND peer_account = ?3 ORDER BY version DESC LIMIT 1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, owner).bind(2, store).bind(3, joining);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<AnsweredShare>();
  return std::optional(AnsweredShare{unsigned_of(stmt->column_int(0)), stmt->column_text(1)});
}

// The entry, its side effects and its audit record share one transaction, so a refusal at a late
// step does not leave part of them behind.
RelayResult<api::AccountListAppended> append(Accounts& accounts, const AccountCaller& caller,
                                             const api::AccountListAppend& request, std::uint64_t now) {
  auto entry = checked_entry(caller, request);
  if (!entry) return std::unexpected(entry.error());
  if (in_group_op(entry->op)) {
    // A first look that refuses strangers before a transaction is opened. Membership can change in
    // between, so the transaction asks again.
    auto grouped = same_group(accounts, caller.account_id, *entry->peer_account);
    if (!grouped) return std::unexpected(grouped.error());
    if (!*grouped) return std::unexpected(account::not_in_group());
  }
  const account::Signer signer{caller.account_id, caller.public_key};

  auto queued = accounts.directory().tx([&](Connection& conn) -> RelayResult<std::vector<hub::PendingRemoval>> {
    if (in_group_op(entry->op)) {
      if (auto ok = same_group_on(accounts, conn, caller.account_id, *entry->peer_account); !ok) {
        return std::unexpected(ok.error());
      }
    }
    auto statement = account::signed_entry(conn, accounts.origin(), signer, *entry);
    if (!statement) return std::unexpected(statement.error());
    if (auto ok = check_owner(conn, caller, *entry); !ok) return std::unexpected(ok.error());
    // Read in the same transaction that writes the entry, so the entry is judged by the list it
    // will follow.
    auto state = list_state(conn, caller.account_id);
    if (!state) return std::unexpected(state.error());
    if (auto ok = state->check(entry->op, entry->peer_account, entry->team_id, entry->peer_root); !ok) {
      return std::unexpected(ok.error());
    }
    // Filled by op_effects for a join and left empty for the other ops; after_write reads it for a
    // join alone.
    std::optional<AnsweredShare> answered;
    auto removals = op_effects(conn, caller, *entry, answered, now);
    if (!removals) return std::unexpected(removals.error());
    if (auto ok = account::write_entry(conn, signer, *entry, *statement, now); !ok) return std::unexpected(ok.error());
    if (auto ok = after_write(conn, caller, *entry, answered, now); !ok) return std::unexpected(ok.error());
    // A name the op does not take is recorded as null, so each record has the same keys. For
    // unshare and leave the last number tells how many removals were queued.
    const Json detail{{"op", op_word(entry->op)},
                      {"account_id", entry->peer_account ? Json(*entry->peer_account) : Json()},
                      {"team_id", entry->team_id ? Json(*entry->team_id) : Json()},
                      {"by", caller.device_id},
                      {"list_version", entry->version},
                      {"removed_from_store", removals->size()}};
    if (auto ok = account::audit_action(accounts, conn, caller.account_id, "account_list_peer_entry", detail, now);
        !ok) {
      return std::unexpected(ok.error());
    }
    return std::move(*removals);
  });
  if (!queued) return std::unexpected(queued.error());
  // Runs after the transaction, so the hub does not act on removals of an append that failed.
  // Without a hub the step is passed over and the append still succeeds.
  if (auto hub = accounts.hub()) (*hub)->apply_removals(*queued, now);
  return api::AccountListAppended{entry->version, entry->op};
}

}  // namespace tovrel_relay::server::peers
