// Pairing two hosted accounts for sharing: the account-service records of share codes, join
// requests and peer views (the service's own records), and what the two sides hold in memory while they compare the six safety words. A share code is a secret: it lives only in a wiped buffer inside `ShareLink`
// or `SharePeerJoin` and is never written down. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json_fields.hpp"
#include "common/secret.hpp"
#include "connect/client/records.hpp"
#include "connect/trust/list.hpp"
#include "relay/records_api/account_devices.hpp"
#include "relay/records_api/peers.hpp"

namespace tovrel::connect::share {

using json::fields::field;
using json::fields::Need;

using PeerLinkAnswer = tovrel_relay::api::AccountLinkCreated;
using PeerInviter = tovrel_relay::api::PeerInviter;
using PeerJoinAnswer = tovrel_relay::api::PeerJoined;
using PeerJoinState = tovrel_relay::api::PeerJoinView;
using PeerPendingView = tovrel_relay::api::PeerPending;

using VoidMark = tovrel_relay::api::VoidShare;

// The owner's open share code for one peer account and one store.
struct ShareLink {
  SecretText code;
  std::string account_id;
  std::string team_id;
  std::uint64_t link_id = 0;
  std::uint64_t expires_at = 0;
};

// The joiner's side of a pairing, from the typed code to the words it shows.
struct SharePeerJoin {
  SecretText code;
  std::string account_id;
  std::string name;
  std::string device_name;
  std::string list_name;
  trust::Key root_key;
  trust::Key device_key;
  std::string safety_words;
  trust::Verified verified;
  std::uint64_t join_id = 0;
  std::uint64_t expires_at = 0;
};

// One join request for an open code, verified, as the owner sees it.
struct ShareRequest {
  std::string account_id;
  std::string name;
  std::string device_name;
  std::string list_name;
  trust::Key device_key;
  trust::Key root_key;
  std::string safety_words;
  trust::Verified verified;
  std::uint64_t join_id = 0;
  std::uint64_t expires_at = 0;
};

// What registering a peer's devices with a store gave: the added ones and, for each device
// that could not be added, the failure's sentence.
struct ShareConfirmed {
  std::vector<client::StoreDevice> added;
  std::vector<std::pair<std::string, std::string>> failed;
};

// A name the service reports, made safe to show: trimmed, control characters dropped, cut
// to 64 bytes at a character boundary.
std::string cleaned_name(std::string_view name);

// The display text of an account from its verified name and the name the service lists.
std::string label(std::string_view verified, std::string_view listed);

}  // namespace tovrel::connect::share
