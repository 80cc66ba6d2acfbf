// What pairing, sharing and joining do with a peer account: pin its verified list, read its
// view, open a store to its verified devices, and answer what a pin says.
#include <algorithm>

#include "connect/account_client/account.hpp"
#include "connect/words.hpp"
#include "relay/device/keys.hpp"

namespace tovrel::connect::account {
namespace {

namespace dev = tovrel_relay::device;

// Whether `list` goes on from where the pin stopped.
bool continues(const share::PeerPin& pin, const trust::Verified& list) {
  if (pin.list_version == 0) return true;
  // Versions count entries from 1, indexes from 0: a pin at version 3 compares its head with
  // `hashes[2]`. A list of two entries, or one with another third entry, does not continue the
  // pin.
  const std::uint64_t at = pin.list_version - 1;
  return at < list.entry_count && at < list.hashes.size() && list.hashes[at] == pin.list_head;
}

}  // namespace

// Makes a direct pin if there is none. Another root starts the pin again at version 0, so the new
// list is learned from its beginning; under the same root a list that does not continue the pinned
// head is not learned.
ConnectResult<void> ConnectAccount::pin_list(std::string_view peer, const trust::Key& root_key,
                                             const trust::Verified& list) {
  const std::string root = dev::encode_b64(root_key);
  share::PeerPin* pin = share::pin_mut(state_.peers, peer);
  if (!pin) {
    state_.peers.push_back(share::PeerPin::make(std::string(peer), root, std::nullopt));
    // The insert may move the vector's storage, so the pointer is taken from the vector
    // afterwards.
    pin = &state_.peers.back();
  }
  if (pin->root != root) pin->repin(root_key);
  pin->suspended = false;
  if (continues(*pin, list)) (void)pin->learn(list);
  return save_state();
}

ConnectResult<tovrel_relay::api::PeerView> ConnectAccount::read_peer(std::string_view peer) {
  auto view = with_token<tovrel_relay::api::PeerView>(
      [&](const SecretText& token) { return client_.peer_view<tovrel_relay::api::PeerView>(token, peer); });
  if (!view) return std::unexpected(view.error());
  // Without this check the name and devices of another account would be filed under `peer`.
  if (view->account_id != peer) return std::unexpected(fail(ConnectErrorKind::BadAnswer));
  memory_.peer_names[std::string(peer)] = share::cleaned_name(view->name);
  return view;
}

// The verified list decides which devices get in; the service's view supplies their ids. One
// device that fails goes into `failed` and the loop goes on, so a result can be partly done.
ConnectResult<share::ShareConfirmed> ConnectAccount::add_peer_devices(std::string_view team_id,
                                                                      std::string_view peer) {
  auto view = read_peer(peer);
  if (!view) return std::unexpected(view.error());
  share::PeerPin* pin = share::pin_mut(state_.peers, peer);
  if (!pin) return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  share::ListCache cache;
  auto taken = share::take_peer_list(*pin, client_.origin().origin, view->device_list, cache);
  if (!taken.first) return std::unexpected(fail(ConnectErrorKind::DeviceUnverified));
  // Saved before the first device is registered, so a failed save ends the call with nothing
  // added.
  if (auto saved = save_state(); !saved) return std::unexpected(saved.error());
  const trust::Verified& list = *taken.first;
  share::ShareConfirmed out;
  for (const auto& device : view->devices) {
    const auto key = trust::point(device.public_key);
    // A device whose key is not among the list's current keys, or whose id is malformed, is passed
    // over and reported in neither result.
    if (!key || std::find(list.keys.begin(), list.keys.end(), *key) == list.keys.end() ||
        !words::valid_id(device.device_id, "dev_"))
      continue;
    const std::string key_text = dev::encode_b64(*key);
    auto added = with_token<client::StoreDevice>([&](const SecretText& token) {
      return client_.add_store_device(token, team_id, device.device_id, key_text);
    });
    if (!added) {
      out.failed.emplace_back(device.device_id, added.error().text());
    } else if (added->device_id != device.device_id || added->account_id != peer) {
      out.failed.emplace_back(device.device_id, fail(ConnectErrorKind::BadAnswer).text());
    } else {
      out.added.push_back(std::move(*added));
    }
  }
  return out;
}

// Both strings are empty for an account without a pin; the name alone is empty until a list was
// learned.
std::pair<std::string, std::string> ConnectAccount::person(std::string_view account,
                                                           const std::optional<std::string>& via) const {
  const share::PeerPin* pin = share::pin_of(state_.peers, account, via);
  if (!pin) return {};
  return {pin->name, words::key_fingerprint(pin->root_key())};
}

// A fresh or repinned pin has version 0 and does not count until a list is learned.
bool ConnectAccount::is_pinned_peer(std::string_view account) const {
  const share::PeerPin* pin = share::pin_of(state_.peers, account, std::nullopt);
  return pin && !pin->suspended && pin->list_version != 0;
}

}  // namespace tovrel::connect::account
