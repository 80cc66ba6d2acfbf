/*
 * Turns the relay seat kept in a vault into a session and gives each relay pass a transport over
 * it. The connector checks that the open vault is the one the sync state names, takes the session
 * from the slot, and checks that against the state as well. The slot returns the session it holds,
 * or builds one from the seat, the configured address and the vault's own trust check, signing
 * with either the seat's key or the account's signer. Sessions are built and closed outside the
 * slot's mutex, which guards the pointers.
 */
#include "sync/relay_client/pass.hpp"

#include <algorithm>

#include "sync/relay_client/member.hpp"
#include "vault/device_records/relay_device.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/vault.hpp"

namespace tovrel::sync::relay {
namespace {

using vault::VaultErrorKind;

// The vault's relay seat as the record holds it; the key document stays in a wiped buffer.
struct Seat {
  std::string relay_url;
  std::string team_id;
  // Zero or less means that the seat has no device number; the session is then built without one.
  std::int64_t device_id = 0;
  std::vector<std::uint8_t> public_key;
  // Read only when `from_account` is false; otherwise the account's signer takes its place.
  SecretBytes key_pkcs8;
  bool from_account = false;
};

// Moves the fields out of the record while the vault is accessible, so the caller can go on
// without it. A vault without a record gives NotEnabled.
SyncResult<Seat> read_seat(VaultAccess& access) {
  std::optional<Seat> seat;
  auto read = access.with([&](vault::Vault& vault) -> SyncStatus {
    auto record = mapped(vault.relay_device());
    if (!record) return fail(record.error());
    if (!*record) return fail(SyncErrorKind::NotEnabled);
    auto& r = **record;
    seat.emplace(Seat{std::move(r.relay_url), std::move(r.team_id), r.device_id, std::move(r.public_key),
                      std::move(r.key_pkcs8), r.from_account});
    return {};
  });
  if (!read) return fail(read.error());
  // The callback succeeds only after filling `seat`, so a successful read has one.
  return std::move(*seat);
}

}  // namespace

SyncResult<RelayUrl> configured_url(const RelayConfig& config) {
  auto url = RelayUrl::parse(config.relay_url);
  if (!url) return fail(url.error());
  // A pin on an address that may not carry one is refused rather than dropped, so the owner's pin
  // is not ignored in silence.
  if (config.certificate_pin && !url->may_carry_pin()) return fail(SyncErrorKind::InvalidRelayAddress);
  url->pin = config.certificate_pin;
  if (config.alternative_urls.empty()) return url;
  return std::move(*url).with_alternatives(config.alternative_urls);
}

SyncResult<std::shared_ptr<Session>> SessionSlot::session(const RelayConfig& config, VaultAccess& access) {
  // Returned before the vault or the settings are read, so a changed seat or address counts only
  // after `forget` or `put`.
  if (auto held = current()) return held;
  auto seat = read_seat(access);
  if (!seat) return fail(seat.error());
  auto url = configured_url(config);
  if (!url) return fail(url.error());
  // The seat belongs to one relay; settings that point elsewhere must not make its key sign in
  // there.
  if (seat->relay_url != url->origin) return fail(SyncErrorKind::WrongVault);
  // The registry's link is a plain file; the pin that the vault keeps with the seat decides.
  std::optional<RelayUrl> trusted;
  auto trust = access.with([&](vault::Vault& vault) -> SyncStatus {
    auto made = member::membership_url(vault, std::move(*url), seat->team_id);
    if (!made) return fail(made.error());
    trusted.emplace(std::move(*made));
    return {};
  });
  if (!trust) return fail(trust.error());
  std::optional<std::uint64_t> device;
  if (seat->device_id > 0) device = static_cast<std::uint64_t>(seat->device_id);
  if (seat->from_account) {
    return account_session(std::move(*trusted), std::move(seat->team_id), device, seat->public_key);
  }
  auto key = relay_crypto::DeviceKey::from_pkcs8(std::move(seat->key_pkcs8));
  if (!key) return fail(key.error());
  // The private key must yield the public key stored beside it; if the two differ, the record
  // itself is broken.
  if (!std::ranges::equal(key->public_key(), seat->public_key)) return fail(SyncErrorKind::Damaged);
  // Both kinds of session get the slot's one `removal_`, so it is shared by sessions built one
  // after another.
  auto made = std::make_shared<Session>(std::move(*trusted), std::move(seat->team_id), std::move(*key), device, removal_);
  std::lock_guard lock(mutex_);
  session_ = made;
  return made;
}

SyncResult<std::shared_ptr<Session>> SessionSlot::account_session(RelayUrl url, std::string team_id,
                                                                   std::optional<std::uint64_t> device,
                                                                   std::span<const std::uint8_t> recorded_key) {
  auto signer = account_signer();
  // Signed out (or no policy yet): the vault waits as a locked one does, until the desktop
  // hands the account's signer and policy over.
  if (!signer || !signers_->get()) {
    // Set before failing, so that the desktop can tell this wait from a vault that is really
    // locked.
    needs_account_signer_ = true;
    return fail(SyncError::vault(VaultErrorKind::Locked));
  }
  needs_account_signer_ = false;
  // An account whose key changed since the seat was stored would sign in as someone else.
  if (!std::ranges::equal(signer->public_key(), recorded_key)) return fail(SyncErrorKind::WrongVault);
  auto made = std::make_shared<Session>(std::move(url), std::move(team_id), SessionKey(std::move(signer)), device,
                                        removal_);
  // Hands over the slot itself rather than the policy found in it above.
  made->with_shared_signers(signers_);
  std::lock_guard lock(mutex_);
  session_ = made;
  return made;
}

void SessionSlot::put(std::shared_ptr<Session> session) {
  // Remembered because `session` is moved from below. Putting in the session that the slot already
  // holds must not close it.
  const Session* kept = session.get();
  std::shared_ptr<Session> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::exchange(session_, std::move(session));
  }
  // Closed after the lock is released, so other threads can use the slot while running calls end.
  if (dropped && dropped.get() != kept) dropped->close();
}

void SessionSlot::set_account_signer(std::shared_ptr<const AccountSigner> signer) {
  // A null signer leaves the flag as it is; the next attempt to build an account session sets it.
  if (signer) needs_account_signer_ = false;
  std::lock_guard lock(mutex_);
  account_signer_ = std::move(signer);
}

std::shared_ptr<const AccountSigner> SessionSlot::account_signer() const {
  std::lock_guard lock(mutex_);
  return account_signer_;
}

std::shared_ptr<Session> SessionSlot::current() const {
  std::lock_guard lock(mutex_);
  return session_;
}

void SessionSlot::forget() {
  std::shared_ptr<Session> dropped;
  {
    std::lock_guard lock(mutex_);
    // Moving from a `shared_ptr` leaves it null, which empties the slot.
    dropped = std::move(session_);
  }
  if (dropped) dropped->close();
}

std::unique_ptr<RelayTransport> pass_transport(std::shared_ptr<Session> session, const SyncState& state) {
  auto made = std::make_unique<RelayTransport>(std::move(session), state.vault_id, state.last_remote_version,
                                               state.last_head_sha256);
  // The approved head counts only while the state has neither a version nor a head hash. Once
  // either is there, the device goes by its own position.
  if (!state.last_head_sha256 && state.last_remote_version == 0 && state.approved_head) {
    made->set_approved_head(std::pair(state.approved_head->version, state.approved_head->head_sha256));
  }
  return made;
}

// `session_` copies the pointer before the parameter is moved into the transport. This relies on
// `session_` being declared first in the class; in the other order it would be left null.
PassSession::PassSession(std::shared_ptr<Session> session, const SyncState& state)
    : session_(session), transport_(pass_transport(std::move(session), state)) {}

SyncStatus PassSession::send_receipt(std::uint64_t version) {
  // The receipt's outcome is not passed on, so the pass does not stop over it.
  transport_->send_receipt(version);
  return {};
}

void PassSession::set_anchor(std::uint64_t version, const std::string& head_hash) {
  transport_->set_anchor(version, head_hash);
}

RelayConnector pass_connector(std::shared_ptr<SessionSlot> slot) {
  // The connector shares ownership of the slot, which therefore lives at least as long as the
  // connector.
  return [slot = std::move(slot)](const RelayConfig& config, const SyncState& state,
                                  VaultAccess& access) -> SyncResult<std::unique_ptr<RelaySession>> {
    std::optional<std::string> vault_id;
    // Checked before the slot is asked, because a session already held is returned without a look
    // at the vault.
    auto identity = access.with([&](vault::Vault& vault) -> SyncStatus {
      auto id = mapped(vault.sync_identity());
      if (!id) return fail(id.error());
      vault_id = id->vault_id;
      return {};
    });
    if (!identity) return fail(identity.error());
    if (vault_id != state.vault_id) return fail(SyncErrorKind::WrongVault);
    auto session = slot->session(config, access);
    if (!session) return fail(session.error());
    const auto& s = **session;
    // The session may have been built for an earlier state, so team, device and relay must all
    // match before a pass runs on it.
    if (state.team_id != s.team_id() || state.device_id != s.device_id() || state.relay_url != s.url().origin) {
      return fail(SyncErrorKind::WrongVault);
    }
    return std::make_unique<PassSession>(std::move(*session), state);
  };
}

}  // namespace tovrel::sync::relay
