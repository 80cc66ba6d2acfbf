/*
 * Keeps a vault in step with its copy on a relay. A pass reads the relay's head, merges the copy
 * if it is newer than the recorded one, and pushes its own copy over that version, starting again
 * when another device was quicker. Ordinary passes and the owner's decisions about a refused copy
 * end in rounds, which uses take_head and push_over; replacing the relay's copy goes through
 * overwrite and merges nothing. SyncState on disk records the last head taken, while the block
 * behind shared_ holds the session slot, the flags, the remembered refusal and the lock that lets
 * one pass run at a time.
 */
#include "sync/relay_sync.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "common/codec.hpp"
#include "common/files.hpp"
#include "sync/relay_client/pass.hpp"

namespace tovrel::sync {
namespace {

using vault::VaultErrorKind;
using Kind = transport::RemoteState::Kind;

// Refusals that the same head would give again: fetching and merging it once more would
// only repeat the failure (and, for a passphrase, ask the owner again).
bool kept_refusal(SyncError error) {
  // Errors not listed, such as an unreachable relay, may go away by themselves, so the same head
  // is tried again on the next pass. Of the vault's own errors only an unsupported schema lasts; a
  // locked vault does not count.
  switch (error.kind()) {
    case SyncErrorKind::NeedsPassphrase:
    case SyncErrorKind::Damaged:
    case SyncErrorKind::OtherVault:
    case SyncErrorKind::TooLarge:
      return true;
    case SyncErrorKind::Vault:
      return error.vault_kind() == VaultErrorKind::UnsupportedSchema;
    default:
      return false;
  }
}

// Tied to the hash of one head, so a newer copy on the relay is tried afresh.
struct Refusal {
  std::string head_hash;
  SyncError error;
};

// The record digest the pass may compare the vault with after merging a copy: the copy's
// own, which older schemas do not compute the same way.
std::optional<std::string> synced_content(const vault::merge::MergeReport& report) {
  // With no digest, the push that follows has nothing to compare the vault's content with.
  if (report.other_schema < kCurrentSchema) return std::nullopt;
  return codec::hex_encode(report.other_digest);
}

// A state that has taken no relay head yet: its transport accepts whatever head the relay
// serves, as long as a listed device of the team signed it.
void forget_taken_head(SyncState& s) {
  // At version 0 a present head of version 1 or more counts as newer in rounds and is merged, and
  // with no hash recorded the fork check there does not apply.
  s.last_remote_version = 0;
  s.last_head_sha256.reset();
  s.approved_head.reset();
}

}  // namespace

// State that the const methods change through shared_. `work` is held for a whole pass, while
// `memory_lock` covers only the short accesses to `refusal`, so a refusal can be read or dropped
// while a pass runs. It is taken last and nothing else is locked under it.
struct RelaySync::Shared {
  Shared(RelayConnector c, std::shared_ptr<relay::SessionSlot> s) : connect(std::move(c)), sessions(std::move(s)) {}
  RelayConnector connect;
  std::shared_ptr<relay::SessionSlot> sessions;  // none for a connector of the caller's
  std::mutex work;
  // Looked at before a pass and again at the start of each round, so setting it from another
  // thread ends a running pass at its next round.
  std::atomic<bool> stopped = false;
  // Looked at by pass_state and poll only; a pass already in its rounds does not ask again.
  std::atomic<bool> removed = false;
  mutable std::mutex memory_lock;
  std::optional<Refusal> refusal;
  std::shared_ptr<relay::HeadNotes> heads = std::make_shared<relay::HeadNotes>();
};

// The connector and Shared get the same slot, so the calls that need a held session look in the
// very slot the connector was given.
RelaySync::RelaySync(RelayConfig config) : config_(std::move(config)) {
  auto sessions = std::make_shared<relay::SessionSlot>();
  shared_ = std::make_shared<Shared>(relay::pass_connector(sessions), sessions);
}

// Without a slot the calls that need a held session answer Locked, and the setters for signers do
// nothing.
RelaySync::RelaySync(RelayConfig config, RelayConnector connect)
    : config_(std::move(config)), shared_(std::make_shared<Shared>(std::move(connect), nullptr)) {}

std::optional<std::chrono::steady_clock::time_point> RelaySync::removed_until() const {
  if (!shared_->sessions) return std::nullopt;
  return shared_->sessions->removal()->until();
}

// True only while a relay state can be read that has no store key and records no head taken,
// neither a version nor a hash. A state that cannot be read gives false.
bool RelaySync::keeps_passphrase() const {
  const auto s = relay_state();
  return s && !s->store_key && s->last_remote_version == 0 && !s->last_head_sha256;
}

// Drops the session, the account signer and the remembered refusal. The stopped and removed flags
// and the notes about heads stay as they are.
void RelaySync::forget() const {
  if (shared_->sessions) {
    shared_->sessions->forget();
    shared_->sessions->set_account_signer(nullptr);
  }
  forget_refusal();
}

std::shared_ptr<relay::SessionSlot> RelaySync::session_slot() const { return shared_->sessions; }
std::mutex& RelaySync::run_lock() const { return shared_->work; }
bool RelaySync::stopped() const { return shared_->stopped; }

// The slot's need for an account signer is asked first, so the answer can be true before a session
// exists. Otherwise the key of the held session decides.
bool RelaySync::uses_account_key() const {
  if (!shared_->sessions) return false;
  if (shared_->sessions->needs_account_signer()) return true;
  auto held = shared_->sessions->current();
  return held && held->key().is_account();
}

void RelaySync::set_account_signer(std::shared_ptr<const AccountSigner> signer) const {
  if (shared_->sessions) shared_->sessions->set_account_signer(std::move(signer));
}

std::shared_ptr<const AccountSigner> RelaySync::account_signer() const {
  return shared_->sessions ? shared_->sessions->account_signer() : nullptr;
}

void RelaySync::set_account_signers(std::optional<relay::SignerPolicy> policy) const {
  if (shared_->sessions) shared_->sessions->signers()->set(std::move(policy));
}

// False when there is no slot or no policy; with a policy, one store entry for this team is
// enough.
bool RelaySync::shares_between_accounts(std::string_view team_id) const {
  if (!shared_->sessions) return false;
  auto policy = shared_->sessions->signers()->get();
  return policy && std::ranges::any_of(policy->stores, [&](const auto& s) { return s.team_id == team_id; });
}

// The session stays in the slot; the caller learns only whether one could be had.
SyncStatus RelaySync::session(VaultAccess& access) const {
  if (!shared_->sessions) return fail(SyncError::vault(VaultErrorKind::Locked));
  auto made = shared_->sessions->session(config_, access);
  if (!made) return fail(made.error());
  return {};
}

void RelaySync::set_stopped(bool stopped) const { shared_->stopped = stopped; }
void RelaySync::set_removed(bool removed) const { shared_->removed = removed; }
bool RelaySync::store_deleted() const { return shared_->removed; }
bool RelaySync::signed_in() const { return shared_->sessions && shared_->sessions->current() != nullptr; }

// Gives an answer only for exactly this head; for another hash the stored refusal is ignored.
std::optional<SyncError> RelaySync::remembered_refusal(std::string_view head_hash) const {
  std::lock_guard lock(shared_->memory_lock);
  if (!shared_->refusal || shared_->refusal->head_hash != head_hash) return std::nullopt;
  return shared_->refusal->error;
}

// May be called with whatever error came up: one that may pass is dropped here and leaves an
// earlier refusal in place. Only the latest lasting refusal is held.
void RelaySync::remember(std::string_view head_hash, SyncError error) const {
  if (!kept_refusal(error)) return;
  std::lock_guard lock(shared_->memory_lock);
  shared_->refusal = Refusal{std::string(head_hash), error};
}

void RelaySync::forget_refusal() const {
  std::lock_guard lock(shared_->memory_lock);
  shared_->refusal.reset();
}

fs::path RelaySync::work_path(WorkKind kind) const {
  // ".<vault id>.relay.<kind>": the relay's work files never meet a folder link's.
  std::string stem = config_.state_path.stem().string();
  // A state path without a file name still gives a usable stem, "relay.relay" once the suffix is
  // added.
  if (stem.empty()) stem = "relay";
  return sync::work_file(config_.state_dir, stem + ".relay", kind);
}

SyncResult<TempFile> RelaySync::work_file(WorkKind kind) const { return TempFile::make(work_path(kind)); }

SyncResult<std::unique_ptr<RelaySession>> RelaySync::connect_pass(const SyncState& s, VaultAccess& access) const {
  return shared_->connect(config_, s, access);
}

// Works on a copy, so the caller's state does not receive the path and time set here. When no
// state is to be kept it reports success without writing, and callers need not ask.
SyncStatus RelaySync::write_state(const SyncState& given) const {
  if (!keeps_state_) return {};
  SyncState s = given;
  // The canonical path needs an existing file; otherwise the configured path is stored.
  s.vault_path = files::canonical_existing(config_.vault_path).value_or(config_.vault_path);
  s.last_sync_at = unix_now();
  return state::write(config_.state_path, s);
}

SyncResult<SyncOutcome> RelaySync::sync_shared(vault::VaultSlot& slot, const SameVault& same_vault) const {
  // Waits for a running pass to end, whereas sync_by gives up at once.
  std::lock_guard work(shared_->work);
  // The slot outlives the pass; the shared pointer only lends it to the step access.
  SharedSlot access(vault::SharedVaultSlot(std::shared_ptr<void>(), &slot), same_vault);
  return pass(access);
}

SyncResult<SyncOutcome> RelaySync::sync_by(VaultAccess& access,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) const {
  // A second caller gets Running immediately instead of spending its deadline waiting behind
  // another pass.
  std::unique_lock work(shared_->work, std::try_to_lock);
  if (!work.owns_lock()) return fail(SyncErrorKind::Running);
  return pass(access, deadline);
}

SyncResult<SyncOutcome> RelaySync::sync_within(VaultAccess& access, std::chrono::steady_clock::duration limit) const {
  // The limit becomes one point in time here, so all steps of the pass share it instead of each
  // getting the full length.
  return sync_by(access, std::chrono::steady_clock::now() + limit);
}

SyncResult<SyncState> RelaySync::relay_state() const {
  auto read = state::read(config_.state_path);
  if (!read) return fail(read.error());
  // No state at all and a state that belongs to another transport both mean that relay sync is not
  // enabled; a failed read keeps its own error.
  if (!*read || (*read)->transport != TransportKind::Relay) return fail(SyncErrorKind::NotEnabled);
  return std::move(**read);
}

// Returns the version last taken and the version the relay serves now, so a pair of 4 and 6 means
// there is something to fetch. It does not take the work lock, so a long wait holds up no pass.
SyncResult<std::pair<std::uint64_t, std::uint64_t>> RelaySync::poll(std::chrono::steady_clock::duration wait) const {
  if (shared_->removed) return fail(SyncErrorKind::StoreDeleted);
  auto s = relay_state();
  if (!s) return fail(s.error());
  auto session = held_session();
  if (!session) return fail(session.error());
  auto view = relay::pass_transport(*session, *s)->head_view(s->last_remote_version, wait);
  if (!view) {
    // The session may have been dropped during the wait. The failure is then reported as a locked
    // vault, not as trouble with the relay.
    if (!shared_->sessions->current()) return fail(SyncError::vault(VaultErrorKind::Locked));
    return fail(relay::sync_error(view.error()));
  }
  return std::pair(s->last_remote_version, view->version);
}

// Hands out the session already in the slot and never opens one. The shared pointer keeps it alive
// for the caller even if forget empties the slot meanwhile.
SyncResult<std::shared_ptr<relay::Session>> RelaySync::held_session() const {
  auto session = shared_->sessions ? shared_->sessions->current() : nullptr;
  if (!session) return fail(SyncError::vault(VaultErrorKind::Locked));
  return session;
}

// Like the other link and device calls below, works on the held session and does not take the work
// lock, so it can run beside a pass.
SyncResult<relay::devices::LinkCode> RelaySync::create_link(std::string_view account_origin) const {
  auto session = held_session();
  if (!session) return fail(session.error());
  return relay::devices::create_link(**session, account_origin);
}

SyncResult<std::vector<relay::devices::PendingLink>> RelaySync::pending_links(
    const relay::devices::LinkCode* code) const {
  auto session = held_session();
  if (!session) return fail(session.error());
  return relay::devices::pending_links(**session, code);
}

SyncResult<relay::DeviceView> RelaySync::confirm_link(const relay::devices::PendingLink& link) const {
  auto session = held_session();
  if (!session) return fail(session.error());
  return relay::devices::confirm_link(**session, link);
}

SyncStatus RelaySync::refuse_link(std::uint64_t id) const {
  auto session = held_session();
  if (!session) return fail(session.error());
  return relay::devices::refuse_link(**session, id);
}

SyncStatus RelaySync::remove_device(std::uint64_t device_id) const {
  auto session = held_session();
  if (!session) return fail(session.error());
  return relay::devices::remove_device(**session, device_id);
}

SyncResult<std::vector<relay::DeviceView>> RelaySync::devices() const {
  auto session = held_session();
  if (!session) return fail(session.error());
  return relay::devices::device_list(**session);
}

// The zero wait asks for the head as it is now. If the call fails because this session was closed,
// the error becomes Locked, as in poll.
SyncResult<relay::HeadView> RelaySync::current_view(const std::shared_ptr<relay::Session>& session,
                                                    const SyncState& s) const {
  auto view = relay::pass_transport(session, s)->head_view(s.last_remote_version, std::chrono::steady_clock::duration::zero());
  if (!view) {
    if (session->closed()) return fail(SyncError::vault(VaultErrorKind::Locked));
    return fail(relay::sync_error(view.error()));
  }
  return std::move(*view);
}

SyncResult<std::uint64_t> RelaySync::delete_relay_copy() const {
  auto s = relay_state();
  if (!s) return fail(s.error());
  auto session = held_session();
  if (!session) return fail(session.error());
  (*session)->ask_again();
  auto view = current_view(*session, *s);
  if (!view) return fail(view.error());
  // Passes on the version read just now, not the one in the state, which may lag behind the relay.
  return relay::devices::delete_copy(**session, view->version);
}

SyncResult<std::vector<relay::Receipt>> RelaySync::receipts() const {
  auto s = relay_state();
  if (!s) return fail(s.error());
  auto session = held_session();
  if (!session) return fail(session.error());
  auto view = current_view(*session, *s);
  if (!view) return fail(view.error());
  return std::move(view->receipts);
}

// The common start of passes and owner decisions. The flags come first, so a stopped instance or a
// deleted store fails before a file is touched.
SyncResult<SyncState> RelaySync::pass_state() const {
  if (shared_->stopped) return fail(SyncError::vault(VaultErrorKind::Locked));
  if (shared_->removed) return fail(SyncErrorKind::StoreDeleted);
  auto read = relay_state();
  if (!read) return fail(read.error());
  // Each work file is made and dropped at once, so one left by an earlier run that cannot be dealt
  // with stops the pass before it connects.
  for (WorkKind kind : {WorkKind::Merge, WorkKind::Push, WorkKind::Passphrase}) {
    if (auto leftover = work_file(kind); !leftover) return fail(leftover.error());
  }
  return read;
}

// The caller must hold the work lock. The notes and the deadline have to be set on the session
// before the rounds begin to use it.
SyncResult<SyncOutcome> RelaySync::pass(VaultAccess& access,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) const {
  auto read = pass_state();
  if (!read) return fail(read.error());
  SyncState s = std::move(*read);
  auto session = shared_->connect(config_, s, access);
  if (!session) return fail(session.error());
  (*session)->keep_notes(shared_->heads);
  (*session)->set_deadline(deadline);
  auto outcome = rounds(access, **session, s);
  // After a cancel the error at hand is only its consequence, so the caller is told that the vault
  // is locked. An outcome already reached is still returned.
  if (!outcome && (*session)->cancelled()) return fail(SyncError::vault(VaultErrorKind::Locked));
  return outcome;
}

std::optional<relay::DepartedHead> RelaySync::served_head() const { return shared_->heads->served(); }
std::optional<relay::DepartedHead> RelaySync::waiting_head() const { return shared_->heads->waiting(); }

std::optional<std::string> RelaySync::unlisted_head() const {
  auto seen = shared_->heads->unlisted();
  if (!seen) return std::nullopt;
  return std::move(seen->head_hash);
}

void RelaySync::note_device_list(std::chrono::steady_clock::time_point at) const {
  shared_->heads->note_device_list(at);
}

// Used when the owner has decided about a copy. The remembered refusal has to go first, or
// take_head would return it again for the same head without trying the copy.
SyncResult<std::unique_ptr<RelaySession>> RelaySync::decision_session(VaultAccess& access, const SyncState& s) const {
  forget_refusal();
  auto session = shared_->connect(config_, s, access);
  if (!session) return fail(session.error());
  (*session)->keep_notes(shared_->heads);
  return session;
}

SyncResult<SyncOutcome> RelaySync::use_relay_copy_shared(vault::VaultSlot& slot, const SameVault& same_vault) const {
  return use_copy_in(slot, same_vault, nullptr);
}

SyncResult<SyncOutcome> RelaySync::use_relay_copy_approved(vault::VaultSlot& slot, const SameVault& same_vault,
                                                           const relay::DepartedHead& approved) const {
  return use_copy_in(slot, same_vault, &approved);
}

SyncResult<SyncOutcome> RelaySync::use_copy_in(vault::VaultSlot& slot, const SameVault& same_vault,
                                               const relay::DepartedHead* approved) const {
  std::lock_guard work(shared_->work);
  SharedSlot access(vault::SharedVaultSlot(std::shared_ptr<void>(), &slot), same_vault);
  auto read = pass_state();
  if (!read) return fail(read.error());
  SyncState s = std::move(*read);
  // The order matters: clearing also removes an approved head, so the new approval is set after
  // it, and the session is made last because it is built from this state.
  forget_taken_head(s);
  if (approved) s.approved_head = ApprovedHead{approved->version, approved->head_hash};
  auto session = decision_session(access, s);
  if (!session) return fail(session.error());
  // The rounds change `s` as they go, so the cleared state is put aside for the case below.
  const SyncState cleared = s;
  auto outcome = rounds(access, **session, s);
  if (!outcome && (*session)->cancelled()) return fail(SyncError::vault(VaultErrorKind::Locked));
  // A copy this vault cannot take as it is (another passphrase, damaged, too large): the next
  // pass starts from the relay's copy again, so taking a new passphrase merges it.
  if (!outcome && kept_refusal(outcome.error())) {
    // Written without write_state, so an attempt that failed does not move the time of the last
    // sync.
    if (auto ok = state::write(config_.state_path, cleared); !ok) return fail(ok.error());
  }
  return outcome;
}

SyncResult<SyncOutcome> RelaySync::use_departed_copy_shared(vault::VaultSlot& slot, const SameVault& same_vault,
                                                            const relay::DepartedHead& departed) const {
  std::lock_guard work(shared_->work);
  SharedSlot access(vault::SharedVaultSlot(std::shared_ptr<void>(), &slot), same_vault);
  auto read = pass_state();
  if (!read) return fail(read.error());
  SyncState s = std::move(*read);
  auto session = shared_->connect(config_, s, access);
  if (!session) return fail(session.error());
  (*session)->keep_notes(shared_->heads);
  // Only a device that signed for the store before and does no longer may leave such a copy.
  auto held = shared_->sessions ? shared_->sessions->current() : nullptr;
  // Has to follow the connecting, since the check needs the session in the slot. With a connector
  // of the caller's own there is no slot, and the copy is refused here.
  if (!held || !relay::departed_key(*held, departed.public_key)) return fail(SyncErrorKind::Damaged);
  forget_refusal();
  // An approval already recorded is moved to this head; where there was none, none is added.
  if (s.approved_head) s.approved_head = ApprovedHead{departed.version, departed.head_hash};
  (*session)->allow_departed(departed);
  auto outcome = rounds(access, **session, s);
  if (!outcome && (*session)->cancelled()) return fail(SyncError::vault(VaultErrorKind::Locked));
  return outcome;
}

SyncResult<TakenPassphrase> RelaySync::take_new_passphrase_shared(vault::VaultSlot& slot, const SameVault& same_vault,
                                                                  std::string_view passphrase) const {
  std::lock_guard work(shared_->work);
  SharedSlot access(vault::SharedVaultSlot(std::shared_ptr<void>(), &slot), same_vault);
  auto read = pass_state();
  if (!read) return fail(read.error());
  SyncState s = std::move(*read);
  return take_passphrase_in(access, s, passphrase);
}

// Takes the relay's copy under the passphrase given, in one of two ways. A vault that has synced
// before is rekeyed to the copy, and the rounds then merge it as usual. One that has taken no head
// yet, with version 0 and no hash, merges the copy directly and records its head here. The flag in
// the result is false for the first way and true for the second. The caller holds the work lock.
SyncResult<TakenPassphrase> RelaySync::take_passphrase_in(VaultAccess& access, SyncState& s,
                                                          std::string_view passphrase) const {
  auto session = decision_session(access, s);
  if (!session) return fail(session.error());
  RelaySession& pass = **session;
  const auto closed = [&](SyncError error) { return pass.cancelled() ? SyncError::vault(VaultErrorKind::Locked) : error; };
  auto& relay = pass.transport();
  auto state_now = relay.head();
  if (!state_now) return fail(closed(state_now.error()));
  // An empty relay has no copy to take the passphrase from, which is a different answer from a
  // relay that cannot be read.
  if (state_now->kind == Kind::Empty) return fail(SyncErrorKind::RelayEmpty);
  if (state_now->kind != Kind::Present) return fail(SyncErrorKind::RelayUnreachable);
  const transport::RemoteHead head = state_now->head;
  if (!head.signed_head) return fail(SyncErrorKind::Damaged);
  if (auto ok = state::ensure_private_dir(config_.state_dir); !ok) return fail(ok.error());
  auto guard = work_file(WorkKind::Passphrase);
  if (!guard) return fail(guard.error());
  auto fetched = relay.fetch(head, guard->path());
  if (!fetched) return fail(closed(fetched.error()));
  // Lets go of the fetched file's handle before the copy is opened again by its path.
  fetched->file.reset();
  if (s.last_remote_version != 0 || s.last_head_sha256) {
    // This vault synced before: the other computer changed the vault's passphrase, so this one
    // takes it too, and the rounds merge the copy under it.
    if (auto ok = rekey_to_copy(access, guard->path(), passphrase); !ok) return fail(closed(ok.error()));
    // The outcome of the rounds is stored inside the result, so a sync that fails afterwards does
    // not hide that the passphrase was taken.
    return TakenPassphrase{rounds(access, pass, s), false};
  }
  auto merged = merge_copy_with_passphrase(access, guard->path(), passphrase);
  if (!merged) return fail(closed(merged.error()));
  // Recorded before the rounds start. Otherwise they would see this head as newer, fetch the copy
  // again and try to merge it without the passphrase.
  s.last_remote_version = head.version;
  s.last_head_sha256 = head.signed_head->hash;
  s.last_content.reset();
  pass.set_anchor(head.version, head.signed_head->hash);
  if (auto ok = write_state(s); !ok) return fail(ok.error());
  (void)pass.send_receipt(head.version);
  auto after = rounds(access, pass, s);
  // The rounds report only merges of their own, so the merge made above is filled in when they had
  // none.
  if (after && !after->merge) after->merge = std::move(*merged);
  return TakenPassphrase{std::move(after), true};
}

SyncResult<SyncOutcome> RelaySync::replace_relay_copy_shared(vault::VaultSlot& slot,
                                                             const SameVault& same_vault) const {
  std::lock_guard work(shared_->work);
  SharedSlot access(vault::SharedVaultSlot(std::shared_ptr<void>(), &slot), same_vault);
  auto read = pass_state();
  if (!read) return fail(read.error());
  SyncState s = std::move(*read);
  // Only the session is built from the cleared state; `s` keeps the version really taken, which
  // overwrite needs for finding its base.
  SyncState base = s;
  forget_taken_head(base);
  auto session = shared_->connect(config_, base, access);
  if (!session) return fail(session.error());
  auto outcome = overwrite(access, **session, s);
  if (!outcome && (*session)->cancelled()) return fail(SyncError::vault(VaultErrorKind::Locked));
  // This computer's copy stands now: what was noted of the head it replaced no longer waits.
  if (outcome) shared_->heads->accepted();
  return outcome;
}

// Pushes this vault's copy over whatever the relay holds. Stopping is checked on each attempt, and
// a lost race leads to a new attempt with a freshly read base.
SyncResult<SyncOutcome> RelaySync::overwrite(VaultAccess& access, RelaySession& session, SyncState& s) const {
  for (int attempt = 0; attempt < kRelayAttempts; ++attempt) {
    if (shared_->stopped) return fail(SyncError::vault(VaultErrorKind::Locked));
    // The head is read only to build on it, unchecked: the copy this replaces is often the
    // one a pass refused. Its copy is never fetched or merged.
    auto version = session.replacement_base(s.last_remote_version);
    if (!version) return fail(version.error());
    // The head the owner had approved is the one this copy replaces.
    s.approved_head.reset();
    // Skipping is not allowed here, since the copy must go up even when the vault has not changed
    // since the last sync. Any result but Landed or Raced is therefore a State error.
    auto pushed = push_over(access, session, s, *version, false);
    if (!pushed) return fail(pushed.error());
    if (*pushed == Pushed::Raced) continue;
    if (*pushed != Pushed::Landed) return fail(SyncErrorKind::State);
    forget_refusal();
    SyncOutcome outcome;
    outcome.pushed = true;
    return outcome;
  }
  return fail(SyncErrorKind::RelayBusy);
}

// The loop shared by ordinary passes and the owner's decisions, run under the work lock. Each
// round reads the head, merges it if it is newer and pushes over exactly that version; a race lost
// in the push starts the next round, up to kRelayAttempts.
SyncResult<SyncOutcome> RelaySync::rounds(VaultAccess& access, RelaySession& session, SyncState& s) const {
  auto& relay = session.transport();
  SyncOutcome outcome;
  for (int attempt = 0; attempt < kRelayAttempts; ++attempt) {
    if (shared_->stopped) return fail(SyncError::vault(VaultErrorKind::Locked));
    auto state_now = relay.head();
    if (!state_now) return fail(state_now.error());
    if (state_now->kind != Kind::Empty && state_now->kind != Kind::Present) {
      return fail(SyncErrorKind::RelayUnreachable);
    }
    const bool present = state_now->kind == Kind::Present;
    // An empty relay counts as version 0. A vault that has taken version 5 therefore gets
    // StaleCopy from the next check instead of quietly starting the store anew.
    const std::uint64_t version = present ? state_now->head.version : 0;
    // A relay must never hand back less than this device already merged.
    if (version < s.last_remote_version) return fail(SyncErrorKind::StaleCopy);
    // The same version number with another hash means that two different copies claim one place in
    // the history, so neither merging nor pushing goes ahead.
    if (present && version == s.last_remote_version && state_now->head.signed_head && s.last_head_sha256 &&
        state_now->head.signed_head->hash != *s.last_head_sha256) {
      return fail(SyncErrorKind::ForkedCopy);
    }
    // With 5 recorded and 7 on the relay, the copy is merged and the state moves to 7, and the
    // push below then goes over 7.
    if (present && version > s.last_remote_version) {
      auto merged = take_head(access, session, s, state_now->head);
      if (!merged) return fail(merged.error());
      if (*merged) {
        // A lost race can bring a second merge in the same pass; combining the reports makes the
        // outcome cover both.
        outcome.merge = outcome.merge ? combine(std::move(*outcome.merge), std::move(**merged)) : std::move(**merged);
      }
    }

    // The push may be skipped as unchanged unless the session itself wants one.
    auto pushed = push_over(access, session, s, version, !session.wants_push());
    if (!pushed) return fail(pushed.error());
    // The other device's copy now has a higher version, so the next round merges it before pushing
    // again.
    if (*pushed == Pushed::Raced) continue;
    outcome.pushed = *pushed == Pushed::Landed;
    return outcome;
  }
  return fail(SyncErrorKind::RelayBusy);
}

// Prepares the copy while it has the vault, but uploads it after access.with has returned, so the
// vault is not held during the transfer. The state changes only when the copy landed or nothing
// needed sending.
SyncResult<RelaySync::Pushed> RelaySync::push_over(VaultAccess& access, RelaySession& session, SyncState& s,
                                                   std::uint64_t version, bool may_skip) const {
  std::optional<PushPlan> plan;
  auto prepared = access.with([&](vault::Vault& vault) -> SyncStatus {
    // The name typed for this computer when it joined the team, which the relay lists too.
    const std::string device = s.device_name.value_or(device_name());
    auto made = prepare_push(vault, may_skip, s.last_content, work_path(WorkKind::Push), device);
    if (!made) return fail(made.error());
    plan.emplace(std::move(*made));
    return {};
  });
  if (!prepared) return fail(prepared.error());
  // A plain digest in place of a copy means there is nothing to send. The state is still written,
  // which records the digest and the time of this sync.
  if (auto* digest = std::get_if<std::string>(&*plan)) {
    s.last_content = std::move(*digest);
    if (auto ok = write_state(s); !ok) return fail(ok.error());
    return Pushed::Unchanged;
  }
  auto& copy = std::get<PreparedCopy>(*plan);
  auto put = session.transport().put(copy.file.path(), copy.copy.file_sha256, version);
  // The relay no longer stands at `version`. Nothing in the state has changed, so the caller can
  // read the head and try again.
  if (!put && put.error() == SyncError(SyncErrorKind::PreconditionFailed)) return Pushed::Raced;
  if (!put) return fail(put.error());
  // Without a signed head there is no hash to record, and the next fork check would have nothing
  // to compare.
  if (!put->signed_head) return fail(SyncErrorKind::Damaged);
  s.last_remote_version = put->version;
  s.last_head_sha256 = put->signed_head->hash;
  session.set_anchor(put->version, put->signed_head->hash);
  s.last_content = codec::hex_encode(copy.copy.record_digest);
  if (auto ok = write_state(s); !ok) return fail(ok.error());
  return Pushed::Landed;
}

// Fetches, checks and merges one head. The state changes only after the merge succeeded, so a
// failure on the way leaves the head to be met again by a later pass, where a lasting refusal is
// answered from memory.
SyncResult<std::optional<vault::merge::MergeReport>> RelaySync::take_head(VaultAccess& access,
                                                                          RelaySession& session, SyncState& s,
                                                                          const transport::RemoteHead& head) const {
  if (!head.signed_head) return fail(SyncErrorKind::Damaged);
  const std::string& hash = head.signed_head->hash;
  // Asked before anything is downloaded, which is what saves the repeated fetch.
  if (auto known = remembered_refusal(hash)) return fail(*known);
  auto guard = work_file(WorkKind::Merge);
  if (!guard) return fail(guard.error());
  if (auto ok = state::ensure_private_dir(config_.state_dir); !ok) return fail(ok.error());
  auto fetched = session.transport().fetch(head, guard->path());
  if (!fetched) {
    remember(hash, fetched.error());
    return fail(fetched.error());
  }
  fetched->file.reset();
  // The relay signed this digest; bytes that differ were changed on the way or at rest.
  if (fetched->sha256 != codec::hex_encode(head.sha256)) {
    remember(hash, SyncErrorKind::Damaged);
    return fail(SyncErrorKind::Damaged);
  }
  // The step passed to access.with can return only a status, so the report is carried out through
  // this variable.
  std::optional<vault::merge::MergeReport> report;
  auto merged = access.with([&](vault::Vault& vault) -> SyncStatus {
    auto r = merge_mapped(vault.merge_from(guard->path()));
    if (!r) return fail(r.error());
    report = std::move(*r);
    return {};
  });
  if (!merged) {
    remember(hash, merged.error());
    return fail(merged.error());
  }
  s.last_content = synced_content(*report);
  s.last_remote_version = head.version;
  s.last_head_sha256 = hash;
  // Written before the receipt goes out, so the relay does not hear of a merge that this computer
  // has not recorded.
  if (auto ok = write_state(s); !ok) return fail(ok.error());
  session.set_anchor(head.version, hash);
  // A receipt that cannot be sent fails the pass, but the merge and the state stay, so the next
  // pass does not merge this head again.
  if (auto ok = session.send_receipt(head.version); !ok) return fail(ok.error());
  return report;
}

SyncResult<vault::merge::MergeReport> RelaySync::merge_copy_with_passphrase(VaultAccess& access,
                                                                            const fs::path& copy,
                                                                            std::string_view passphrase) const {
  std::optional<vault::merge::MergeReport> report;
  auto ok = access.with([&](vault::Vault& vault) -> SyncStatus {
    auto r = sync::merge_copy_with_passphrase(vault, copy, passphrase);
    if (!r) return fail(r.error());
    report = std::move(*r);
    return {};
  });
  if (!ok) return fail(ok.error());
  // The copy has been merged under the given passphrase, so an earlier refusal of it no longer
  // holds.
  forget_refusal();
  return std::move(*report);
}

SyncStatus RelaySync::rekey_to_copy(VaultAccess& access, const fs::path& copy, std::string_view passphrase) const {
  auto ok = access.with([&](vault::Vault& vault) { return sync::rekey_to_copy(vault, copy, passphrase); });
  // After a failed rekey the refusal stays, because the same head would still be refused.
  if (ok) forget_refusal();
  return ok;
}

}  // namespace tovrel::sync
