/*
 * Replays the entries of a signed list into share state, one at a time and in list order. `apply`
 * first runs `check`, which judges an entry only against the state built so far, and changes that
 * state only on Accepted. `peers`, `stores`, `shares` and `joins` hold what is true now, while
 * `ops` is an append-only history from which the queries take share hashes and past leaves. From
 * an empty state, `apply` keeps each account in `shares` or `joins` pinned in `peers`.
 */
#include "connect/share/shares.hpp"

#include <algorithm>

#include "connect/share/pins.hpp"
#include "connect/words.hpp"
#include "sync/relay_crypto/team_id.hpp"

namespace tovrel::connect::share {
namespace {

using tovrel_relay::api::ListOp;

// The enum value is the index, so the table's order must follow `ListOp`. The lookups in `ops`
// compare against these same words.
std::string_view word(ListOp op) { return tovrel_relay::api::kListOpWords[static_cast<std::size_t>(op)]; }

template <class Pairs>
bool has_pair(const Pairs& pairs, std::string_view first, std::string_view second) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == first && p.second == second; });
}

template <class Pairs>
bool has_first(const Pairs& pairs, std::string_view first) {
  return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == first; });
}

// The newest record of `op` for the team and account.
const StoreOp* newest(const std::vector<StoreOp>& ops, std::string_view op, std::string_view team,
                      std::string_view account) {
  for (auto it = ops.rbegin(); it != ops.rend(); ++it)
    if (it->op == op && it->team_id == team && it->account_id == account) return &*it;
  return nullptr;
}

}  // namespace

bool adds(std::string_view op) {
  return op == "add" || op == "store" || op == "share" || op == "join" || op == "peer";
}

bool ListShares::is_peer(std::string_view account) const {
  return std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.first == account; });
}

// No entry removes a store, so once true this stays true.
bool ListShares::made(std::string_view team) const { return std::find(stores.begin(), stores.end(), team) != stores.end(); }

bool ListShares::names(std::string_view account) const {
  const auto second = [&](const auto& p) { return p.second == account; };
  return std::any_of(shares.begin(), shares.end(), second) || std::any_of(joins.begin(), joins.end(), second);
}

// The first match is enough: `check` refuses a join that names a second owner for a joined team.
std::optional<std::string> ListShares::owner_of(std::string_view team) const {
  for (const auto& [t, owner] : joins)
    if (t == team) return owner;
  return std::nullopt;
}

// Gives nullopt both when the pair isn't joined now and when its newest join carried no hash.
std::optional<std::string> ListShares::join_share(std::string_view team, std::string_view owner) const {
  if (!has_pair(joins, team, owner)) return std::nullopt;
  const StoreOp* join = newest(ops, "join", team, owner);
  return join ? join->ref_hash : std::nullopt;
}

// Looks at history, not the current joins, so it stays true after a later join. A leave recorded
// without a hash matches nothing, not even an empty string.
bool ListShares::left_share(std::string_view team, std::string_view owner, std::string_view hash) const {
  return std::any_of(ops.begin(), ops.end(), [&](const StoreOp& o) {
    return o.op == "leave" && o.team_id == team && o.account_id == owner && o.ref_hash == hash;
  });
}

std::optional<std::string> ListShares::share_hash(std::string_view team, std::string_view account) const {
  // The pair must still be current, because `ops` keeps the "share" record after an unshare.
  if (!made(team) || !has_pair(shares, team, account)) return std::nullopt;
  const StoreOp* share = newest(ops, "share", team, account);
  return share ? share->ref_hash : std::nullopt;
}

bool ListShares::joined(const std::vector<StoreOp>& ops, std::string_view team, std::string_view owner,
                        std::string_view root) {
  return std::any_of(ops.begin(), ops.end(), [&](const StoreOp& o) {
    return o.op == "join" && o.team_id == team && o.account_id == owner && o.ref_hash == root;
  });
}

std::vector<std::string> ListShares::ended_of(std::string_view team) const {
  std::vector<std::string> members;
  if (made(team))
    for (const auto& [t, account] : shares)
      if (t == team) members.push_back(account);
  std::vector<std::string> ended;
  for (const auto& o : ops) {
    if (o.op != "unshare" || o.team_id != team) continue;
    // Dropping the earlier mention before appending keeps each account once, at its newest place:
    // unshares of A, B, then A again give A; A, B; then B, A. An account shared with again is a
    // current member and is left out.
    std::erase(ended, o.account_id);
    if (std::find(members.begin(), members.end(), o.account_id) == members.end()) ended.push_back(o.account_id);
  }
  return ended;
}

// Tests for Refused come before the size limits, so OverLimit means that only the limit stood in
// the way. `apply` dereferences the optional fields relying on what is tested here.
Outcome ListShares::check(std::string_view own_account, const ListEntry& e) const {
  if (e.team_id && !sync::relay_crypto::valid_team_id(*e.team_id)) return Outcome::Refused;
  if (e.op == ListOp::store) {
    if (!e.team_id || e.account_id || e.root || made(*e.team_id) || has_first(joins, *e.team_id))
      return Outcome::Refused;
    return Outcome::Accepted;
  }
  // Every op other than store needs another account, never the list's own.
  if (!e.account_id || !words::valid_id(*e.account_id, "acc_") || *e.account_id == own_account) return Outcome::Refused;
  const std::string& account = *e.account_id;
  switch (e.op) {
    case ListOp::unshare:
      return e.team_id && !e.root && has_pair(shares, *e.team_id, account) ? Outcome::Accepted : Outcome::Refused;
    case ListOp::unpeer:
      // Shares and joins with the account must end first, otherwise they would name an account
      // that is no longer a peer.
      return !e.team_id && !e.root && is_peer(account) && !names(account) ? Outcome::Accepted : Outcome::Refused;
    case ListOp::peer:
      // For a peer entry `root` carries the public key; for a join it carries a share hash.
      if (e.team_id || !e.root || !tovrel_relay::device::decode_public_key(*e.root) || is_peer(account))
        return Outcome::Refused;
      return peers.size() >= kMaxPeers ? Outcome::OverLimit : Outcome::Accepted;
    case ListOp::join: {
      if (!e.team_id || !is_peer(account) || (e.root && !valid_hash(*e.root))) return Outcome::Refused;
      const std::string& team = *e.team_id;
      // A hash works once per team and owner, even after leaving: join h1, leave, join h1 is
      // refused, while join h2 can pass.
      if (made(team) || has_first(shares, team) || (e.root && joined(ops, team, account, *e.root)))
        return Outcome::Refused;
      auto owner = owner_of(team);
      // Shares and joins count together: 100 shares and 27 joins leave room for one more, at 128
      // the next is OverLimit. A repeated join skips this test since it adds no pair.
      if (!owner) return pairs() >= kMaxSharesAndJoins ? Outcome::OverLimit : Outcome::Accepted;
      // A join again of a store this account joined must point at another share entry.
      if (*owner != account || !e.root) return Outcome::Refused;
      return join_share(team, account) != e.root ? Outcome::Accepted : Outcome::Refused;
    }
    case ListOp::share:
      if (!e.team_id || e.root || !is_peer(account) || has_first(joins, *e.team_id) ||
          has_pair(shares, *e.team_id, account))
        return Outcome::Refused;
      return pairs() >= kMaxSharesAndJoins ? Outcome::OverLimit : Outcome::Accepted;
    case ListOp::leave:
      return e.team_id && !e.root && has_pair(joins, *e.team_id, account) ? Outcome::Accepted : Outcome::Refused;
    // These ops change no share state, so they are not accepted here.
    case ListOp::root:
    case ListOp::add:
    case ListOp::remove:
    case ListOp::store: break;
  }
  return Outcome::Refused;
}

Outcome ListShares::apply(std::string_view own_account, const ListEntry& e, std::string_view entry_hash) {
  const Outcome outcome = check(own_account, e);
  if (outcome != Outcome::Accepted) return outcome;
  if (e.op == ListOp::store) {
    stores.push_back(*e.team_id);
    return outcome;
  }
  const std::string& account = *e.account_id;
  if (e.op == ListOp::peer) {
    Key key = *tovrel_relay::device::decode_public_key(*e.root);
    peers.emplace_back(account, key);
    // `ever_peers` is not trimmed by unpeer, so it keeps former keys, and an account pinned again
    // appears twice. The key is copied into `peers` before it is moved here.
    ever_peers.emplace_back(account, std::move(key));
    return outcome;
  }
  if (e.op == ListOp::unpeer) {
    std::erase_if(peers, [&](const auto& p) { return p.first == account; });
    return outcome;
  }
  const std::string& team = *e.team_id;
  StoreOp record{std::string(word(e.op)), team, account, e.by, std::nullopt};
  const auto pair = std::pair{team, account};
  switch (e.op) {
    case ListOp::share:
      shares.push_back(pair);
      record.ref_hash = std::string(entry_hash);
      break;
    case ListOp::unshare:
      // Reads the history directly, since `share_hash` would give nullopt for a team not in
      // `stores`.
      if (const StoreOp* share = newest(ops, "share", team, account)) record.ref_hash = share->ref_hash;
      std::erase(shares, pair);
      break;
    case ListOp::join:
      // A join again with a new hash keeps the single pair and only adds a record, which
      // `join_share` then finds as the newest.
      if (!has_pair(joins, team, account)) joins.push_back(pair);
      record.ref_hash = e.root;
      break;
    case ListOp::leave:
      // Must run before the erase, because `join_share` gives nullopt once the pair is gone.
      record.ref_hash = join_share(team, account);
      std::erase(joins, pair);
      break;
    default: break;
  }
  ops.push_back(std::move(record));
  return outcome;
}

}  // namespace tovrel::connect::share
