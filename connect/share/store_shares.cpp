// Sharing a store with a paired peer, joining a store a peer offers, and ending a share from
// either side. Each is a signed entry of the own list, appended on the owner's word.
#include <algorithm>

#include "connect/account_client/account.hpp"
#include "connect/words.hpp"

namespace tovrel::connect::account {
namespace {

namespace auth = broker::approvals::owner_auth;

// A missing key and an empty value both come back as an empty string, so callers test only for
// emptiness before falling back to another name.
std::string entry_of(const std::map<std::string, std::string>& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

// Builds the action from the same helper that share_again hands to the gate, so both describe the
// share alike for the same names and pin. A store missing from the own list is a Conflict, in both
// places.
ConnectResult<ConnectAccount::OwnerAction> ConnectAccount::share_again_action(std::string_view team_id,
                                                                              std::string_view peer,
                                                                              const share::ShareNames& names) {
  auto own = own_shares();
  if (!own) return std::unexpected(own.error());
  if (!holds(own->stores, team_id)) return std::unexpected(fail(ConnectErrorKind::Conflict));
  return share_again_action_on(*own, team_id, peer, names);
}

ConnectAccount::OwnerAction ConnectAccount::share_again_action_on(const share::ListShares& own,
                                                                  std::string_view team_id, std::string_view peer,
                                                                  const share::ShareNames& names) const {
  (void)own;  // the entries follow from the same list state when the share is signed
  auto [pin_name, fingerprint] = person(peer);
  // The display name from the screens is preferred and the pin's name fills in when there is none.
  // The pin's name is also passed on separately below, so the action holds both.
  std::string shown = entry_of(names.people, peer);
  return auth::act::ShareVault{state_.account_id,       std::string(peer), shown.empty() ? pin_name : shown,
                               std::string(team_id),    names.vault(team_id), fingerprint,
                               pin_name,                std::string()};
}

// Shares a store of the own list with a peer that is already pinned. The own list is read first,
// the owner's word is checked next, and only then is anything signed; the peer's devices are added
// last, once the share is in place.
ConnectResult<share::ShareConfirmed> ConnectAccount::share_again(std::string_view team_id, std::string_view peer,
                                                                 const share::ShareNames& names,
                                                                 const OwnerProof& proof, const Epoch& session) {
  auto own = own_shares();
  if (!own) return std::unexpected(own.error());
  if (!holds(own->stores, team_id)) return std::unexpected(fail(ConnectErrorKind::Conflict));
  if (auto gate = owner_gate(proof, share_again_action_on(*own, team_id, peer, names), session); !gate)
    return std::unexpected(gate.error());
  // Another account's store can be known from the saved stores or from a join in the own list.
  // Either is enough to turn the call down, since a joined store cannot be shared onward.
  const bool foreign = std::any_of(state_.stores.begin(), state_.stores.end(), [&](const share::StoreShare& s) {
    return s.team_id == team_id && s.owner != share::kSelf;
  });
  const bool joined =
      std::any_of(own->joins.begin(), own->joins.end(), [&](const auto& j) { return j.first == team_id; });
  if (foreign || joined) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  // No new root is passed below, so no peer entry can come out of it and the pin has to exist
  // beforehand.
  if (!is_pinned_peer(peer)) return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  // Holds one share entry at most. It is empty when the pair is already shared, and the call still
  // goes on to the peer's devices.
  const auto entries = share::pin_and_share_entries(*own, peer, std::nullopt, team_id);
  if (auto signed_entries = sign_entries(entries, std::nullopt, std::nullopt); !signed_entries)
    return std::unexpected(signed_entries.error());
  // A failure here comes after the share was signed. A later call that finds the pair in the own
  // list signs no second share and returns to this step.
  return add_peer_devices(team_id, peer);
}

// Serves both ends of a share: with `leave` set, `peer` is the owner whose store is being left,
// otherwise it is the account the store was shared with. The flag also picks the op of the entry
// shown.
ConnectAccount::OwnerAction ConnectAccount::end_share_action(std::string_view team_id, std::string_view peer,
                                                             const share::ShareNames& names, bool leave) const {
  auto [pin_name, fingerprint] = person(peer);
  std::string shown = entry_of(names.people, peer);
  return auth::act::EndShare{leave,
                             {state_.account_id, std::string(peer), shown.empty() ? pin_name : shown, fingerprint,
                              std::string(), names.vault(team_id), std::string(team_id)},
                             {share::ShareEntry::make(leave ? "leave" : "unshare", peer, team_id)}};
}

// The `false` given to the action and the "unshare" that is signed belong together; changing one
// alone would have the owner confirm a different entry from the one appended.
ConnectResult<void> ConnectAccount::stop_sharing(std::string_view team_id, std::string_view peer,
                                                 const share::ShareNames& names, const OwnerProof& proof,
                                                 const Epoch& session) {
  if (auto gate = owner_gate(proof, end_share_action(team_id, peer, names, false), session); !gate)
    return std::unexpected(gate.error());
  return share_entry("unshare", peer, std::nullopt, team_id);
}

// The counterpart for a joined store: the owner takes the peer's place, and `true` goes with
// "leave".
ConnectResult<void> ConnectAccount::leave_shared_store(std::string_view team_id, std::string_view owner,
                                                       const share::ShareNames& names, const OwnerProof& proof,
                                                       const Epoch& session) {
  if (auto gate = owner_gate(proof, end_share_action(team_id, owner, names, true), session); !gate)
    return std::unexpected(gate.error());
  return share_entry("leave", owner, std::nullopt, team_id);
}

// The vault name may be empty here, as a store not yet joined need not have a vault on this
// computer, so the service's name goes along separately. The entry shown has no share hash; that
// is known only after the owner's list has been read.
ConnectAccount::OwnerAction ConnectAccount::join_action(std::string_view team_id, std::string_view owner,
                                                        const share::ShareNames& names) const {
  auto [pin_name, fingerprint] = person(owner);
  std::string shown = entry_of(names.people, owner);
  return auth::act::JoinShare{{state_.account_id, std::string(owner), shown.empty() ? pin_name : shown, fingerprint,
                               std::string(), entry_of(names.vault_names, team_id), std::string(team_id)},
                              {share::ShareEntry::make("join", owner, team_id)},
                              entry_of(names.store_names, team_id)};
}

// Joins a store on the strength of the owner's own list. After the gate come the checks against
// the own list, then a fresh read of the owner, then the signed join bound to the hash of the
// owner's share entry, and last an update of the local state from the lists just read.
ConnectResult<void> ConnectAccount::join_shared_store(std::string_view team_id, std::string_view owner,
                                                      const std::vector<std::string>& held,
                                                      const share::ShareNames& names, const OwnerProof& proof,
                                                      const Epoch& session) {
  if (auto gate = owner_gate(proof, join_action(team_id, owner, names), session); !gate)
    return std::unexpected(gate.error());
  if (!is_pinned_peer(owner)) return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  auto own = own_shares();
  if (!own) return std::unexpected(own.error());
  const auto first_join =
      std::find_if(own->joins.begin(), own->joins.end(), [&](const auto& j) { return j.first == team_id; });
  // True only when the join on record names this same owner. It lifts the next check but one, so a
  // newer share can be joined although the store is already joined or held.
  const bool rejoin = first_join != own->joins.end() && first_join->second == owner;
  const bool shared_out =
      std::any_of(own->shares.begin(), own->shares.end(), [&](const auto& s) { return s.first == team_id; });
  // A store made here or shared out from here cannot be joined, rejoin or not.
  if (is_own_store(team_id) || holds(own->stores, team_id) || shared_out)
    return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  // On a first join the store must have no owner on record and must not be among those the caller
  // already holds.
  if (!rejoin && (own->owner_of(team_id) || holds(held, team_id)))
    return std::unexpected(fail(ConnectErrorKind::InvalidValue));

  auto view = read_peer(owner);
  if (!view) return std::unexpected(view.error());
  // A changeable pin is needed because reading the list may update it. The pointer leads into
  // state_.peers and is not used after the next step.
  share::PeerPin* pin = share::pin_mut(state_.peers, owner);
  if (!pin) return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  // One cache serves both the check of the list here and the learning step at the end, which work
  // on the same device list.
  share::ListCache cache;
  auto [list, changed] = share::take_peer_list(*pin, client_.origin().origin, view->device_list, cache);
  // Saved before the list is judged, so a change to the pin is kept even when no usable list came
  // out.
  if (changed)
    if (auto saved = save_state(); !saved) return std::unexpected(saved.error());
  if (!list) return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  // A mark counts only when it names both this store and this account; marks for other members
  // have no bearing on the join.
  const bool voided = std::any_of(view->void_shares.begin(), view->void_shares.end(), [&](const share::VoidMark& m) {
    return m.team_id == team_id && m.account_id == state_.account_id;
  });
  const auto hash = list->share_state.share_hash(team_id, state_.account_id);
  // The hash is tested first because the last term dereferences it. If H1 was joined and the owner
  // now lists H2, the join goes ahead; if the list still says H1, or H2 was already left, it stops
  // here.
  if (!hash || voided || own->join_share(team_id, owner) == hash || own->left_share(team_id, owner, *hash))
    return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  // An error returned below this point does not take the join back; the entry has been signed by
  // then.
  if (auto joined = sign_entries({share::ShareEntry::make("join", owner, team_id)}, std::nullopt, *hash); !joined)
    return joined;

  // Read again because `own` dates from before the join, and the learning step needs a list that
  // includes it.
  auto after = own_shares();
  if (!after) return std::unexpected(after.error());
  // Learn the joined store and its members from the owner's list just read.
  share::Lists lists{{std::string(owner), view->device_list}};
  share::Lists resets;
  // An empty reset list is left out, so the owner has an entry in `resets` only when there is
  // something to read.
  if (view->reset_list && !view->reset_list->empty()) resets.emplace(std::string(owner), *view->reset_list);
  share::VoidMarks voids;
  // The marks are grouped under the account whose list they came with, here always the owner.
  for (const auto& mark : view->void_shares) voids[std::string(owner)].emplace_back(mark.team_id, mark.account_id);
  // A full copy to compare with afterwards, so the state is written only when learning changed
  // something.
  const AccountState before = state_;
  (void)share::learn_lists_with(sharing(), *after, client_.origin().origin, lists, resets, voids, cache);
  if (state_ != before) return save_state();
  return {};
}

ConnectAccount::OwnerAction ConnectAccount::claim_store_action(std::string_view team_id,
                                                               const share::ShareNames& names) const {
  // The owner confirms with the people the store was shared with in view, as the list says.
  std::vector<std::string> labels;
  // Without a verified list the labels stay empty, which is why claim_store reads the own list
  // before it builds the action.
  if (verified_)
    for (const auto& [team, account] : verified_->share_state.shares)
      if (team == team_id) labels.push_back(share::label(person(account).first, entry_of(names.people, account)));
  return auth::act::RecountShares{state_.account_id, std::string(team_id), names.vault(team_id), std::move(labels),
                                  {share::ShareEntry::make("store", std::nullopt, team_id)}};
}

ConnectResult<void> ConnectAccount::claim_store(std::string_view team_id, const std::vector<std::string>& candidates,
                                                const share::ShareNames& names, const OwnerProof& proof,
                                                const Epoch& session) {
  // The verified list first: the action names the people of that list, and the owner saw
  // the one built from a verified list.
  auto own = own_shares();
  if (!own) return std::unexpected(own.error());
  if (auto gate = owner_gate(proof, claim_store_action(team_id, names), session); !gate)
    return std::unexpected(gate.error());
  auto stores = vault_stores();
  if (!stores) return std::unexpected(stores.error());
  // Narrows the candidates to the one store asked about, so that another claimable store among
  // them cannot make the check below succeed.
  std::vector<std::string> asked;
  for (const auto& candidate : candidates)
    if (candidate == team_id) asked.push_back(candidate);
  // Decided after the gate, against the vault stores read just above, so a store that can no
  // longer be claimed is turned down before an entry is signed.
  if (claimable_stores(asked, {}, *stores, *own).empty()) return std::unexpected(fail(ConnectErrorKind::InvalidValue));
  return share_entry("store", std::nullopt, std::nullopt, team_id);
}

}  // namespace tovrel::connect::account
