#include "connect/share/pins.hpp"

#include <algorithm>
#include <set>
#include <utility>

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
  if (pin.list_version > 0 ? !valid_hash(pin.list_head) : !pin.list_head.empty()) return false;
  return valid_keys(pin.known, kMaxPeerKnown) && valid_keys(pin.left, kMaxPeerLeft);
}

bool valid_store(std::string_view own, const StoreShare& store) {
  if (!sync::relay_crypto::valid_team_id(store.team_id)) return false;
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
  return text.size() == 43 && decoded && decoded->size() == 32;
}

bool valid_name(std::string_view name) {
  auto canonical = tovrel_relay::device::canonical_name(name);
  return canonical && *canonical == name;
}

bool valid_state(std::string_view own_account_id, const std::vector<PeerPin>& pins,
                 const std::vector<StoreShare>& stores) {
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

}  // namespace tovrel::connect::share
