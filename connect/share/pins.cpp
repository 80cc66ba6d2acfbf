/*
 * Checks that a sharing state is well made and carries a pin forward as its account's signed list
 * grows. `valid_state` looks for duplicates and limits across all pins and stores, then hands them
 * one by one to checks built on the small tests for keys, hashes and names. A pin starts from
 * `make` knowing only its root, `learn` takes over a verified list, and `repin` starts again under
 * another root while the old keys go to `left`. `learn` does not compare the list with the pinned
 * head, so its caller has to do that first.
 */
#include "connect/share/pins.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "connect/trust/list.hpp"
#include "connect/words.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "sync/relay_crypto/team_id.hpp"

namespace tovrel::connect::share {
namespace {

bool account_id(std::string_view id) { return words::valid_id(id, "acc_"); }

bool valid_pin(std::string_view own, const PeerPin& pin) {
  if (!account_id(pin.account_id) || pin.account_id == own || !valid_key(pin.root)) return false;
  if (pin.via && (!account_id(*pin.via) || *pin.via == pin.account_id || *pin.via == own)) return false;
  if (!pin.name.empty() && !valid_name(pin.name)) return false;
  // Version and head go together: above version 0 there must be a hash, at 0 there must be none.
  if (pin.list_version > 0 ? !valid_hash(pin.list_head) : !pin.list_head.empty()) return false;
  return valid_keys(pin.known, kMaxPeerKnown) && valid_keys(pin.left, kMaxPeerLeft);
}

bool valid_store(std::string_view own, const StoreShare& store) {
  if (!sync::relay_crypto::valid_team_id(store.team_id)) return false;
  // The own account id is refused here, so an own store has one spelling, "self".
  if (store.owner != "self" && (!account_id(store.owner) || store.owner == own)) return false;
  auto accounts = [](const std::vector<std::string>& ids) {
    return ids.size() <= kMaxStoreAccounts && std::all_of(ids.begin(), ids.end(), [](const auto& id) { return account_id(id); });
  };
  return accounts(store.members) && accounts(store.ended);
}

}  // namespace

bool valid_key(std::string_view text) { return tovrel_relay::device::decode_public_key(text).has_value(); }

bool valid_keys(const std::vector<std::string>& keys, std::size_t limit) {
  return keys.size() <= limit && std::all_of(keys.begin(), keys.end(), [](const auto& k) { return valid_key(k); });
}

bool valid_hash(std::string_view text) {
  auto decoded = tovrel_relay::device::decode_b64(text);
  // 32 bytes are 256 bits, which take 43 base64url characters; the length check refuses a padded
  // text of 44.
  return text.size() == 43 && decoded && decoded->size() == 32;
}

bool valid_name(std::string_view name) {
  auto canonical = tovrel_relay::device::canonical_name(name);
  return canonical && *canonical == name;
}

bool valid_state(std::string_view own_account_id, const std::vector<PeerPin>& pins,
                 const std::vector<StoreShare>& stores) {
  // An account may be pinned directly and also through several store owners, so the pair has to be
  // unique, not the account.
  std::set<std::pair<std::string, std::optional<std::string>>> seen;
  for (const auto& pin : pins)
    if (!seen.emplace(pin.account_id, pin.via).second) return false;
  const auto direct =
      static_cast<std::size_t>(std::count_if(pins.begin(), pins.end(), [](const auto& p) { return !p.via; }));
  if (direct > kMaxDirectPins || pins.size() - direct > kMaxIndirectPins) return false;
  if (!std::all_of(pins.begin(), pins.end(), [&](const auto& p) { return valid_pin(own_account_id, p); })) return false;
  if (stores.size() > kMaxStoreShares) return false;
  std::set<std::string> teams;
  for (const auto& store : stores)
    if (!teams.insert(store.team_id).second || !valid_store(own_account_id, store)) return false;
  return true;
}

namespace {

void keep_newest(std::vector<std::string>& keys, std::size_t most) {
  // The newest keys stand at the end: of 35 keys with a limit of 32 the first 3 are erased.
  if (keys.size() > most) keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(most));
}

void push_new_key(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

}  // namespace

PeerPin PeerPin::make(std::string account_id, std::string root, std::optional<std::string> via) {
  PeerPin pin;
  pin.account_id = std::move(account_id);
  pin.root = std::move(root);
  pin.via = std::move(via);
  return pin;
}

bool PeerPin::learn(const trust::Verified& list) {
  const PeerPin before = *this;
  std::vector<std::string> current;
  for (const auto& key : list.keys) current.push_back(tovrel_relay::device::encode_b64(key));
  for (const auto& key : known)
    if (std::find(current.begin(), current.end(), key) == current.end()) push_new_key(left, key);
  for (const auto& key : list.removed_keys) push_new_key(left, tovrel_relay::device::encode_b64(key));
  // A key that came back is no longer a former one. This runs before the trimming, so such keys do
  // not push real former keys out.
  std::erase_if(left, [&](const std::string& key) { return std::find(current.begin(), current.end(), key) != current.end(); });
  keep_newest(left, kMaxPeerLeft);
  if (current.size() > kMaxPeerKnown) current.resize(kMaxPeerKnown);
  known = std::move(current);
  list_version = list.entry_count;
  list_head = list.hashes.empty() ? std::string() : list.hashes.back();
  name = list.account_name;
  return *this != before;
}

void PeerPin::repin(std::span<const std::uint8_t> root_key) {
  std::vector<std::string> former = left;
  for (const auto& key : known) push_new_key(former, key);
  keep_newest(former, kMaxPeerLeft);
  // `fresh` is complete before it replaces the pin, because it is built from the pin's own account
  // and `via`. Version, head, name and suspension start over.
  PeerPin fresh = make(account_id, tovrel_relay::device::encode_b64(root_key), via);
  fresh.left = std::move(former);
  *this = std::move(fresh);
}

tovrel_relay::device::Bytes PeerPin::root_key() const { return trust::point(root).value_or(tovrel_relay::device::Bytes{}); }

}  // namespace tovrel::connect::share
