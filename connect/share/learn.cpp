/*
 * Turns verified account lists into the local sharing state: which accounts each store has or had,
 * and which root key is pinned for each account. learn_lists_with is the full pass: it applies the
 * own list, checks the lists of directly pinned peers, rebuilds the joined stores from their
 * owners' lists, pins the accounts those name, and last reads indirect and reset lists. A pin with
 * a via was learned through that owner and is kept apart from a direct pin of the same account.
 * The functions take SharingState by value and return no state, so they rely on its members
 * referring to the caller's vectors.
 */
#include "connect/share/learn.hpp"

#include <algorithm>

namespace tovrel::connect::share {
namespace {

namespace dev = tovrel_relay::device;

// Bounds the device keys a pin remembers as left behind by a reset; the oldest go first.
constexpr std::size_t kMaxResetLeft = 32;

bool has(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void push_new(std::vector<std::string>& list, const std::string& value) {
  if (!has(list, value)) list.push_back(value);
}

// The pin of the account with exactly this via.
PeerPin* pin_of(std::vector<PeerPin>& pins, std::string_view account, const std::optional<std::string>& via) {
  // One account may have a direct pin and others under different owners, so both fields must
  // match. The returned pointer goes into the vector and does not outlive an insertion or removal
  // there.
  for (auto& pin : pins)
    if (pin.account_id == account && pin.via == via) return &pin;
  return nullptr;
}

std::size_t indirect_pins(const std::vector<PeerPin>& pins) {
  return static_cast<std::size_t>(std::count_if(pins.begin(), pins.end(), [](const PeerPin& p) { return p.via.has_value(); }));
}

StoreShare* store_of(std::vector<StoreShare>& stores, std::string_view team) {
  for (auto& store : stores)
    if (store.team_id == team) return &store;
  return nullptr;
}

// Pins the account under `via` at `key`, or repins it when its root moved; false when the
// indirect pin limit leaves no room.
bool pin_at(std::vector<PeerPin>& pins, const std::string& account, const std::optional<std::string>& via,
            const trust::Key& key) {
  // Pins hold their root as text, so the key is encoded before comparing. An existing pin is kept
  // or repinned even when the limit is reached, and a direct pin is never refused.
  const std::string root = dev::encode_b64(key);
  if (PeerPin* pin = pin_of(pins, account, via)) {
    if (pin->root != root) pin->repin(key);
    return true;
  }
  if (via && indirect_pins(pins) >= kMaxIndirectPins) return false;
  pins.push_back(PeerPin::make(account, root, via));
  return true;
}

// A store of a joined account's list, with each account's root key as the owner pins it.
struct StoreRecord {
  std::string team;
  std::string owner;
  // The key is none when the owner's list does not name the account among its peers.
  std::vector<std::pair<std::string, std::optional<trust::Key>>> members;
  std::vector<std::pair<std::string, std::optional<trust::Key>>> ended;
};

std::optional<trust::Key> peer_key(const ListShares& owner, std::string_view account) {
  for (const auto& [id, key] : owner.peers)
    if (id == account) return key;
  return std::nullopt;
}

StoreRecord record_of(SharingState state, const ListShares& own, const trust::Verified& owner_list,
                      const VoidMarks& voids, const std::string& team, const std::string& owner) {
  StoreRecord record{team, owner, {}, {}};
  const ListShares& v = owner_list.share_state;
  // While the join counts, the owner's list alone decides the accounts. The members may include
  // this account itself; the ended ones leave it out.
  if (join_counts(own, v, voids, team, owner, state.account_id)) {
    if (v.made(team))
      for (const auto& [t, account] : v.shares)
        if (t == team) record.members.emplace_back(account, peer_key(v, account));
    for (const auto& account : v.ended_of(team))
      if (account != state.account_id) record.ended.emplace_back(account, peer_key(v, account));
    return record;
  }
  // The join no longer counts: everyone the store had is a former account now.
  std::vector<std::string> former;
  for (const auto& store : state.stores)
    if (store.team_id == team && store.owner == owner) {
      // Ended accounts come first because set_store trims a long list from the front, so those who
      // were members until now are the last to be cut.
      for (const auto* list : {&store.ended, &store.members})
        for (const auto& account : *list)
          if (account != state.account_id) push_new(former, account);
      break;
    }
  // No key is given here, so learn_lists_with keeps such an account only if it is already pinned
  // under this owner.
  for (auto& account : former) record.ended.emplace_back(std::move(account), std::nullopt);
  return record;
}

}  // namespace

std::optional<trust::Verified> ListCache::verify(std::string_view origin, std::string_view account_id,
                                                 std::span<const std::uint8_t> root_key,
                                                 std::span<const ListEntry> list) {
  // The entries and the origin are not part of the key. A cache therefore fits one pass with one
  // list per account and root; another list for the same pair would get the first result.
  auto key = std::pair{std::string(account_id), trust::Key(root_key.begin(), root_key.end())};
  auto found = results_.find(key);
  // A failed verification is stored too and is not tried again.
  if (found == results_.end())
    found = results_.emplace(std::move(key), trust::verify_list(origin, account_id, root_key, list)).first;
  // Callers move out of the result, so they get a copy and the cached one stays whole.
  return found->second;
}

void set_store(SharingState state, std::string_view team, std::string_view owner, std::vector<std::string> members,
               std::vector<std::string> ended) {
  // An account in both lists counts as a member. This runs before the trim, so such duplicates
  // take no room from accounts that really ended.
  std::erase_if(ended, [&](const std::string& a) { return has(members, a); });
  if (ended.size() > kMaxStoreAccounts)
    ended.erase(ended.begin(), ended.end() - static_cast<std::ptrdiff_t>(kMaxStoreAccounts));
  if (StoreShare* store = store_of(state.stores, team)) {
    store->owner = std::string(owner);
    store->members = std::move(members);
    store->ended = std::move(ended);
    return;
  }
  if (state.stores.size() >= kMaxStoreShares) {
    // The first store without any accounts goes first, then the first with only former ones, and
    // only then the oldest. One leaves and one is added, so the count stays at the limit.
    auto evict = std::find_if(state.stores.begin(), state.stores.end(),
                              [](const StoreShare& s) { return s.members.empty() && s.ended.empty(); });
    if (evict == state.stores.end())
      evict = std::find_if(state.stores.begin(), state.stores.end(), [](const StoreShare& s) { return s.members.empty(); });
    if (evict == state.stores.end()) evict = state.stores.begin();
    state.stores.erase(evict);
  }
  state.stores.push_back({std::string(team), std::string(owner), std::move(members), std::move(ended)});
}

// An indirect pin is needed only by a store of its own via that names the account. A direct pin is
// needed when the account owns a joined store or is named in one of this account's own stores.
bool store_needs(const std::vector<StoreShare>& stores, std::string_view account, const std::optional<std::string>& via) {
  return std::any_of(stores.begin(), stores.end(), [&](const StoreShare& s) {
    const bool named = has(s.members, account) || has(s.ended, account);
    if (via) return s.owner == *via && named;
    return s.owner == account || (s.owner == kSelf && named);
  });
}

void drop_unused_pins(SharingState state, const ListShares& own) {
  std::erase_if(state.peers, [&](const PeerPin& pin) {
    // Being a peer in the own list protects only the direct pin; an indirect pin of the same
    // account still needs a store.
    const bool peer = !pin.via && std::any_of(own.peers.begin(), own.peers.end(),
                                              [&](const auto& p) { return p.first == pin.account_id; });
    return !peer && !store_needs(state.stores, pin.account_id, pin.via);
  });
}

bool learn_own(SharingState state, const ListShares& own) {
  // The copies let the result report a real difference, so relearning the same list returns false
  // even though the stores are written again.
  const auto peers_before = state.peers;
  const auto stores_before = state.stores;
  for (const auto& [account, key] : own.peers) (void)pin_at(state.peers, account, std::nullopt, key);

  std::vector<std::string> teams;
  for (const auto& op : own.ops)
    if (op.op == "share" || op.op == "unshare") teams.push_back(op.team_id);
  // Own stores already known are checked again too, so one that the list no longer backs loses its
  // members.
  for (const auto& store : state.stores)
    if (store.owner == kSelf) teams.push_back(store.team_id);
  // unique removes only neighbours, so the teams are sorted first.
  std::sort(teams.begin(), teams.end());
  teams.erase(std::unique(teams.begin(), teams.end()), teams.end());
  for (const auto& team : teams) {
    if (own.owner_of(team)) continue;
    std::vector<std::string> members;
    if (own.made(team))
      for (const auto& [t, account] : own.shares)
        if (t == team) members.push_back(account);
    set_store(state, team, kSelf, std::move(members), own.ended_of(team));
  }
  // A joined store goes when the own list no longer names a join, or names another owner for the
  // team.
  std::erase_if(state.stores, [&](const StoreShare& s) {
    if (s.owner == kSelf) return false;
    auto owner = own.owner_of(s.team_id);
    return !owner || *owner != s.owner;
  });
  for (const auto& [team, owner] : own.joins) {
    const bool kept = std::any_of(state.stores.begin(), state.stores.end(),
                                  [&](const StoreShare& s) { return s.team_id == team && s.owner == owner; });
    // The empty store holds the place until the owner's list is verified. A store that is already
    // there is left alone, so its learned accounts survive a pass without that list.
    if (!kept) set_store(state, team, owner, {}, {});
  }
  // The need for a pin depends on the stores, so this waits until they are settled.
  drop_unused_pins(state, own);
  return state.peers != peers_before || state.stores != stores_before;
}

std::pair<std::optional<trust::Verified>, bool> take_peer_list(PeerPin& pin, std::string_view origin,
                                                               std::span<const ListEntry> list, ListCache& cache) {
  const trust::Key pinned = pin.root_key();
  if (!list.empty() && list.front().key)
    if (auto first = trust::point(*list.front().key); first && *first != pinned) {
      // The account started its list again under another root: nothing of it is believed
      // until the pin is renewed.
      const bool changed = !pin.suspended;
      pin.suspended = true;
      return {std::nullopt, changed};
    }
  auto verified = cache.verify(origin, pin.account_id, pinned, list);
  if (!verified) return {std::nullopt, false};
  const std::uint64_t at = pin.list_version;
  // A list must contain what was learned before. With version 3, the hash at index 2 must equal
  // the pinned head; a list of 2 entries is too short and is refused. Version 0 means nothing was
  // learned yet, so any verified list will do.
  const bool extends = at == 0 || (at - 1 < verified->entry_count && at - 1 < verified->hashes.size() &&
                                   verified->hashes[at - 1] == pin.list_head);
  if (!extends) return {std::nullopt, false};
  // Learning comes before the result is moved out below.
  const bool changed = pin.learn(*verified);
  return {std::move(verified), changed};
}

void note_names(std::map<std::string, std::pair<std::string, std::string>>& names, std::string_view account,
                const trust::Verified& list) {
  // The shorter length is used, so a key without a name is left out.
  for (std::size_t i = 0; i < std::min(list.keys.size(), list.names.size()); ++i)
    names[dev::encode_b64(list.keys[i])] = {std::string(account), list.names[i]};
  for (std::size_t i = 0; i < std::min(list.removed_keys.size(), list.removed_names.size()); ++i)
    names[dev::encode_b64(list.removed_keys[i])] = {std::string(account), list.removed_names[i]};
}

bool join_counts(const ListShares& own, const ListShares& owner_state, const VoidMarks& voids, std::string_view team,
                 std::string_view owner, std::string_view own_account) {
  // A void mark by the owner for this team and account ends the join, even if the share hashes
  // still match.
  if (auto marks = voids.find(owner); marks != voids.end())
    for (const auto& [t, account] : marks->second)
      if (t == team && account == own_account) return false;
  // The join must name the very share the owner's list grants, so a join to another share of the
  // team does not count. Testing the grant first keeps a missing grant from matching a missing
  // join.
  auto granted = owner_state.share_hash(team, own_account);
  return granted && own.join_share(team, owner) == granted;
}

Learned learn_lists_with(SharingState state, const ListShares& own, std::string_view origin, const Lists& lists,
                         const Lists& resets, const VoidMarks& voids, ListCache& cache) {
  Learned out;
  (void)learn_own(state, own);
  // Only direct pins feed pinned_lists, so only their lists can define joined stores or vouch for
  // a reset.
  for (auto& pin : state.peers) {
    if (pin.via) continue;
    auto list = lists.find(pin.account_id);
    if (list == lists.end()) continue;
    if (auto verified = take_peer_list(pin, origin, list->second, cache).first) {
      out.verified_accounts.insert(pin.account_id);
      out.pinned_lists.insert_or_assign(pin.account_id, std::move(*verified));
    }
  }

  // All records are built before any store is written, because record_of may read the old accounts
  // of a store that set_store would replace or evict.
  std::vector<StoreRecord> records;
  if (!out.pinned_lists.empty())
    for (const auto& [team, owner] : own.joins)
      if (auto list = out.pinned_lists.find(owner); list != out.pinned_lists.end())
        records.push_back(record_of(state, own, list->second, voids, team, owner));
  for (const auto& r : records) {
    std::vector<std::string> members, ended;
    for (const auto& [account, key] : r.members)
      if (key || account == state.account_id) members.push_back(account);
    // A former account without a key stays only while a pin under this owner exists; otherwise
    // there would be no root to check its list against.
    for (const auto& [account, key] : r.ended)
      if (key || pin_of(state.peers, account, r.owner)) ended.push_back(account);
    set_store(state, r.team, r.owner, std::move(members), std::move(ended));
  }
  // Pins that are no longer needed go before new ones are made, which frees room under the
  // indirect limit.
  drop_unused_pins(state, own);
  for (const auto& r : records) {
    std::vector<std::string> skipped;
    for (const auto* accounts : {&r.members, &r.ended})
      for (const auto& [account, key] : *accounts)
        if (key && account != state.account_id && !pin_at(state.peers, account, r.owner, *key))
          skipped.push_back(account);
    if (skipped.empty()) continue;
    if (StoreShare* store = store_of(state.stores, r.team)) {
      // Lost members are noted before the erase below, which would hide them. Skipped former
      // accounts are removed without being reported.
      for (const auto& account : skipped)
        if (has(store->members, account)) out.dropped.emplace_back(r.team, account);
      std::erase_if(store->members, [&](const std::string& a) { return has(skipped, a); });
      std::erase_if(store->ended, [&](const std::string& a) { return has(skipped, a); });
    }
  }

  // This runs after pinning, so accounts pinned a moment ago are included. Their lists give device
  // names but never enter pinned_lists.
  for (auto& pin : state.peers) {
    if (!pin.via) continue;
    auto list = lists.find(pin.account_id);
    if (list == lists.end()) continue;
    if (auto verified = take_peer_list(pin, origin, list->second, cache).first) {
      out.verified_accounts.insert(pin.account_id);
      note_names(out.device_names, pin.account_id, *verified);
    }
  }
  // Written after the indirect lists, so a direct peer's name wins when both name the same device
  // key.
  for (const auto& [account, list] : out.pinned_lists) note_names(out.device_names, account, list);

  for (auto& pin : state.peers) {
    auto reset = resets.find(pin.account_id);
    if (reset == resets.end() || reset->second.empty() || !reset->second.front().key) continue;
    auto key = trust::point(*reset->second.front().key);
    // A reset to the root already pinned has nothing to add unless the pin is suspended.
    if (!key || (pin.root_key() == *key && !pin.suspended)) continue;
    // A reset list is believed only as far as a trusted list vouches for its root.
    const std::vector<std::pair<std::string, trust::Key>>* history = &own.ever_peers;
    // A direct pin is vouched for by the own list's history, an indirect one by its owner's list.
    // Without that owner's verified list in this pass, the reset is ignored.
    if (pin.via) {
      auto vouching = out.pinned_lists.find(*pin.via);
      if (vouching == out.pinned_lists.end()) continue;
      history = &vouching->second.share_state.ever_peers;
    }
    // Account and key must match together; a known account with an unknown root is not enough.
    const bool vouched = std::any_of(history->begin(), history->end(),
                                     [&](const auto& p) { return p.first == pin.account_id && p.second == *key; });
    if (!vouched) continue;
    auto verified = cache.verify(origin, pin.account_id, *key, reset->second);
    if (!verified) continue;
    // Removed keys go in before current ones, so the trim below cuts them first. Keys the pin
    // already knows are skipped. The pin's root stays as it is here.
    for (const auto* keys : {&verified->removed_keys, &verified->keys})
      for (const auto& k : *keys) {
        const std::string text = dev::encode_b64(k);
        if (!has(pin.known, text)) push_new(pin.left, text);
      }
    // With 40 keys collected, the first 8 are erased and the newest 32 stay.
    if (pin.left.size() > kMaxResetLeft)
      pin.left.erase(pin.left.begin(), pin.left.end() - static_cast<std::ptrdiff_t>(kMaxResetLeft));
    note_names(out.device_names, pin.account_id, *verified);
  }
  drop_unused_pins(state, own);
  return out;
}

}  // namespace tovrel::connect::share
