// The share refresh: reading the lists of every account the state needs, learning pins and
// stores from them, ending shares whose member went, and the status the sharing screens show.
#include <algorithm>
#include <limits>

#include "connect/account_client/account.hpp"
#include "relay/device/keys.hpp"
#include "sync/relay_crypto/team_id.hpp"

namespace tovrel::connect::share {

// A pinned account gets the label made from its verified name. One without a pin falls back to the
// name the service reported, marked as not verified, and then to a general phrase.
std::string ShareStatus::name_of(std::string_view account) const {
  if (auto it = people.find(std::string(account)); it != people.end()) return label(it->second.name, it->second.listed);
  if (auto it = names.find(std::string(account)); it != names.end() && !it->second.empty())
    return it->second + " (not verified yet)";
  return "a person of your family or team";
}

// The status is only as fresh as its oldest part, so the earliest time counts: a start at 100 and
// lists asked for at 104 and 108 give 100. One relied-on account that was not asked means no
// answer at all.
std::optional<std::uint64_t> ShareStatus::asked_for(std::string_view team_id) const {
  const auto store = std::find_if(stores.begin(), stores.end(), [&](const StoreStatus& s) { return s.team_id == team_id; });
  if (store == stores.end() || !started) return std::nullopt;
  std::uint64_t earliest = *started;
  for (const auto& account : store->relied_on) {
    const auto it = asked.find(account);
    if (it == asked.end()) return std::nullopt;
    earliest = std::min(earliest, it->second);
  }
  return earliest;
}

}  // namespace tovrel::connect::share

namespace tovrel::connect::account {
namespace {

namespace dev = tovrel_relay::device;
using share::ListShares;
using share::ShareStatus;

void push_once(std::vector<std::string>& list, std::string_view value) {
  if (!holds(list, value)) list.emplace_back(value);
}

// Tells the errors that end the whole refresh from those a step can get past. Reading lists,
// claiming stores and ending shares all ask it.
bool stops_refresh(const ConnectError& error) {
  return error.kind() == ConnectErrorKind::DeviceRemoved || error.kind() == ConnectErrorKind::SignedOut;
}

// Counts entries and not lists, as the limit of the cache does. `except` is the account whose list
// is being replaced, so its old entries do not count against the new ones.
std::size_t cached_entries(const share::ShareMemory& memory, std::string_view except) {
  std::size_t total = 0;
  for (const auto& [account, list] : memory.lists)
    if (account != except) total += list.entries.size();
  return total;
}

// `by` is the account the marks were reported for; a mark pairs a store with the account whose
// share of it is void.
bool voided(const share::VoidMarks& voids, std::string_view by, std::string_view team, std::string_view account) {
  const auto it = voids.find(by);
  if (it == voids.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const auto& mark) { return mark.first == team && mark.second == account; });
}

const share::PeerPin* direct_pin(const std::vector<share::PeerPin>& peers, std::string_view account) {
  return share::pin_of(peers, account, std::nullopt);
}

// The inputs of the status's last step, as the refresh gathered them.
struct StatusInputs {
  // These are references, so what they point to has to outlive the struct. It is built after the
  // last reading of the own list, so the status describes the list as it stands after claims and
  // ended shares.
  const AccountState& state;
  const ListShares& own;
  const share::Learned& learned;
  const share::VoidMarks& voids;
  const std::vector<std::string>& held;
  const std::optional<trust::Verified>& verified;
};

// Has to run before `fill_offers` and `fill_stores`, whose labels look in `people`, and after
// `status.names` is set. An account can have several pins; the first one in the state gives its
// name and fingerprint.
void fill_people(ShareStatus& status, const AccountState& state) {
  for (const auto& pin : state.peers) {
    if (!status.people.contains(pin.account_id)) {
      const auto root = pin.root_key();
      const auto listed = status.names.find(pin.account_id);
      status.people.emplace(pin.account_id,
                            share::Person{pin.account_id, pin.name, root.empty() ? std::string() : words::key_fingerprint(root),
                                          listed == status.names.end() ? std::string() : listed->second});
    }
    // A suspended pin that came through a store owner is not listed here; `fill_stores` looks at
    // it for that owner's store.
    if (!pin.via && pin.suspended) status.suspended.push_back(pin.account_id);
  }
}

// Reads the operations of the own list as a history, oldest first. A leave counts if no join of
// the store stands and no later operation touches the same store and account.
void fill_left(ShareStatus& status, const StatusInputs& in) {
  const auto own_key = trust::point(in.state.public_key);
  const std::string own_text = own_key ? dev::encode_b64(*own_key) : std::string();
  for (std::size_t i = 0; i < in.own.ops.size(); ++i) {
    const auto& op = in.own.ops[i];
    if (op.op != "leave") continue;
    if (std::any_of(in.own.joins.begin(), in.own.joins.end(), [&](const auto& j) { return j.first == op.team_id; }))
      continue;
    // The search starts one past the leave itself, or it would find itself: for a leave at index 4
    // it begins at index 5.
    const bool later = std::any_of(in.own.ops.begin() + static_cast<std::ptrdiff_t>(i) + 1, in.own.ops.end(),
                                   [&](const share::StoreOp& o) {
                                     return o.team_id == op.team_id && o.account_id == op.account_id;
                                   });
    if (later) continue;
    if (std::any_of(status.left_stores.begin(), status.left_stores.end(),
                    [&](const share::LeftStore& l) { return l.team_id == op.team_id; }))
      continue;
    // This text stays when the signing key cannot be found among the current or removed keys of
    // the own verified list.
    std::string device = "another device";
    if (const auto key = trust::point(op.by); key && in.verified) {
      const auto& list = *in.verified;
      if (auto it = std::find(list.keys.begin(), list.keys.end(), *key); it != list.keys.end()) {
        // Names stand at the same index as their keys, so the key's position finds the name; the
        // bounds check covers a list with fewer names than keys.
        const auto at = static_cast<std::size_t>(it - list.keys.begin());
        if (at < list.names.size()) device = list.names[at];
      } else if (auto gone = std::find(list.removed_keys.begin(), list.removed_keys.end(), *key);
                 gone != list.removed_keys.end()) {
        const auto at = static_cast<std::size_t>(gone - list.removed_keys.begin());
        if (at < list.removed_names.size()) device = list.removed_names[at];
      }
    }
    // The check for an empty own key keeps a missing key from matching an empty `by`.
    status.left_stores.push_back({op.team_id, op.account_id, device, !own_text.empty() && op.by == own_text});
  }
}

void fill_offers(ShareStatus& status, const StatusInputs& in, const ConnectAccount& account) {
  const std::string& me = in.state.account_id;
  for (const auto& [owner, list] : in.learned.pinned_lists) {
    for (const auto& [team, member] : list.share_state.shares) {
      if (member != me) continue;
      // The hash stands for this one share. A store shared again after a leave has a new hash, so
      // the old join or leave does not hide the new offer.
      const auto hash = list.share_state.share_hash(team, me);
      if (!hash) continue;
      const auto claimants = std::count_if(in.learned.pinned_lists.begin(), in.learned.pinned_lists.end(),
                                           [&](const auto& other) { return holds(other.second.share_state.stores, team); });
      const bool mine = holds(in.own.stores, team);
      // A store may be claimed by one account. If the own list holds it, one pinned account that
      // claims it too is a conflict; if not, it takes two. A store in conflict is reported and not
      // offered.
      if ((mine && claimants >= 1) || (!mine && claimants >= 2)) {
        push_once(status.conflicts, team);
        continue;
      }
      const auto first_join =
          std::find_if(in.own.joins.begin(), in.own.joins.end(), [&](const auto& j) { return j.first == team; });
      const bool joined_here = first_join != in.own.joins.end();
      const bool from_owner = joined_here && first_join->second == owner;
      // No offer is made for a share that is void or that was itself joined or left, for a store
      // the own account holds or shares, or for one joined from another account. A store this
      // computer holds is offered only by the account it was joined from.
      const bool skip = voided(in.voids, owner, team, me) || in.own.join_share(team, owner) == hash ||
                        in.own.left_share(team, owner, *hash) || mine ||
                        std::any_of(in.own.shares.begin(), in.own.shares.end(),
                                    [&](const auto& s) { return s.first == team; }) ||
                        (joined_here && !from_owner) || (holds(in.held, team) && !from_owner) ||
                        account.is_own_store(team);
      if (!skip) status.offers.push_back({team, owner, status.name_of(owner), std::nullopt});
    }
  }
}

void fill_stores(ShareStatus& status, const StatusInputs& in) {
  const std::string& me = in.state.account_id;
  const auto own_root = trust::point(in.state.root).value_or(trust::Key{});
  for (const auto& store : in.state.stores) {
    share::StoreStatus out;
    out.team_id = store.team_id;
    const bool own = store.owner == share::kSelf;
    // Members of another account's store are pinned through its owner, so their pins are looked up
    // with the owner as `via`; for an own store the direct pin counts.
    const std::optional<std::string> via = own ? std::nullopt : std::optional<std::string>(store.owner);
    const auto suspended = [&](std::string_view account, const std::optional<std::string>& through) {
      const auto* pin = share::pin_of(in.state.peers, account, through);
      return pin && pin->suspended;
    };
    for (const auto& member : store.members) {
      if (member == me) continue;
      // The two flags that start as false stay so for another account's store; for an own one they
      // are worked out from the member's list.
      share::MemberStatus m{member, status.name_of(member), false, suspended(member, via), false};
      if (own) {
        const auto list = in.learned.pinned_lists.find(member);
        if (list != in.learned.pinned_lists.end()) {
          m.joined = share::join_counts(list->second.share_state, in.own, in.voids, store.team_id, me, member);
          const auto& peers = list->second.share_state.peers;
          const auto us = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.first == me; });
          // The member's list has to name this account with its present root; a pin on another
          // root does not count.
          m.pins_us = us != peers.end() && us->second == own_root;
        }
      }
      out.members.push_back(std::move(m));
    }
    if (own) {
      for (const auto& account : in.own.ended_of(store.team_id)) {
        bool left = false;
        std::optional<std::string> ref;
        // There is no early exit, so the last matching operation wins and `ref` belongs to the
        // share that ended most recently.
        for (const auto& op : in.own.ops)
          if (op.op == "unshare" && op.team_id == store.team_id && op.account_id == account) ref = op.ref_hash;
        const auto list = in.learned.pinned_lists.find(account);
        // Asking with the hash keeps a leave of some earlier share of this store from being taken
        // for this one.
        if (ref && list != in.learned.pinned_lists.end())
          left = list->second.share_state.left_share(store.team_id, me, *ref);
        out.ended.push_back({account, status.name_of(account), left});
      }
    } else {
      out.owner = store.owner;
      out.owner_label = status.name_of(store.owner);
      out.voided = voided(in.voids, store.owner, store.team_id, me);
      const auto* owner_pin = direct_pin(in.state.peers, store.owner);
      out.owner_suspended = owner_pin && owner_pin->suspended;
      out.not_member = !holds(store.members, me);
    }
    // Puts an account in one of two groups at most once, even if it is both owner and member.
    // Suspended or refused accounts go to `unverified`, and `asked_for` then does not wait for
    // them.
    std::vector<std::string> placed;
    const auto place = [&](const std::string& account, const std::optional<std::string>& through) {
      if (account == me || holds(placed, account)) return;
      placed.push_back(account);
      if (suspended(account, through) || holds(status.refused, account))
        out.unverified.push_back(account);
      else
        out.relied_on.push_back(account);
    };
    if (!own) place(store.owner, std::nullopt);
    for (const auto& member : store.members) place(member, via);
    // Unlike `relied_on`, this list also takes in accounts whose share has ended; the own account
    // stays out.
    if (!own) out.accounts.push_back(store.owner);
    for (const auto& member : store.members)
      if (member != me) out.accounts.push_back(member);
    for (const auto& account : store.ended)
      if (account != me) out.accounts.push_back(account);
    status.stores.push_back(std::move(out));
  }
}

// A list the service leaves out of an answer item reads as empty.
template <class T>
const std::vector<T>& or_empty(const std::optional<std::vector<T>>& list) {
  // Static, so the returned reference stays valid after the call.
  static const std::vector<T> kEmpty;
  return list ? *list : kEmpty;
}

}  // namespace

// The marks of the latest answer replace the earlier ones as a whole. An empty answer erases the
// entry, so a mark that was lifted does not linger.
void ConnectAccount::note_void(std::string_view account, const std::vector<share::VoidMark>& marks) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& mark : marks) pairs.emplace_back(mark.team_id, mark.account_id);
  if (pairs.empty())
    memory_.voids.erase(std::string(account));
  else
    memory_.voids[std::string(account)] = std::move(pairs);
}

// Works in cycles, because a list that has just come in can name further accounts to read. A
// failed request ends the reading but not the refresh, unless the device was removed or signed
// out; cached lists then fill the gaps.
ConnectResult<ConnectAccount::ReadLists> ConnectAccount::read_lists(const ListShares& own, share::ListCache& cache,
                                                                    ShareStatus& status) {
  const std::string origin = client_.origin().origin;
  const std::uint64_t start = now();
  status.asked.clear();
  ReadLists out;
  std::set<std::string> read;
  // While a rate limit runs nothing is asked: with the wait ending at 160 and the clock at 130 the
  // status reports 30 seconds, and the lists come from the cache.
  if (memory_.wait_until > start) {
    status.wait = memory_.wait_until - start;
  } else {
    ++memory_.read_count;
    // The starting point moves by one batch with each read, so accounts late in the order get
    // their turn when reads are cut short. With, say, 10 accounts, a batch of 4 and a count of 3,
    // the offset is 12 and the order starts at index 2.
    const std::uint64_t offset = memory_.read_count * share::kListBatch;
    bool stop = false;
    for (int cycle = 0; cycle < share::kListCycles && !stop; ++cycle) {
      // Learning here is a trial on a copy that finds out whom to read next. The real state is
      // changed in `refresh_shares_with`, once the reading is over.
      AccountState copy = state_;
      share::VoidMarks voids(memory_.voids.begin(), memory_.voids.end());
      (void)share::learn_lists_with({copy.account_id, copy.peers, copy.stores}, own, origin, out.lists, {}, voids, cache);
      auto wanted = share::accounts_to_read(copy.peers, own);
      // Sorting brings equal accounts together for `unique` and gives the rotation a steady order
      // to work on.
      std::sort(wanted.begin(), wanted.end());
      wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
      std::erase_if(wanted, [&](const std::string& a) { return read.contains(a); });
      if (wanted.empty()) break;
      std::rotate(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(offset % wanted.size()), wanted.end());
      for (std::size_t from = 0; from < wanted.size() && !stop; from += share::kListBatch) {
        const std::vector<std::string> batch(wanted.begin() + static_cast<std::ptrdiff_t>(from),
                                             wanted.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min(wanted.size(), from + share::kListBatch)));
        share::PeerListsRequest body;
        for (const auto& account : batch) {
          const auto cached = memory_.lists.find(account);
          // Version and head tell the service what is cached, so it can answer "same" without the
          // list. Version 0 with an empty head stands for nothing cached.
          body.accounts.push_back(cached == memory_.lists.end()
                                      ? share::PeerListHead{account, 0, std::string()}
                                      : share::PeerListHead{account, cached->second.version, cached->second.head});
        }
        // Taken before the request goes out, so the noted time is not later than the state the
        // answer shows.
        const std::uint64_t asked_at = now();
        auto answer = with_token<tovrel_relay::api::PeerLists>(
            [&](const SecretText& token) { return client_.peer_lists<tovrel_relay::api::PeerLists>(token, body); });
        if (!answer) {
          if (answer.error().kind() == ConnectErrorKind::RateLimited) {
            const std::uint64_t seconds = answer.error().seconds();
            // Stops at the largest value instead of wrapping round, which would turn a very long
            // wait into none.
            memory_.wait_until = start > std::numeric_limits<std::uint64_t>::max() - seconds
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : start + seconds;
            status.wait = seconds;
          } else if (stops_refresh(answer.error())) {
            return std::unexpected(answer.error());
          }
          stop = true;
          break;
        }
        std::set<std::string> later;
        for (const auto& item : answer->accounts) {
          // An item about an account that was not in this batch is ignored.
          if (!holds(batch, item.account_id)) continue;
          if (item.state == "newer") {
            const auto& device_list = or_empty(item.device_list);
            // Version 0 and an empty head stay in place if the list does not verify, so the next
            // request asks as if nothing were cached. The check uses the root key in the list's
            // own first entry and so says nothing about the pinned root.
            share::CachedList cached{0, std::string(), device_list};
            if (!device_list.empty() && device_list.front().key)
              if (const auto root = trust::point(*device_list.front().key))
                if (auto verified = trust::verify_list(origin, item.account_id, *root, device_list))
                  cached = {verified->entry_count, verified->hashes.empty() ? std::string() : verified->hashes.back(),
                            device_list};
            memory_.peer_names[item.account_id] = share::cleaned_name(item.name.value_or(std::string()));
            // The old copy goes first. If the new one does not fit into the cache the account is
            // left without a copy, but this refresh still uses the list through `out.lists`.
            memory_.lists.erase(item.account_id);
            if (cached_entries(memory_, item.account_id) + cached.entries.size() <= share::kMaxCachedEntries)
              memory_.lists.emplace(item.account_id, std::move(cached));
            if (!or_empty(item.reset_list).empty()) memory_.resets[item.account_id] = *item.reset_list;
            note_void(item.account_id, or_empty(item.void_shares));
            status.asked[item.account_id] = asked_at;
            out.lists[item.account_id] = device_list;
          } else if (item.state == "same") {
            note_void(item.account_id, or_empty(item.void_shares));
            // "Same" is of use only with the cached list at hand; without it the account gets
            // neither a list nor a time.
            if (auto cached = memory_.lists.find(item.account_id); cached != memory_.lists.end()) {
              status.asked[item.account_id] = asked_at;
              out.lists[item.account_id] = cached->second.entries;
            }
          } else if (item.state == "later") {
            later.insert(item.account_id);
          } else if (item.state == "refused") {
            push_once(status.refused, item.account_id);
          }
        }
        // Accounts put off with "later" stay out of `read`, so the next cycle can ask for them
        // again. The others in the batch, even those without an answer, are not asked twice in one
        // refresh.
        for (const auto& account : batch)
          if (!later.contains(account)) read.insert(account);
      }
    }
  }
  // Cached lists stand in for accounts that gave none this time. They get no time in `asked`, so
  // `asked_for` does not take them as freshly read.
  for (const auto& [account, cached] : memory_.lists)
    if (!out.lists.contains(account)) out.lists[account] = cached.entries;
  status.names = memory_.peer_names;
  for (const auto& [account, list] : memory_.resets) out.resets[account] = list;
  for (const auto& [account, marks] : memory_.voids) out.voids[account] = marks;
  return out;
}

// For another account's store it is not enough that a record exists: the own account must still be
// among its members.
bool ConnectAccount::shares_store(std::string_view team_id) const {
  return std::any_of(state_.stores.begin(), state_.stores.end(), [&](const share::StoreShare& s) {
    return s.team_id == team_id && (s.owner == share::kSelf || holds(s.members, state_.account_id));
  });
}

// Keeps a candidate only if nothing speaks for another owner: no join or leave of it in the own
// list, no record under another account, and the service lists it under this account. Stores
// already in the own list or in `skip` drop out. The flag tells whether it was ever shared.
std::vector<std::pair<std::string, bool>> ConnectAccount::claimable_stores(
    const std::vector<std::string>& candidates, const std::set<std::string>& skip,
    const std::vector<client::VaultStoreView>& stores, const ListShares& own) const {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& team : candidates) {
    const bool kept =
        sync::relay_crypto::valid_team_id(team) && !holds(own.stores, team) &&
        std::none_of(own.ops.begin(), own.ops.end(),
                     [&](const share::StoreOp& o) { return o.team_id == team && (o.op == "join" || o.op == "leave"); }) &&
        std::none_of(state_.stores.begin(), state_.stores.end(),
                     [&](const share::StoreShare& s) { return s.team_id == team && s.owner != share::kSelf; }) &&
        !skip.contains(team) && std::any_of(stores.begin(), stores.end(), [&](const client::VaultStoreView& v) {
          return v.team_id == team && v.account_id == state_.account_id;
        });
    if (!kept) continue;
    const bool shared_before = std::any_of(own.ops.begin(), own.ops.end(),
                                           [&](const share::StoreOp& o) { return o.team_id == team && o.op == "share"; });
    out.emplace_back(team, shared_before);
  }
  return out;
}

// The order matters: claims change the own list, the lists of others are learned against it,
// shares are ended on what was learned, devices are added for the shares that remain, and the
// status is filled in last.
ConnectResult<ShareStatus> ConnectAccount::refresh_shares_with(const std::vector<std::string>& held,
                                                               const std::vector<std::string>& candidates) {
  ShareStatus status;
  std::uint64_t started = now();
  auto own = own_shares();
  if (!own) return std::unexpected(own.error());
  auto stores = vault_stores();
  if (stores) status.vault_stores = *stores;

  if (stores) {
    bool appended = false;
    for (const auto& [team, shared_before] : claimable_stores(candidates, memory_.failed_claims, *stores, *own)) {
      // A store with earlier shares is only reported here; claiming it goes through `claim_store`,
      // which asks for the owner's proof.
      if (shared_before) {
        status.claims.push_back(team);
        continue;
      }
      auto claimed = share_entry("store", std::nullopt, std::nullopt, team);
      if (claimed) {
        appended = true;
        continue;
      }
      if (stops_refresh(claimed.error())) return std::unexpected(claimed.error());
      const auto kind = claimed.error().kind();
      // Failures of the connection, the sign-in or the rate limit can pass, so the claim is tried
      // again at a later refresh. After another failure the store is remembered and left out of
      // later claims.
      if (kind != ConnectErrorKind::Unreachable && kind != ConnectErrorKind::ConnectionBroke &&
          kind != ConnectErrorKind::SignInRefused && kind != ConnectErrorKind::RateLimited)
        memory_.failed_claims.insert(team);
    }
    if (appended) {
      // The claims added entries, so the own list is read again, and the start time moves along
      // with that reading.
      own = own_shares();
      if (!own) return std::unexpected(own.error());
      started = now();
    }
  }

  share::ListCache cache;
  auto read = read_lists(*own, cache, status);
  if (!read) return std::unexpected(read.error());
  const AccountState before = state_;
  const share::Learned learned = share::learn_lists_with(sharing(), *own, client_.origin().origin, read->lists,
                                                         read->resets, read->voids, cache);
  // Compared with the copy from before the learning, so a refresh that taught nothing writes
  // nothing.
  if (state_ != before)
    if (auto saved = save_state(); !saved) return std::unexpected(saved.error());
  status.dropped = learned.dropped;
  status.device_names = learned.device_names;
  // A list that was read but did not verify must not count as fresh, so its time is dropped.
  std::erase_if(status.asked, [&](const auto& entry) { return !learned.verified_accounts.contains(entry.first); });
  status.started = started;

  auto group_read = group();
  // Having no group gives an empty member list, while a failed read leaves the members unset.
  if (group_read) status.group_members = *group_read ? (*group_read)->members : std::vector<client::GroupMember>{};
  const client::GroupMember* self_member = nullptr;
  if (status.group_members)
    for (const auto& m : *status.group_members)
      if (m.account_id == state_.account_id) self_member = &m;
  // A missing member is a reason to end a share only while this account is itself active in the
  // group. After a failed read, or without a group, nobody's share ends on this ground.
  const bool group_active = self_member && self_member->state == "active";

  bool ended_any = false;
  const auto pairs = own->shares;
  for (const auto& [team, member] : pairs) {
    bool end = false;
    bool left = false;
    if (group_active) {
      const auto it = std::find_if(status.group_members->begin(), status.group_members->end(),
                                   [&](const client::GroupMember& m) { return m.account_id == member; });
      end = it == status.group_members->end() || it->state == "removed";
    }
    if (!end && stores) {
      const auto view = std::find_if(stores->begin(), stores->end(),
                                     [&](const client::VaultStoreView& v) { return v.team_id == team; });
      end = view != stores->end() && holds(view->void_accounts, member);
    }
    if (!end) {
      const auto list = learned.pinned_lists.find(member);
      const auto hash = own->share_hash(team, member);
      // The member has left this very share and has not joined it again. Both are compared by the
      // hash of the share, so a leave of an earlier one does not end its successor.
      if (list != learned.pinned_lists.end() && hash &&
          list->second.share_state.left_share(team, state_.account_id, *hash) &&
          list->second.share_state.join_share(team, state_.account_id) != hash)
        end = left = true;
    }
    if (!end) continue;
    // Set before the attempt, so the own list is read again even if the entry fails. A failed one
    // gives no notice, and the share still stands for the next refresh to end.
    ended_any = true;
    auto unshared = share_entry("unshare", member, std::nullopt, team);
    if (!unshared) {
      if (stops_refresh(unshared.error())) return std::unexpected(unshared.error());
      continue;
    }
    const auto* pin = direct_pin(state_.peers, member);
    const auto listed = status.names.find(member);
    const std::string who =
        share::label(pin ? pin->name : std::string(), listed == status.names.end() ? std::string() : listed->second);
    status.notices.push_back(left ? who + " left this vault."
                                  : "Sharing with " + who + " ended: no longer in your family or team.");
  }
  if (ended_any) {
    own = own_shares();
    if (!own) return std::unexpected(own.error());
  }

  if (stores) {
    for (const auto& [team, member] : own->shares) {
      const auto list = learned.pinned_lists.find(member);
      if (list == learned.pinned_lists.end() ||
          !share::join_counts(list->second.share_state, *own, read->voids, team, state_.account_id, member))
        continue;
      const auto view = std::find_if(stores->begin(), stores->end(),
                                     [&](const client::VaultStoreView& v) { return v.team_id == team; });
      if (view == stores->end()) continue;
      const auto theirs = std::count_if(view->devices.begin(), view->devices.end(),
                                        [&](const client::StoreDevice& d) { return d.account_id == member; });
      // Compares devices registered at the store with keys in the member's verified list: one
      // device against two keys means a device is missing and is added, two against two means
      // nothing to do.
      if (static_cast<std::size_t>(theirs) >= list->second.keys.size()) continue;
      // A failure here does not fail the refresh; a later one finds the same shortfall and tries
      // again.
      if (auto added = add_peer_devices(team, member))
        status.added_devices.insert(status.added_devices.end(), added->added.begin(), added->added.end());
    }
  }

  const StatusInputs inputs{state_, *own, learned, read->voids, held, verified_};
  fill_people(status, state_);
  fill_left(status, inputs);
  fill_offers(status, inputs, *this);
  fill_stores(status, inputs);
  return status;
}

}  // namespace tovrel::connect::account
