// The state of the hosted account service, made once per relay at start and shared by the
// request threads: the directory it keeps its accounts in, the relay origin its devices
// sign for, its limits on new accounts, the key of its stateless nonces (new at every
// start), and the sign-in state of its devices, in memory only: a restart signs every
// device out.
//
// Thread-safety: shared between threads. The sign-in state sits behind `auth_mutex`,
// which is never held while the directory is used.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "relay/account_service/peer_calls.hpp"
#include "relay/audit/audit.hpp"
#include "relay/device/keys.hpp"
#include "relay/device_sign_in/store_nonces.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/hub.hpp"
#include "relay/rates/request_rate.hpp"
#include "relay/records_api/accounts.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::account {

using error::RelayResult;
using error::RelayStatus;
using Bytes = std::vector<std::uint8_t>;
using KeyHash = std::array<std::uint8_t, 32>;
using NonceBytes = std::array<std::uint8_t, 32>;
using tovrel::sql::Connection;

// The signed-in account device of a request.
struct AccountCaller {
  std::string account_id;
  std::string device_id;
  Bytes public_key;
  friend bool operator==(const AccountCaller&, const AccountCaller&) = default;
};

// The relay's limits on new accounts; either being zero closes account creation.
struct AccountLimits {
  std::uint64_t per_day = 0;
  std::uint64_t most = 0;
};

inline constexpr std::uint64_t kAccountTokenSeconds = 900;
inline constexpr std::uint64_t kNonceSeconds = 60;
inline constexpr std::size_t kTokensPerAccount = 8;
inline constexpr std::size_t kMaxTokens = 100000;
inline constexpr std::size_t kMaxSpentNonces = 100000;
inline constexpr std::size_t kSpentNoncesPerKey = 30;

struct Token {
  std::string account_id;
  std::string device_id;
  std::uint64_t expires_at = 0;
};

struct UsedNonce {
  KeyHash key_hash{};
  std::uint64_t expires_at = 0;
};

// Issued account tokens, spent nonces and the nonce clock, under the sign-in mutex.
class AuthState {
 public:
  // The clock of the nonces: it follows the wall clock forwards and never runs back.
  std::uint64_t advance_clock(std::uint64_t now);
  // Records a sign-in: the nonce is spent and the token held; refused when the nonce was
  // spent already, the key signed in too often, or the tables are full.
  RelayStatus grant(const secret::TokenHash& hash, Token token, const NonceBytes& nonce, const UsedNonce& used,
                    std::uint64_t now, std::uint64_t clock);
  // Whether the nonce was spent already (and is still held).
  bool spent(const NonceBytes& nonce) const { return spent_.contains(nonce); }
  // The token when it is held and not expired at `now`.
  std::optional<Token> find(const secret::TokenHash& hash, std::uint64_t now) const;
  // Forgets every token issued to the device.
  void drop_device(std::string_view device_id);
  // Forgets every token of the account.
  void drop_account(std::string_view account_id);

 private:
  void prune(std::uint64_t now, std::uint64_t clock);

  std::map<secret::TokenHash, Token> tokens_;
  std::deque<secret::TokenHash> issue_order_;
  std::map<NonceBytes, UsedNonce> spent_;
  std::map<KeyHash, std::size_t> per_key_;
  devices::NonceClock clock_;
};

// Which accounts are active members of one family or team group. The account service asks
// it before two accounts share a vault store; without groups no two accounts share.
// Thread-safety: const and stateless; every answer reads the directory.
class Groups {
 public:
  virtual ~Groups() = default;
  // The account's group membership, or none.
  virtual RelayResult<std::optional<api::AccountGroup>> group_of(store::Store& directory,
                                                                 std::string_view account_id) const = 0;
  // Whether both accounts are active members of one group, on the store's connection.
  virtual RelayResult<bool> share_group(store::Store& directory, std::string_view a, std::string_view b) const = 0;
  // The same answer on a connection the caller holds, inside its transaction.
  virtual RelayResult<bool> share_group_on(Connection& conn, std::string_view a, std::string_view b) const = 0;
  // Whether the account owns a group that others are active members of.
  virtual RelayResult<bool> blocks_deletion(store::Store& directory, std::string_view account_id) const = 0;
  // Takes a deleted account out of every group, inside the deleting transaction.
  virtual RelayStatus forget_account(Connection& conn, std::string_view account_id) const = 0;
};

class NoGroups final : public Groups {
 public:
  RelayResult<std::optional<api::AccountGroup>> group_of(store::Store&, std::string_view) const override {
    return std::optional<api::AccountGroup>();
  }
  RelayResult<bool> blocks_deletion(store::Store&, std::string_view) const override { return false; }
  RelayStatus forget_account(Connection&, std::string_view) const override { return {}; }
  RelayResult<bool> share_group(store::Store&, std::string_view, std::string_view) const override { return false; }
  RelayResult<bool> share_group_on(Connection&, std::string_view, std::string_view) const override { return false; }
};

inline constexpr std::uint64_t kRecoveryWindowSeconds = 3600;
inline constexpr std::uint64_t kRecoveryFailuresPerAccount = 5;
inline constexpr std::uint64_t kRecoveryFailuresPerNetwork = 20;
inline constexpr std::size_t kRecoveryEntries = 10000;

// Failed recovery signatures of the last hour, per account and per client network, under
// the recovery mutex; in memory only.
class RecoveryState {
 public:
  // Records one failure; refuses without recording once either count is at its limit
  // (rate_limited) or a new entry finds its table full (busy).
  RelayStatus fail(std::string_view account_id, const KeyHash& network, std::uint64_t now);

 private:
  struct Window {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
  };
  std::map<std::string, Window, std::less<>> accounts_;
  std::map<KeyHash, Window> networks_;
};

// What ends outside the account service when a device is removed, an account deleted or
// an account leaves the group of others.
struct RemovalHooks {
  std::function<void(std::string_view device_id)> device_removed;
  std::function<void(std::string_view account_id)> account_deleted;
  // Ends the tunnel grants between the account and each of the others; how many.
  std::function<RelayResult<std::size_t>(std::string_view account_id, const std::vector<std::string>& others,
                                         std::uint64_t now)>
      grants_end;
};

struct AccountsParts {
  store::StoreHandle directory;
  const audit::Audit* audit = nullptr;
  // The relay's public origin: the first field of every account statement.
  std::string origin;
  AccountLimits limits;
  // The owner of the vault stores' files; without it the vault routes are unavailable.
  std::shared_ptr<hub::Hub> hub;
};

class Accounts {
 public:
  // A new random nonce key; relay_error when the random source fails.
  static RelayResult<std::shared_ptr<Accounts>> create(AccountsParts parts);

  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  store::Store& directory() const { return *parts_.directory; }
  const audit::Audit& audit() const { return *parts_.audit; }
  const std::string& origin() const { return parts_.origin; }
  const AccountLimits& limits() const { return parts_.limits; }
  // The hub, or relay_error when this service runs without one.
  RelayResult<hub::Hub*> hub() const;

  // The tunnel broker installs how a removed device's node and streams, and a deleted
  // account's links and usage, end; without it there is no tunnel to end.
  void set_removal_hooks(RemovalHooks hooks);
  void device_removed(std::string_view device_id) const;
  void account_deleted(std::string_view account_id) const;
  RelayStatus grants_end(std::string_view account_id, const std::vector<std::string>& others, std::uint64_t now) const;

  std::shared_ptr<const Groups> groups() const;
  void set_groups(std::shared_ptr<const Groups> groups);

  // The first 16 bytes of HMAC-SHA-256 under the nonce key over
  // "tovrel-connect nonce v1" 0 account 0 key hash 0 nonce head.
  std::array<std::uint8_t, 16> nonce_mac(std::string_view account_id, const KeyHash& key_hash,
                                         std::span<const std::uint8_t> head) const;

  // The HMAC-SHA-256 under the network tag key of the trimmed prefix, or of "unknown"
  // for none, an empty or a longer than 64-byte one.
  KeyHash prefix_tag(std::optional<std::string_view> prefix) const;
  // Recoveries of unknown accounts are checked against this key, so they take as long.
  const device::RecoveryKey& decoy_recovery_key() const { return decoy_; }
  RelayStatus recovery_failed(std::string_view account_id, const KeyHash& network, std::uint64_t now) {
    std::lock_guard lock(recovery_mutex_);
    return recovery_.fail(account_id, network, now);
  }

  // Whether the hourly prune is due at `now`; a due prune counts as run from now on, so a
  // failed one waits for the next hour too.
  bool prune_due(std::uint64_t now, std::uint64_t every);

  // New accounts of each client network today.
  connect::PrefixLimiter& network_accounts() { return network_accounts_; }

  // The allowance of reading other accounts' lists, and that of every other peer endpoint.
  peers::PeerCalls& read_calls() { return read_calls_; }
  peers::PeerCalls& share_calls() { return share_calls_; }

  // Runs `body(state)` under the sign-in mutex.
  template <class F>
  auto with_auth(F&& body) {
    std::lock_guard lock(auth_mutex_);
    return std::forward<F>(body)(auth_);
  }

 private:
  Accounts(AccountsParts parts, tovrel::SecretBytes nonce_key, tovrel::SecretBytes network_key,
           device::RecoveryKey decoy)
      : parts_(std::move(parts)),
        nonce_key_(std::move(nonce_key)),
        network_key_(std::move(network_key)),
        decoy_(std::move(decoy)) {}

  AccountsParts parts_;
  tovrel::SecretBytes nonce_key_;
  tovrel::SecretBytes network_key_;
  device::RecoveryKey decoy_;
  std::mutex recovery_mutex_;
  RecoveryState recovery_;
  connect::PrefixLimiter network_accounts_;
  std::mutex auth_mutex_;
  AuthState auth_;
  mutable std::shared_mutex installed_mutex_;
  RemovalHooks removal_hooks_;
  std::mutex prune_mutex_;
  std::optional<std::uint64_t> last_prune_;
  std::shared_ptr<const Groups> groups_ = std::make_shared<NoGroups>();
  peers::PeerCalls read_calls_{"This device read the lists of other accounts too often. Try again in a minute.",
                               peers::kCallsPerWindow};
  peers::PeerCalls share_calls_{"This device asked too often about shared vaults. Try again in a minute.",
                                peers::kCallsPerWindow};
};

using AccountsHandle = std::shared_ptr<Accounts>;

tovrel::Error conflict(std::string message);
tovrel::Error unauthenticated();
// A device signature over `message_name` (such as "account message") that is not one over
// this service's origin. The usual cause is an app that reaches the service by another
// address than its public URL, so the refusal and the service's log both name the origin.
tovrel::Error not_signed_for_origin(const Accounts& accounts, std::string_view message_name);
// The audit row of an action of the account, inside the caller's transaction.
RelayStatus audit_action(Accounts& accounts, Connection& conn, std::string_view account_id, std::string_view action,
                         const tovrel::json::Json& detail, std::uint64_t now);

}  // namespace tovrel_relay::server::account
