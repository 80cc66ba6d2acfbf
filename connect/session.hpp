// The process's one hold on its hosted account: `AccountSession` keeps the opened
// `ConnectAccount`, follows the owner's unlocks (opened for the unlock's epoch, closed on
// lock) and hands the account to one background step at a time. `GivenKey` is the key
// store of a key that an unlock read and offered in memory. The desktop app's account
// screens, which make the one session and drive it, are not in this build yet; the node
// tunnel runs on it through `tunnel::for_session`.
//
// Thread-safety: every method may be called from any thread. The account slot is always
// locked before the inner state; code that holds the inner state only tries the slot, so
// the per-frame queries and `close` never wait for a running account step. Nothing here
// does network work except the steps that callers run through `with_account`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "broker/approval_queue/owner_window.hpp"
#include "common/secret.hpp"
#include "connect/account_client/account.hpp"
#include "connect/device_key.hpp"

namespace tovrel::connect::session {

using Identity = broker::approvals::owner_window::Epoch;

// A key store filled in memory: the first read takes the key out, later reads find none.
// It keeps nothing, so storing or deleting is unavailable.
class GivenKey final : public device_key::DeviceKeyStore {
 public:
  explicit GivenKey(SecretBytes pkcs8) : key_(std::move(pkcs8)) {}

  device_key::KeyStoreResult<std::optional<SecretBytes>> read() override;
  device_key::KeyStoreResult<void> store(const SecretBytes& pkcs8) override;
  device_key::KeyStoreResult<bool> remove() override;
  std::optional<std::string> keychain_account() const override { return std::nullopt; }

 private:
  std::mutex mutex_;
  std::optional<SecretBytes> key_;
};

struct SessionState {
  enum class Kind : std::uint8_t { Closed, Opening, Open, Failed, Lost };
  Kind kind = Kind::Closed;
  std::optional<ConnectError> error;  // Failed and Lost

  static SessionState of(Kind kind) { return {kind, std::nullopt}; }
  friend bool operator==(const SessionState&, const SessionState&) = default;
};

// Whether the session will open the account for the returned epoch (`open_now`).
using OpenEpoch = std::optional<std::uint64_t>;

class AccountSession {
 public:
  AccountSession() : published_(std::make_shared<account::Published>()) {}
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  // Closes the account, then keeps this key store and data folder (either may be none).
  void configure(std::shared_ptr<device_key::DeviceKeyStore> store, std::optional<std::filesystem::path> data_dir);
  std::shared_ptr<device_key::DeviceKeyStore> store() const;
  // "connect/account.json" in the data folder, or none without one.
  std::optional<std::filesystem::path> path() const;
  // The saved state, or none (no folder, no file, or a file that does not load).
  std::optional<account::AccountState> account_state() const;
  // A file that fails to load for another reason than being unreadable now.
  bool has_old_account_file() const;
  bool account_file_unreadable() const;

  SessionState state() const;
  bool is_open() const;
  // The open account's signer; none unless open.
  std::shared_ptr<const device_key::AccountSigner> signer() const;
  // The identity that `open_for_start` made, while it is followed.
  std::optional<Identity> start_epoch() const;
  // When the published generation differs from `seen` (which it then becomes): the open
  // account's signer policy with the start of its newest verified account view.
  using Signers = std::pair<sync::relay::SignerPolicy, std::optional<std::chrono::steady_clock::time_point>>;
  std::optional<Signers> signers_after(std::uint64_t& seen) const;

  // An account key read by the owner's unlock, kept until it is opened or dropped.
  void offer_key(SecretBytes key);
  void drop_offered();
  // Opens with the offered key for `identity`; false when none was offered.
  bool open_offered(const Identity& identity);
  SessionState open_with(const Identity& identity, SecretBytes key);
  // Follows a random identity of its own while no unlock gives one; none when already
  // started, without entropy, or with nothing to open.
  OpenEpoch open_for_start();
  void end_start();
  // Follows the owner's unlock: a new identity closes and, with an account file and a key
  // store, asks for an open at the returned epoch; none closes.
  OpenEpoch follow(const std::optional<Identity>& identity);
  // Opens from the configured store (may wait for the owner) and installs the outcome.
  SessionState open_now(std::uint64_t epoch);
  OpenEpoch retry();

  // Installs an account that a task made (created, joined, recovered) when `identity` is
  // the one followed; otherwise signs it out and refuses it.
  bool install(account::ConnectAccount account, const std::optional<Identity>& identity);
  // Runs `step` with exclusive use of the open account.
  template <class T>
  ConnectResult<T> with_account(const std::function<ConnectResult<T>(account::ConnectAccount&)>& step);
  // Takes the open account out for a task that ends it; later steps are signed out.
  std::optional<account::ConnectAccount> take();
  // Takes whatever the slot holds, signed out, for a task that forgets the account here.
  std::optional<account::ConnectAccount> take_any();
  // A task's error: a gone key or a removed device loses the open account.
  void note(const ConnectError& error);
  // Hands a waiting account over without blocking; called every frame.
  void tidy();
  void close();
  // Closes but keeps following the same identity, so the account is not opened again.
  void forget();

 private:
  // An open's outcome: an account, none (no account file), or its error.
  using Outcome = ConnectResult<std::optional<account::ConnectAccount>>;

  struct Inner {
    std::optional<account::ConnectAccount> incoming;
    SessionState state;
    std::optional<SecretBytes> offered;
    std::uint64_t epoch = 0;
    std::shared_ptr<const device_key::AccountSigner> signer;
    std::optional<Identity> identity;
    bool starting = false;
    bool discard = false;

    // Moves a waiting account into the slot; both locks are held.
    void settle(std::optional<account::ConnectAccount>& slot);
  };

  struct Config {
    std::shared_ptr<device_key::DeviceKeyStore> store;
    std::optional<std::filesystem::path> data_dir;
  };

  // Loads under the files lock, so that a repair never replaces a state written meanwhile.
  ConnectResult<std::optional<account::AccountState>> load_state() const;
  // The account of the file with the key of `key_store`; the key is read outside the files
  // lock, since a key store may wait for the owner.
  Outcome open_file(device_key::DeviceKeyStore& key_store) const;
  // Whether an account file loads and a key store is configured.
  bool can_open() const;
  SessionState install_opened(std::uint64_t epoch, Outcome outcome);
  void put(std::unique_lock<std::mutex>& inner, account::ConnectAccount account);
  // Tries the slot without waiting and settles; `inner_` is held.
  void try_settle();
  static std::shared_ptr<const device_key::AccountSigner> signer_of(const account::ConnectAccount& account);

  mutable std::mutex slot_mutex_;
  std::optional<account::ConnectAccount> slot_;
  std::shared_ptr<account::Published> published_;
  mutable std::mutex config_mutex_;
  Config config_;
  mutable std::mutex inner_mutex_;
  Inner inner_;
};

template <class T>
ConnectResult<T> AccountSession::with_account(const std::function<ConnectResult<T>(account::ConnectAccount&)>& step) {
  std::unique_lock slot(slot_mutex_);
  std::unique_lock inner(inner_mutex_);
  inner_.settle(slot_);
  if (inner_.state.kind != SessionState::Kind::Open) {
    if (inner_.state.kind == SessionState::Kind::Lost && inner_.state.error)
      return std::unexpected(*inner_.state.error);
    return std::unexpected(ConnectError(ConnectErrorKind::SignedOut));
  }
  const std::uint64_t epoch = inner_.epoch;
  inner.unlock();
  ConnectResult<T> result =
      slot_ ? step(*slot_) : ConnectResult<T>(std::unexpected(ConnectError(ConnectErrorKind::SignedOut)));
  inner.lock();
  inner_.settle(slot_);
  slot.unlock();
  if (!result && inner_.epoch == epoch &&
      (result.error().kind() == ConnectErrorKind::DeviceRemoved || result.error().kind() == ConnectErrorKind::KeyGone)) {
    inner_.state = {SessionState::Kind::Lost, result.error()};
    inner_.signer.reset();
  }
  return result;
}

}  // namespace tovrel::connect::session
