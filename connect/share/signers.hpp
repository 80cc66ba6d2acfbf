// The smaller derivations of sharing that other parts rely on: the device keys that may
// sign each shared store's sync heads (and those that no longer may), whether a store's
// owner reset its account, the share entries a sharing action will append as the owner
// check shows them, and the names those checks use. Pure functions; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/approval_queue/owner_gate.hpp"
#include "connect/share/learn.hpp"
#include "sync/relay_client/signer_policy.hpp"

namespace tovrel::connect::share {

using broker::approvals::owner_auth::ShareEntry;
using sync::relay::SignerKey;
using sync::relay::StoreSigners;

// What pinning a peer again under a new root undoes.
struct Repin {
  std::vector<std::string> shared_stores;
  std::vector<std::string> joined_stores;
  std::string old_fingerprint;
  friend bool operator==(const Repin&, const Repin&) = default;
};

// The names the sharing screens hand in for readable owner checks.
struct ShareNames {
  std::map<std::string, std::string> vault_names;  // store id -> the vault on this computer
  std::map<std::string, std::string> store_names;  // store id -> the service's name
  std::map<std::string, std::string> people;       // account id -> display name
  std::string vault(std::string_view team_id) const;
};

// The account's own device keys, `known` and `left`, read from their texts.
std::vector<SignerKey> keys_of(const std::vector<std::string>& texts);

std::optional<StoreSigners> store_signer_policy(std::string_view own_account, const std::vector<std::string>& known,
                                                const std::vector<std::string>& left, const std::vector<PeerPin>& peers,
                                                const std::vector<StoreShare>& stores, std::string_view team_id);
std::vector<StoreSigners> shared_signers(std::string_view own_account, const std::vector<std::string>& known,
                                         const std::vector<std::string>& left, const std::vector<PeerPin>& peers,
                                         const std::vector<StoreShare>& stores);
// The owner of a store of another account whose direct pin is suspended.
std::optional<std::string> reset_owner(const std::vector<PeerPin>& peers, const std::vector<StoreShare>& stores,
                                       std::string_view team_id);
const PeerPin* pin_of(const std::vector<PeerPin>& peers, std::string_view account,
                      const std::optional<std::string>& via);
PeerPin* pin_mut(std::vector<PeerPin>& peers, std::string_view account);
void take_keys(const PeerPin& pin, std::vector<SignerKey>& allowed, std::vector<SignerKey>& former);
void push_new(std::vector<SignerKey>& list, const std::vector<SignerKey>& keys);
std::optional<Repin> repin_in(const ListShares& own, std::string_view peer, std::span<const std::uint8_t> new_root);
std::vector<ShareEntry> pin_and_share_entries(const ListShares& own, std::string_view peer,
                                              std::optional<std::span<const std::uint8_t>> new_root,
                                              std::optional<std::string_view> team_id);
std::vector<ShareEntry> share_entries_of(const broker::approvals::owner_auth::OwnerAction& action);
std::vector<std::string> accounts_to_read(const std::vector<PeerPin>& peers, const ListShares& own);

}  // namespace tovrel::connect::share
