// This computer's handle on its hosted account: the account state, the account-service client
// of its origin, the account device key, a short-lived bearer token and what the last
// account view verified. Every account operation is a method of the handle; here are the
// mechanisms they share: opening, signing in with the device key, the token rule of every
// token-bearing call, and the account view that verifies the device list.
// Thread-safety: one thread at a time (the account session's slot); the clock and the sleep
// are shared, thread-safe functions, and the signer is immutable.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/secret.hpp"
#include "connect/account_client/device_link.hpp"
#include "connect/account_client/pending_join.hpp"
#include "connect/account_client/state.hpp"
#include "connect/client/client.hpp"
#include "connect/device_key.hpp"
#include "connect/share/learn.hpp"
#include "connect/share/pairing.hpp"
#include "connect/share/signers.hpp"
#include "connect/share/status.hpp"
#include "sync/relay_client/signer_policy.hpp"
#include "connect/trust/list.hpp"
#include "connect/words.hpp"

namespace tovrel::connect::account {

// The list holds the value.
inline bool holds(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A bearer token is kept at most this long and renewed when less than the margin remains.
inline constexpr std::uint64_t kTokenLifetime = 900;
inline constexpr std::uint64_t kTokenMargin = 60;

using Clock = std::shared_ptr<const std::function<std::uint64_t()>>;
using Sleep = std::shared_ptr<const std::function<void(std::chrono::milliseconds)>>;

struct AccountToken {
  SecretText token;
  std::uint64_t expires = 0;
};

// Whole seconds since the Unix epoch; 0 before 1970.
Clock system_clock();

// What the open account shows the process beyond its handle, shared with the session
// holder: a generation that grows at every publish and the start of the newest account view
// whose device list verified. `files` serialises every write of the account file by the
// handle with the holder's reads, since a read may repair the file in place. The signer
// policy is what relay sync reads to accept the heads of the account's stores.
struct Published {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::optional<sync::relay::SignerPolicy> policy;
  std::optional<std::chrono::steady_clock::time_point> last_verified_at;
  std::mutex files;
};

namespace seams {
struct AccountSeams;
}

class ConnectAccount {
 public:
  ConnectAccount(ConnectAccount&&) noexcept = default;
  ConnectAccount& operator=(ConnectAccount&&) noexcept = default;
  ConnectAccount(const ConnectAccount&) = delete;
  ConnectAccount& operator=(const ConnectAccount&) = delete;

  // The account of "account.json" at `account_path` with the key of `store`; none without a
  // file. A key that is not the one the file names is KeyGone. It writes back a repair of the
  // file, so it runs under the account session's files lock.
  static ConnectResult<std::optional<ConnectAccount>> open(device_key::DeviceKeyStore& store,
                                                           const std::filesystem::path& account_path);
  // The same with the state already loaded from `account_path`: the session loads under its
  // files lock and reads the key (which may wait for the owner) outside it.
  static ConnectResult<std::optional<ConnectAccount>> open_loaded(device_key::DeviceKeyStore& store,
                                                                  AccountState state,
                                                                  const std::filesystem::path& account_path);
  // A new account named `name` with this computer, named `device_name`, as its first device; the
  // handle and the recovery code to show once. The request is written down before it is
  // sent, so that a lost answer or a restart sends the same one again.
  static ConnectResult<std::pair<ConnectAccount, words::RecoveryCode>> create(
      client::ConnectClient client, device_key::DeviceKeyStore& store, const std::filesystem::path& account_path,
      std::string_view name, std::string_view device_name, Sleep sleep = nullptr);
  // An opened handle; `clock` replaces the system clock when given (a join hands over the
  // clock its sign-in used).
  static ConnectAccount build(client::ConnectClient client, AccountState state, std::filesystem::path account_path,
                              std::shared_ptr<const device_key::AccountSigner> signer, Clock clock = nullptr);

  // Deletes the account at the service after an owner check, then its file and key here.
  ConnectResult<client::AccountDeleted> delete_account(device_key::DeviceKeyStore& store,
                                                       const broker::approvals::owner_auth::OwnerProof& proof,
                                                       const broker::approvals::owner_auth::Epoch& session) &&;

  // Signs in anew and caches the token.
  ConnectResult<void> sign_in();
  // Runs `call` with a copy of the bearer token (wiped when dropped): signed in first when
  // the cached token is near its end, and once more when the call meets a refused token.
  template <class T>
  ConnectResult<T> with_token(const std::function<ConnectResult<T>(const SecretText&)>& call);
  // Wipes the token and drops the key; later sign-ins answer SignedOut.
  void sign_out();
  // The account view, its device list verified and the devices marked; a verified list
  // advances the state's list position.
  ConnectResult<client::AccountView> view();
  // One entry of the device list, signed at the next place after a verified view and sent
  // by `call` with its version and statement; a list that moved on meanwhile is read once
  // more. On success the list moves forward: an "add" adds `key`, a "remove" lets it go.
  using ListCall = std::function<ConnectResult<void>(const SecretText& token, std::uint64_t version,
                                                     const std::string& statement)>;
  ConnectResult<void> signed_change(std::string_view op, const trust::Key& key,
                                    std::optional<std::string_view> link_hash, std::optional<std::string_view> name,
                                    const ListCall& call);

  // Adding devices: a link code registered by its hash, the devices that wait on it with
  // their safety words, and admitting or turning one away.
  ConnectResult<DeviceLink> start_link();
  ConnectResult<std::vector<PendingJoin>> pending_joins(std::string_view code);
  // Whether `signature` is the device's join statement for this account and this code.
  bool join_signed(std::string_view code, const trust::Key& public_key, std::string_view device_name,
                   const trust::Key& signature) const;
  ConnectResult<client::DeviceView> confirm_join(const DeviceLink& link, const PendingJoin& pending,
                                                 const broker::approvals::owner_auth::OwnerProof& proof,
                                                 const broker::approvals::owner_auth::Epoch& session);
  ConnectResult<void> refuse_join(std::uint64_t join_id);

  // Members and stores. Revoking a device: the owner action the screens ask for, and the
  // revocation, true when it removed this computer (which is then signed out).
  broker::approvals::owner_auth::OwnerAction revoke_action(const client::DeviceView& device) const;
  ConnectResult<std::pair<client::RevokeAnswer, bool>> revoke(const client::DeviceView& device,
                                                              const broker::approvals::owner_auth::OwnerProof& proof,
                                                              const broker::approvals::owner_auth::Epoch& session);
  // The family or team: invites, joining by a code, and confirming or removing members.
  ConnectResult<client::InviteAnswer> invite(std::string_view role);
  ConnectResult<std::optional<client::GroupDetail>> group();
  ConnectResult<client::GroupJoined> join_group(std::string_view text);
  broker::approvals::owner_auth::OwnerAction group_change_action(std::string_view group_id,
                                                                 broker::approvals::owner_auth::ConnectGroupChange change) const;
  ConnectResult<client::GroupMember> confirm_member(std::string_view group_id, std::string_view account_id,
                                                    std::string_view name,
                                                    const broker::approvals::owner_auth::OwnerProof& proof,
                                                    const broker::approvals::owner_auth::Epoch& session);
  ConnectResult<client::MemberRemoved> remove_member(std::string_view group_id, std::string_view account_id,
                                                     std::string_view name,
                                                     const broker::approvals::owner_auth::OwnerProof& proof,
                                                     const broker::approvals::owner_auth::Epoch& session);
  // The account's vault stores at the service; a new one is a signed "store" entry.
  ConnectResult<std::vector<client::VaultStoreView>> vault_stores();
  ConnectResult<client::VaultStoreView> create_vault_store(std::string_view vault_id, std::string_view name);
  ConnectResult<void> delete_vault_store(std::string_view store_id,
                                         const broker::approvals::owner_auth::OwnerProof& proof,
                                         const broker::approvals::owner_auth::Epoch& session);
  // The signer policy after a fresh account view.
  ConnectResult<sync::relay::SignerPolicy> signer_policy();
  // Opens a store to another verified device of this account.
  ConnectResult<client::StoreDevice> register_own_store_device(std::string_view store_id, std::string_view device_id,
                                                               const std::vector<client::DeviceView>& devices);

  // A new recovery code for the account, written down as a pending rotation before it is
  // sent; whether the state was saved after the service took it, and the code to show.
  ConnectResult<std::pair<bool, words::RecoveryCode>> new_recovery_code(
      const broker::approvals::owner_auth::OwnerProof& proof, const broker::approvals::owner_auth::Epoch& session);
  // The owner saw a recovery-key change that the last account view reported.
  ConnectResult<void> recovery_change_seen(std::string_view key);

  // Sharing entries of the own list. The share state of the freshly verified own list;
  // whether a store is this account's; one entry appended at the list's end and adopted
  // here; and a batch that an owner check named, refused whole when the list cannot hold it.
  ConnectResult<share::ListShares> own_shares();
  bool is_own_store(std::string_view store) const;
  ConnectResult<void> share_entry(std::string_view op, std::optional<std::string_view> account,
                                  std::optional<std::string_view> root, std::optional<std::string_view> store);
  ConnectResult<void> sign_entries(const std::vector<broker::approvals::owner_auth::ShareEntry>& entries,
                                   std::optional<std::span<const std::uint8_t>> peer_root_key,
                                   std::optional<std::string_view> join_root);

  // Pairing with another account by a share code. The owner makes the code for one peer and
  // one store, lists the verified join requests it drew, and confirms one after an owner
  // check; the joiner sends a signed join for a typed code, checks the answer against the
  // code, and accepts after an owner check. Both sides show the same six words.
  using OwnerAction = broker::approvals::owner_auth::OwnerAction;
  using OwnerProof = broker::approvals::owner_auth::OwnerProof;
  using Epoch = broker::approvals::owner_auth::Epoch;
  ConnectResult<share::ShareLink> start_share(std::string_view peer, std::string_view team_id);
  ConnectResult<bool> needs_share_code(std::string_view peer);
  ConnectResult<share::SharePeerJoin> accept_code(std::string_view text);
  ConnectResult<void> cancel_share_answer(share::SharePeerJoin join);
  ConnectResult<std::vector<share::ShareRequest>> share_requests(const share::ShareLink& link);
  ConnectResult<void> refuse_share_request(const share::ShareRequest& request);
  ConnectResult<OwnerAction> share_action(const share::ShareLink& link, const share::ShareRequest& request,
                                          const share::ShareNames& names);
  OwnerAction share_action_on(const share::ListShares& own, const share::ShareLink& link,
                              const share::ShareRequest& request, const share::ShareNames& names) const;
  ConnectResult<share::ShareConfirmed> confirm_share(const share::ShareLink& link, const share::ShareRequest& request,
                                                     const share::ShareNames& names, const OwnerProof& proof,
                                                     const Epoch& session);
  OwnerAction accept_action_on(const share::ListShares& own, const share::SharePeerJoin& join,
                               const share::ShareNames& names) const;
  OwnerAction repin_action(std::string_view peer, const trust::Key& new_root, std::string_view list_name,
                           std::string_view name, std::string_view words, const share::Repin& repin,
                           std::optional<std::string_view> team_id, const share::ShareNames& names,
                           std::vector<share::ShareEntry> entries) const;
  ConnectResult<void> accept_share(const share::SharePeerJoin& join, const share::ShareNames& names,
                                   const OwnerProof& proof, const Epoch& session);

  // Peers: pinning a verified list, reading a peer's view, opening a store to a peer's
  // verified devices, and what a pin says.
  ConnectResult<void> pin_list(std::string_view peer, const trust::Key& root_key, const trust::Verified& list);
  ConnectResult<share::ShareConfirmed> add_peer_devices(std::string_view team_id, std::string_view peer);
  ConnectResult<tovrel_relay::api::PeerView> read_peer(std::string_view peer);
  std::pair<std::string, std::string> person(std::string_view account,
                                             const std::optional<std::string>& via = std::nullopt) const;
  bool is_pinned_peer(std::string_view account) const;
  // The names the service gave for other accounts in this process, cleaned.
  const std::map<std::string, std::string>& peer_names() const { return memory_.peer_names; }

  // Reading the lists of every account the state needs, and the refresh that learns from
  // them, ends shares whose member left or is no longer in the family, and says what the
  // sharing screens show. `held`: stores the caller holds, offered only by the account they
  // were joined from; `candidates`: stores the caller offers for claiming.
  struct ReadLists {
    share::Lists lists;
    share::Lists resets;
    share::VoidMarks voids;
  };
  ConnectResult<ReadLists> read_lists(const share::ListShares& own, share::ListCache& cache,
                                      share::ShareStatus& status);
  void note_void(std::string_view account, const std::vector<share::VoidMark>& marks);
  ConnectResult<share::ShareStatus> refresh_shares_with(const std::vector<std::string>& held,
                                                        const std::vector<std::string>& candidates);
  // Whether this account owns the store or is among its members.
  bool shares_store(std::string_view team_id) const;
  // The candidates this account may claim back into its list, each with whether the store
  // was shared before (then only the owner's word claims it).
  std::vector<std::pair<std::string, bool>> claimable_stores(const std::vector<std::string>& candidates,
                                                             const std::set<std::string>& skip,
                                                             const std::vector<client::VaultStoreView>& stores,
                                                             const share::ListShares& own) const;

  // Sharing further stores with a paired peer, joining an offered store, and ending a share
  // from either side; each on the owner's word for the action its builder gives.
  ConnectResult<OwnerAction> share_again_action(std::string_view team_id, std::string_view peer,
                                                const share::ShareNames& names);
  OwnerAction share_again_action_on(const share::ListShares& own, std::string_view team_id, std::string_view peer,
                                    const share::ShareNames& names) const;
  ConnectResult<share::ShareConfirmed> share_again(std::string_view team_id, std::string_view peer,
                                                   const share::ShareNames& names, const OwnerProof& proof,
                                                   const Epoch& session);
  OwnerAction end_share_action(std::string_view team_id, std::string_view peer, const share::ShareNames& names,
                               bool leave) const;
  ConnectResult<void> stop_sharing(std::string_view team_id, std::string_view peer, const share::ShareNames& names,
                                   const OwnerProof& proof, const Epoch& session);
  ConnectResult<void> leave_shared_store(std::string_view team_id, std::string_view owner,
                                         const share::ShareNames& names, const OwnerProof& proof,
                                         const Epoch& session);
  OwnerAction join_action(std::string_view team_id, std::string_view owner, const share::ShareNames& names) const;
  ConnectResult<void> join_shared_store(std::string_view team_id, std::string_view owner,
                                        const std::vector<std::string>& held, const share::ShareNames& names,
                                        const OwnerProof& proof, const Epoch& session);
  // Claims a store that the service lists as this account's but its list lost, after it was
  // shared: `candidates` are the stores the screens offer for claiming.
  OwnerAction claim_store_action(std::string_view team_id, const share::ShareNames& names) const;
  ConnectResult<void> claim_store(std::string_view team_id, const std::vector<std::string>& candidates,
                                  const share::ShareNames& names, const OwnerProof& proof, const Epoch& session);

  // Adopts a verified position of the device list; saves when anything changed.
  ConnectResult<void> advance(std::uint64_t version, std::string head, const std::vector<trust::Key>& current,
                              const std::vector<trust::Key>& removed);
  // Saves the state and, when that worked, publishes.
  ConnectResult<void> save_state();
  // Points the handle at the session holder's record and publishes into it.
  void attach(std::shared_ptr<Published> record);
  // Counts a new generation in the attached record with the newest verified instant.
  void publish();

  const AccountState& state() const { return state_; }
  share::SharingState sharing() { return {state_.account_id, state_.peers, state_.stores}; }
  AccountState& state() { return state_; }
  const client::ConnectClient& client() const { return client_; }
  const std::filesystem::path& account_path() const { return account_path_; }
  const std::optional<trust::Verified>& verified() const { return verified_; }
  const std::optional<AccountToken>& token() const { return token_; }
  const std::shared_ptr<const device_key::AccountSigner>& signer() const { return signer_; }
  bool removed() const { return removed_; }

  // A token and a verified device list this handle's creator already holds (a join's).
  void set_token(AccountToken token) { token_ = std::move(token); }
  void adopt_verified(trust::Verified list) { verified_ = std::move(list); }
  // What renewing the key left about an earlier join that could not be undone.
  void set_earlier_join(std::optional<EarlierJoin> note) { earlier_join_ = std::move(note); }
  const std::optional<EarlierJoin>& earlier_join() const { return earlier_join_; }

 private:
  friend struct seams::AccountSeams;

  ConnectAccount(client::ConnectClient client, AccountState state, std::filesystem::path account_path,
                 std::shared_ptr<const device_key::AccountSigner> signer);
  std::uint64_t now() const { return (*clock_)(); }
  // The valid keys of the state's `known` texts, in their order.
  std::vector<trust::Key> known_keys() const;
  // A copy of a cached token that is not within the margin of its end.
  std::optional<SecretText> usable_token() const;
  ConnectResult<SecretText> fresh_token();
  // Adopts an entry the service appended to the own list: applied to `shares`, the list
  // moved to it and the state learned from it; false when the share state refuses it.
  ConnectResult<bool> adopt_entry(share::ListShares& shares, const trust::ListEntry& entry, const std::string& hash);
  // The two ends of a pending rotation.
  std::pair<bool, words::RecoveryCode> rotation_taken(words::RecoveryCode code, const std::string& key);
  void drop_rotation();
  // Settles a pending rotation by the key the service reports; whether the state changed.
  bool settle_rotation(const std::string& service_key);

  AccountState state_;
  client::ConnectClient client_;
  std::filesystem::path account_path_;
  std::optional<AccountToken> token_;
  std::optional<trust::Verified> verified_;
  std::optional<std::string> service_recovery_key_;
  std::optional<std::chrono::steady_clock::time_point> last_verified_at_;
  Clock clock_;
  Sleep sleep_;
  std::shared_ptr<const device_key::AccountSigner> signer_;
  std::shared_ptr<Published> published_;
  bool removed_ = false;
  bool unsaved_ = false;
  share::ShareMemory memory_;
  std::optional<EarlierJoin> earlier_join_;  // a state change that could not be written waits for the next view
};

// Trades a challenge for a token: the challenge must be for the client's origin and its
// nonce 32 bytes; the token must be this account's. The token is kept at most 900 seconds.
ConnectResult<std::tuple<AccountToken, std::string>> finish_sign_in(const client::ConnectClient& client,
                                                                    const device_key::AccountSigner& signer,
                                                                    std::string_view account_id,
                                                                    const client::Challenge& challenge,
                                                                    std::optional<std::string_view> device_id,
                                                                    std::uint64_t now);
// "tovrel_act_", the account id, "_" and 64 lower-case hex characters.
bool valid_token(std::string_view token, std::string_view account_id);
// The device keys that may sign the heads of the account's stores, from the state alone.
sync::relay::SignerPolicy signer_policy(const AccountState& state);
// The group invite code in a typed code or a pasted link (after its last "#").
std::optional<std::string> group_invite_code(std::string_view text);
// The name without the white space around it: 1 to 64 bytes, not "-", no control character.
ConnectResult<std::string> clean_name(std::string_view text);

template <class T>
ConnectResult<T> ConnectAccount::with_token(const std::function<ConnectResult<T>(const SecretText&)>& call) {
  auto first = fresh_token();
  if (!first) return std::unexpected(first.error());
  auto result = call(*first);
  if (result || result.error().kind() != ConnectErrorKind::SignInRefused) return result;
  if (auto signed_in = sign_in(); !signed_in) return std::unexpected(signed_in.error());
  if (!usable_token())
    if (auto again = sign_in(); !again) return std::unexpected(again.error());
  if (!token_) return std::unexpected(ConnectError(ConnectErrorKind::SignInRefused));
  const SecretText second = token_->token.clone();
  result = call(second);
  if (!result && result.error().kind() == ConnectErrorKind::SignInRefused) token_.reset();
  return result;
}

}  // namespace tovrel::connect::account
