/*
 * Derives which device keys may sign for a store, and turns a sharing decision into the ordered
 * list entries that carry it out. For signers, a store is looked up, the own keys are taken first,
 * the keys of its owner, members and ended accounts are merged in from their pins, and the two
 * resulting lists are made disjoint at the end. For entries, repin_in finds what a new root undoes
 * and pin_and_share_entries places that undoing before the new pin. No state is kept between
 * calls, and the pin pointers handed out point into the caller's vector, so they last only while
 * its elements stay in place.
 */
#include "connect/share/signers.hpp"

#include <algorithm>
#include <variant>

#include "common/variant_groups.hpp"
#include "connect/words.hpp"

namespace tovrel::connect::share {
namespace {

namespace auth = broker::approvals::owner_auth;

bool has(const std::vector<SignerKey>& keys, const SignerKey& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

// The vault on this computer wins over the service's name, and a fixed phrase covers an unknown
// id. A name that is present but empty is returned as it is.
std::string ShareNames::vault(std::string_view team_id) const {
  const std::string id(team_id);
  if (auto it = vault_names.find(id); it != vault_names.end()) return it->second;
  if (auto it = store_names.find(id); it != store_names.end()) return it->second;
  return "this vault";
}

// A text that yields no key is skipped, so the result can be shorter than the input and positions
// need not match.
std::vector<SignerKey> keys_of(const std::vector<std::string>& texts) {
  std::vector<SignerKey> out;
  for (const auto& text : texts)
    if (auto key = trust::point(text)) out.push_back(std::move(*key));
  return out;
}

// `via` must match exactly: none finds only the direct pin, and an owner's id finds only the pin
// learned through that owner. One account can therefore have several pins with different keys.
const PeerPin* pin_of(const std::vector<PeerPin>& peers, std::string_view account,
                      const std::optional<std::string>& via) {
  for (const auto& pin : peers)
    if (pin.account_id == account && pin.via == via) return &pin;
  return nullptr;
}

// Only a direct pin can be changed through here; pins held through an owner are passed over.
PeerPin* pin_mut(std::vector<PeerPin>& peers, std::string_view account) {
  for (auto& pin : peers)
    if (pin.account_id == account && !pin.via) return &pin;
  return nullptr;
}

// Keeps the order of first appearance. The list is searched again after each push, so a key
// repeated within `keys` is added once too.
void push_new(std::vector<SignerKey>& list, const std::vector<SignerKey>& keys) {
  for (const auto& key : keys)
    if (!has(list, key)) list.push_back(key);
}

// Suspension moves a pin's known keys to the former side, while the keys it left go there in
// either case.
void take_keys(const PeerPin& pin, std::vector<SignerKey>& allowed, std::vector<SignerKey>& former) {
  push_new(pin.suspended ? former : allowed, keys_of(pin.known));
  push_new(former, keys_of(pin.left));
}

// No value means the store is not in `stores`. A known store with no allowed key is a different
// answer: a policy whose `allowed` is empty.
std::optional<StoreSigners> store_signer_policy(std::string_view own_account, const std::vector<std::string>& known,
                                                const std::vector<std::string>& left, const std::vector<PeerPin>& peers,
                                                const std::vector<StoreShare>& stores, std::string_view team_id) {
  auto store = std::find_if(stores.begin(), stores.end(), [&](const StoreShare& s) { return s.team_id == team_id; });
  if (store == stores.end()) return std::nullopt;
  StoreSigners out{store->team_id, keys_of(known), keys_of(left)};
  const bool own_store = store->owner == kSelf;
  // Members of an own store are looked up by their direct pins, members of another account's store
  // by the pins held through its owner.
  const std::optional<std::string> via = own_store ? std::nullopt : std::optional(store->owner);
  // The owner itself is looked up by its direct pin, because `via` would search for an owner
  // pinned through itself.
  if (!own_store)
    if (const PeerPin* owner = pin_of(peers, store->owner, std::nullopt)) take_keys(*owner, out.allowed, out.former);
  for (const auto& member : store->members)
    if (member != own_account)
      if (const PeerPin* pin = pin_of(peers, member, via)) take_keys(*pin, out.allowed, out.former);
  for (const auto& ended : store->ended)
    if (ended != own_account)
      if (const PeerPin* pin = pin_of(peers, ended, via)) {
        // take_keys would put the known keys of an unsuspended pin on the allowed side; an ended
        // account must have both its lists in `former`.
        push_new(out.former, keys_of(pin->known));
        push_new(out.former, keys_of(pin->left));
      }
  // A store this account no longer belongs to accepts no device of it.
  if (!own_store && std::find(store->members.begin(), store->members.end(), own_account) == store->members.end()) {
    // The keys are copied to `former` before the clear, so they stay recognisable as earlier
    // signers.
    push_new(out.former, out.allowed);
    out.allowed.clear();
  }
  // Allowed wins when a key is on both sides. If one member knows key K and another account has
  // left K, K stays in `allowed` and is dropped from `former`.
  std::erase_if(out.former, [&](const SignerKey& key) { return has(out.allowed, key); });
  return out;
}

std::vector<StoreSigners> shared_signers(std::string_view own_account, const std::vector<std::string>& known,
                                         const std::vector<std::string>& left, const std::vector<PeerPin>& peers,
                                         const std::vector<StoreShare>& stores) {
  std::vector<StoreSigners> out;
  for (const auto& store : stores)
    if (auto policy = store_signer_policy(own_account, known, left, peers, stores, store.team_id))
      out.push_back(std::move(*policy));
  return out;
}

// Gives no value for an own or unknown store, for an owner without a direct pin, and for an owner
// whose pin is not suspended.
std::optional<std::string> reset_owner(const std::vector<PeerPin>& peers, const std::vector<StoreShare>& stores,
                                       std::string_view team_id) {
  auto store = std::find_if(stores.begin(), stores.end(),
                            [&](const StoreShare& s) { return s.team_id == team_id && s.owner != kSelf; });
  if (store == stores.end()) return std::nullopt;
  const PeerPin* pin = pin_of(peers, store->owner, std::nullopt);
  if (!pin || !pin->suspended) return std::nullopt;
  return store->owner;
}

// No value covers two cases, a peer that is not pinned and one already pinned under this root, so
// a caller that must tell them apart has to look at the pins itself.
std::optional<Repin> repin_in(const ListShares& own, std::string_view peer, std::span<const std::uint8_t> new_root) {
  auto current = std::find_if(own.peers.begin(), own.peers.end(), [&](const auto& p) { return p.first == peer; });
  if (current == own.peers.end() || std::equal(current->second.begin(), current->second.end(), new_root.begin(),
                                               new_root.end()))
    return std::nullopt;
  Repin out;
  for (const auto& [team, account] : own.shares)
    if (account == peer) out.shared_stores.push_back(team);
  for (const auto& [team, owner] : own.joins)
    if (owner == peer) out.joined_stores.push_back(team);
  out.old_fingerprint = words::key_fingerprint(current->second);
  return out;
}

// Entries are signed in the order returned. Unpeer is refused while a share still names the peer,
// so unshare and leave come first, then unpeer, then peer, and the new share last.
std::vector<ShareEntry> pin_and_share_entries(const ListShares& own, std::string_view peer,
                                              std::optional<std::span<const std::uint8_t>> new_root,
                                              std::optional<std::string_view> team_id) {
  std::vector<ShareEntry> out;
  std::vector<std::string> undone;
  if (new_root) {
    const bool pinned =
        std::any_of(own.peers.begin(), own.peers.end(), [&](const auto& p) { return p.first == peer; });
    if (auto repin = repin_in(own, peer, *new_root)) {
      for (const auto& team : repin->shared_stores) out.push_back(ShareEntry::make("unshare", peer, team));
      for (const auto& team : repin->joined_stores) out.push_back(ShareEntry::make("leave", peer, team));
      out.push_back(ShareEntry::make("unpeer", peer));
      out.push_back(ShareEntry::make("peer", peer));
      // `own` still describes the list before these entries, so the stores being unshared are
      // remembered for the share check below.
      undone = std::move(repin->shared_stores);
    } else if (!pinned) {
      out.push_back(ShareEntry::make("peer", peer));
    }
  }
  if (team_id) {
    const bool shared = std::any_of(own.shares.begin(), own.shares.end(),
                                    [&](const auto& p) { return p.first == *team_id && p.second == peer; });
    const bool was_undone = std::find(undone.begin(), undone.end(), *team_id) != undone.end();
    // A pair that is already shared needs no entry unless it was just undone. With stores A and B
    // shared, a new root and team A, both are unshared but only A is shared again.
    if (!shared || was_undone) out.push_back(ShareEntry::make("share", peer, *team_id));
  }
  return out;
}

// The kinds are chosen at compile time, and one not named here yields an empty list. A new kind
// whose entries should come out of here has to be added to the condition.
std::vector<ShareEntry> share_entries_of(const auth::OwnerAction& action) {
  return variant_groups::visit(
      [](const auto& a) -> std::vector<ShareEntry> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, auth::act::AcceptShares> || std::is_same_v<A, auth::act::VerifyResetAccount> ||
                      std::is_same_v<A, auth::act::JoinShare> || std::is_same_v<A, auth::act::EndShare>)
          return a.entries;
        else
          return {};
      },
      action.value);
}

// The result can hold repeats, for example a pinned peer that is also the owner of a joined store.
std::vector<std::string> accounts_to_read(const std::vector<PeerPin>& peers, const ListShares& own) {
  std::vector<std::string> out;
  for (const auto& pin : peers) out.push_back(pin.account_id);
  for (const auto& [team, owner] : own.joins) out.push_back(owner);
  return out;
}

}  // namespace tovrel::connect::share
