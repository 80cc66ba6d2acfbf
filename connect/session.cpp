/*
 * Holds the signed-in account of the identity the app follows, and opens, hands out and drops it.
 * follow(), open_for_start() and retry() mark the session as Opening and return an epoch;
 * open_now() then loads the account without holding the session lock, and install_opened() accepts
 * the result if that epoch is still current. State, identity and signer are under inner_mutex_,
 * the account itself under slot_mutex_. A change that finds the slot busy waits in inner_ as
 * `incoming` or `discard` until settle() applies it.
 */
#include "connect/session.hpp"

#include <openssl/rand.h>

namespace tovrel::connect::session {

using account::ConnectAccount;
using device_key::KeyStoreError;
using device_key::KeyStoreErrorKind;
using Kind = SessionState::Kind;

// Hands the key out once; a second read finds an empty optional, which means "no key". The reset
// is needed because a moved-from optional still counts as holding a value.
device_key::KeyStoreResult<std::optional<SecretBytes>> GivenKey::read() {
  std::lock_guard lock(mutex_);
  std::optional<SecretBytes> out = std::move(key_);
  key_.reset();
  return out;
}

// Saving through this store fails and leaves the held key as it was.
device_key::KeyStoreResult<void> GivenKey::store(const SecretBytes&) {
  return std::unexpected(KeyStoreError{KeyStoreErrorKind::Unavailable, {}});
}

device_key::KeyStoreResult<bool> GivenKey::remove() {
  return std::unexpected(KeyStoreError{KeyStoreErrorKind::Unavailable, {}});
}

namespace {

// These errors lead to Lost instead of Failed, and retry() does not reopen a Lost session.
bool loses_account(const ConnectError& error) {
  return error.kind() == ConnectErrorKind::KeyGone || error.kind() == ConnectErrorKind::DeviceRemoved;
}

// Signs out and drops an account that nobody will use.
void discard(std::optional<ConnectAccount>& account) {
  if (account) account->sign_out();
  account.reset();
}

}  // namespace

// The caller holds both slot_mutex_ and inner_mutex_. The discard comes first: after a close and a
// new install during a busy slot, both are pending, and the reverse order would throw away the new
// account.
void AccountSession::Inner::settle(std::optional<ConnectAccount>& slot) {
  if (discard) {
    // Qualified because the member `discard` hides the function of that name.
    session::discard(slot);
    discard = false;
  }
  if (!incoming) return;
  session::discard(slot);
  slot = std::move(incoming);
  incoming.reset();
}

// Closes first, so no account opened from the old store outlives the change. config_mutex_ is
// taken afterwards and guards the two values as a pair.
void AccountSession::configure(std::shared_ptr<device_key::DeviceKeyStore> store,
                               std::optional<std::filesystem::path> data_dir) {
  close();
  std::lock_guard lock(config_mutex_);
  config_.store = std::move(store);
  config_.data_dir = std::move(data_dir);
}

// The returned pointer keeps the store alive for an open in progress, even if configure() replaces
// it meanwhile.
std::shared_ptr<device_key::DeviceKeyStore> AccountSession::store() const {
  std::lock_guard lock(config_mutex_);
  return config_.store;
}

std::optional<std::filesystem::path> AccountSession::path() const {
  std::lock_guard lock(config_mutex_);
  if (!config_.data_dir) return std::nullopt;
  return *config_.data_dir / "connect" / "account.json";
}

ConnectResult<std::optional<account::AccountState>> AccountSession::load_state() const {
  auto file = path();
  if (!file) return std::optional<account::AccountState>();
  // A load may repair the file in place, so it never runs beside a write of the account.
  std::lock_guard lock(published_->files);
  return account::AccountState::load(*file, account::AccountState::Repair::write_back);
}

// An empty outcome means there is no account to open, which ends as Closed; an error ends as
// Failed or Lost.
AccountSession::Outcome AccountSession::open_file(device_key::DeviceKeyStore& key_store) const {
  auto file = path();
  if (!file) return std::optional<ConnectAccount>();
  auto loaded = load_state();
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::optional<ConnectAccount>();
  return ConnectAccount::open_loaded(key_store, std::move(**loaded), *file);
}

// Hides a load error as "no state"; the two functions below tell the errors apart. Each of these
// calls loads the file again.
std::optional<account::AccountState> AccountSession::account_state() const {
  auto loaded = load_state();
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

// Any load error other than StateUnreadable counts as an old file.
bool AccountSession::has_old_account_file() const {
  auto loaded = load_state();
  return !loaded && loaded.error().kind() != ConnectErrorKind::StateUnreadable;
}

bool AccountSession::account_file_unreadable() const {
  auto loaded = load_state();
  return !loaded && loaded.error().kind() == ConnectErrorKind::StateUnreadable;
}

// Loads the file, so callers ask before they take inner_mutex_.
bool AccountSession::can_open() const { return account_state().has_value() && store() != nullptr; }

SessionState AccountSession::state() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.state;
}

bool AccountSession::is_open() const { return state().kind == Kind::Open; }

// Can be null even while Open, because signer_of() gives no signer for a removed account.
std::shared_ptr<const device_key::AccountSigner> AccountSession::signer() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.state.kind == Kind::Open ? inner_.signer : nullptr;
}

// Returns the identity, not the counter in inner_.epoch, and only while a start is in progress.
std::optional<Identity> AccountSession::start_epoch() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.starting ? inner_.identity : std::nullopt;
}

// `seen` moves even when there is no policy, so a caller is not told twice. With seen 3 and
// generation 5 it becomes 5, and the next call returns nothing until the generation changes again.
std::optional<AccountSession::Signers> AccountSession::signers_after(std::uint64_t& seen) const {
  std::lock_guard lock(published_->mutex);
  if (published_->generation == seen) return std::nullopt;
  seen = published_->generation;
  if (!published_->policy) return std::nullopt;
  return Signers{*published_->policy, published_->last_verified_at};
}

void AccountSession::offer_key(SecretBytes key) {
  std::lock_guard lock(inner_mutex_);
  inner_.offered = std::move(key);  // the replaced buffer wipes itself
}

void AccountSession::drop_offered() {
  std::lock_guard lock(inner_mutex_);
  inner_.offered.reset();
}

// The key is taken under the lock, so two callers cannot both use it. True means a key was
// offered, not that the account opened; state() tells that.
bool AccountSession::open_offered(const Identity& identity) {
  std::optional<SecretBytes> key;
  {
    std::lock_guard lock(inner_mutex_);
    key = std::move(inner_.offered);
    inner_.offered.reset();
  }
  if (!key) return false;
  open_with(identity, std::move(*key));
  return true;
}

SessionState AccountSession::open_with(const Identity& identity, SecretBytes key) {
  bool followed = false;
  {
    std::lock_guard lock(inner_mutex_);
    followed = inner_.identity == identity;
  }
  // close() also moves the epoch on, so an open still running for the former identity is refused
  // when it ends.
  if (!followed) close();
  GivenKey given(std::move(key));  // an untaken key is wiped with its store
  Outcome outcome = open_file(given);
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(inner_mutex_);
    inner_.identity = identity;
    inner_.state = SessionState::of(Kind::Opening);
    epoch = inner_.epoch;
  }
  return install_opened(epoch, std::move(outcome));
}

// Makes a random identity for the time of the start. Without an account to open it returns
// nothing, yet the start and its identity stand, so install() can still add an account.
OpenEpoch AccountSession::open_for_start() {
  {
    std::lock_guard lock(inner_mutex_);
    if (inner_.starting) return std::nullopt;
  }
  Identity identity{};
  // Tested before close(), so a failure of the random source leaves the session as it was.
  if (RAND_bytes(identity.data(), static_cast<int>(identity.size())) != 1) return std::nullopt;
  close();
  const bool openable = can_open();
  std::lock_guard lock(inner_mutex_);
  inner_.starting = true;
  inner_.identity = identity;
  if (!openable) {
    inner_.state = SessionState::of(Kind::Closed);
    return std::nullopt;
  }
  inner_.state = SessionState::of(Kind::Opening);
  return inner_.epoch;
}

// Does nothing once follow() has moved to another identity, because close() cleared `starting`
// there.
void AccountSession::end_start() {
  bool starting = false;
  {
    std::lock_guard lock(inner_mutex_);
    starting = inner_.starting;
  }
  if (starting) close();
}

// An epoch is returned only when the caller must go on with open_now(); with an offered key the
// open is finished here.
OpenEpoch AccountSession::follow(const std::optional<Identity>& identity) {
  std::optional<SecretBytes> offered;
  {
    std::lock_guard lock(inner_mutex_);
    if (inner_.identity == identity) return std::nullopt;
    // Taken before close(), which wipes the offered key.
    offered = std::move(inner_.offered);
    inner_.offered.reset();
  }
  close();
  if (!identity) return std::nullopt;  // the offered key is wiped on the way out
  if (offered) {
    open_with(*identity, std::move(*offered));
    return std::nullopt;
  }
  const bool openable = can_open();
  std::lock_guard lock(inner_mutex_);
  inner_.identity = identity;
  if (!openable) {
    inner_.state = SessionState::of(Kind::Closed);
    return std::nullopt;
  }
  inner_.state = SessionState::of(Kind::Opening);
  return inner_.epoch;
}

// Without a store the empty outcome stands, and the session becomes Closed.
SessionState AccountSession::open_now(std::uint64_t epoch) {
  auto key_store = store();
  Outcome outcome = std::optional<ConnectAccount>();
  if (key_store) outcome = open_file(*key_store);
  return install_opened(epoch, std::move(outcome));
}

OpenEpoch AccountSession::retry() {
  const bool openable = can_open();
  std::lock_guard lock(inner_mutex_);
  const bool settled = inner_.state.kind == Kind::Closed || inner_.state.kind == Kind::Failed;
  if (!settled || !openable || !inner_.identity) return std::nullopt;
  // A late result of an earlier open no longer matches: after 4 becomes 5, one that carries 4 is
  // signed out.
  ++inner_.epoch;
  inner_.state = SessionState::of(Kind::Opening);
  return inner_.epoch;
}

SessionState AccountSession::install_opened(std::uint64_t epoch, Outcome outcome) {
  std::unique_lock lock(inner_mutex_);
  // The state is tested too because install() sets Open without changing the epoch; a late open
  // must not replace that account.
  if (epoch != inner_.epoch || inner_.state.kind != Kind::Opening) {
    const SessionState now = inner_.state;
    lock.unlock();
    if (outcome) discard(*outcome);  // an open that the owner's lock or a retry overtook
    return now;
  }
  if (!outcome) {
    inner_.state = {loses_account(outcome.error()) ? Kind::Lost : Kind::Failed, outcome.error()};
  } else if (!*outcome) {
    inner_.state = SessionState::of(Kind::Closed);
  } else {
    // Read before the account is moved away in the next step.
    inner_.signer = signer_of(**outcome);
    put(lock, std::move(**outcome));
    inner_.state = SessionState::of(Kind::Open);
  }
  return inner_.state;
}

// The caller passes the identity its work began under. If the session has since closed or follows
// another, the account is signed out and refused.
bool AccountSession::install(ConnectAccount account, const std::optional<Identity>& identity) {
  std::unique_lock lock(inner_mutex_);
  if (!identity || inner_.identity != identity) {
    lock.unlock();
    account.sign_out();
    return false;
  }
  inner_.signer = signer_of(account);
  inner_.state = SessionState::of(Kind::Open);
  put(lock, std::move(account));
  return true;
}

// The unnamed lock parameter shows that the caller holds inner_mutex_. An earlier account that had
// not reached the slot is signed out.
void AccountSession::put(std::unique_lock<std::mutex>&, ConnectAccount account) {
  account.attach(published_);
  std::optional<ConnectAccount> dropped = std::move(inner_.incoming);
  inner_.incoming = std::move(account);
  discard(dropped);
  try_settle();
}

// Called with inner_mutex_ held, while take() locks the slot first and inner_mutex_ second.
// Waiting here could deadlock the two, so a busy slot is left for a later settle.
void AccountSession::try_settle() {
  std::unique_lock slot(slot_mutex_, std::try_to_lock);
  if (slot.owns_lock()) inner_.settle(slot_);
}

std::optional<ConnectAccount> AccountSession::take() {
  std::lock_guard slot(slot_mutex_);
  std::lock_guard inner(inner_mutex_);
  // Applies a pending close or install first, so the caller does not get a replaced account.
  inner_.settle(slot_);
  if (inner_.state.kind != Kind::Open) return std::nullopt;
  // Failed, not Closed or Lost, so retry() can open the account again.
  inner_.state = {Kind::Failed, ConnectError(ConnectErrorKind::SignedOut)};
  inner_.signer.reset();
  std::optional<ConnectAccount> out = std::move(slot_);
  slot_.reset();
  return out;
}

// Works in any state, for example after note() set Lost and left the account in the slot. Unlike
// take(), it signs the account out before returning it.
std::optional<ConnectAccount> AccountSession::take_any() {
  std::lock_guard slot(slot_mutex_);
  std::lock_guard inner(inner_mutex_);
  inner_.settle(slot_);
  inner_.signer.reset();
  std::optional<ConnectAccount> out = std::move(slot_);
  slot_.reset();
  if (out) out->sign_out();
  return out;
}

// Errors that do not cost the account, and sessions that are not Open, are left as they are.
void AccountSession::note(const ConnectError& error) {
  std::lock_guard lock(inner_mutex_);
  if (!loses_account(error) || inner_.state.kind != Kind::Open) return;
  inner_.state = {Kind::Lost, error};
  inner_.signer.reset();
}

// Finishes a change that a busy slot had put off; if it is still busy, the change keeps waiting.
void AccountSession::tidy() {
  std::lock_guard lock(inner_mutex_);
  if (inner_.discard || inner_.incoming) try_settle();
}

// The waiting account is moved out under the lock and signed out after it; the one in the slot is
// marked and dropped when the slot is free. The new epoch shuts out opens still running.
void AccountSession::close() {
  std::optional<ConnectAccount> waiting;
  {
    std::lock_guard lock(inner_mutex_);
    inner_.identity.reset();
    inner_.starting = false;
    inner_.state = SessionState::of(Kind::Closed);
    ++inner_.epoch;
    inner_.signer.reset();
    inner_.offered.reset();
    waiting = std::move(inner_.incoming);
    inner_.incoming.reset();
    inner_.discard = true;
    try_settle();
  }
  discard(waiting);
}

// close() clears the identity and the start, so both are put back: the session has no account but
// still follows the same identity, and install() can add a new one.
void AccountSession::forget() {
  std::optional<Identity> identity;
  bool starting = false;
  {
    std::lock_guard lock(inner_mutex_);
    identity = inner_.identity;
    starting = inner_.starting;
  }
  close();
  std::lock_guard lock(inner_mutex_);
  inner_.identity = identity;
  inner_.starting = starting;
}

std::shared_ptr<const device_key::AccountSigner> AccountSession::signer_of(const ConnectAccount& account) {
  return account.removed() ? nullptr : account.signer();
}

}  // namespace tovrel::connect::session
