/*
 * Moves vault files into and out of the session's shared slot and guards access to the vault
 * inside. Operations reach it through `unlocked` or `unlocked_for`, which return a guard that
 * keeps the slot locked while the caller works. Opening, creating, unlocking and locking also drop
 * shown values and the search cache, so nothing shown under one vault state carries over to the
 * next. A vault that is replaced goes through HeldVault::retire, which ends its waiting runs
 * before locking it.
 */
#include "owner/store_session/owner_session.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tovrel::owner::owner_store {

namespace {

// Both limits are inclusive and are compared with size(), which counts bytes: 1024 bytes pass and
// 1025 are refused.
constexpr std::size_t kMinPassphrase = 12;
constexpr std::size_t kMaxPassphrase = 1024;
constexpr std::string_view kNoFile = "No vault file is open.";
constexpr std::string_view kOtherAction = "The owner check was for another action. Tovrel did nothing.";
constexpr std::string_view kLockedAfter = "The vault was locked after the owner check. Confirm again. Tovrel did nothing.";
constexpr std::string_view kTooOld = "The owner check is too old. Confirm again. Tovrel did nothing.";

ModelError path_required() { return fail("invalid_input", "A file path is required."); }

// The age check applies to any proof; the other two apply only when the proof carries a window
// proof or a recorded window generation. A proof at exactly 60 s still passes, because only a
// greater age fails.
bool proof_still_holds(const OwnerProof& proof, Instant now) {
  if (now - proof.issued_at > kOwnerProofLifetime) return false;
  if (proof.window_proof && !proof.window_proof->valid()) return false;
  if (proof.window && proof.window->window.generation() != proof.window->generation) return false;
  return true;
}

}  // namespace

// The lock moves into the guard, so the vault cannot be locked or swapped through the slot while
// the caller holds it. On an error the local lock is released on return.
ModelResult<VaultGuard> unlocked(const SharedVaultSlot& slot) {
  std::unique_lock lock(slot->mutex);
  if (!slot->vault) return std::unexpected(fail("vault_locked", kNoFile));
  if (slot->vault->is_locked()) return std::unexpected(fail("vault_locked", "The vault is locked."));
  return VaultGuard(std::move(lock), *slot->vault);
}

// The proof is checked after the slot is taken and the same guard is returned, so the epoch that
// was checked is the one the caller works under. Checking before taking the lock would let another
// thread lock the vault in between.
ModelResult<VaultGuard> unlocked_for(const SharedVaultSlot& slot, OwnerProof proof, const OwnerAction& action,
                                     Instant now) {
  auto guard = unlocked(slot);
  if (!guard) return guard;
  if (auto checked = check_proof(**guard, proof, action, now); !checked) return std::unexpected(checked.error());
  return guard;
}

// The order picks the message when several checks fail: a wrong action is reported before a
// changed epoch, and that before age. The error code is the same for all three.
ModelStatus check_proof(Vault& vault, const OwnerProof& proof, const OwnerAction& action, Instant now) {
  if (!(proof.action == action)) return std::unexpected(fail("owner_check_required", kOtherAction));
  if (proof.session != vault.epoch()) return std::unexpected(fail("owner_check_required", kLockedAfter));
  if (!proof_still_holds(proof, now)) return std::unexpected(fail("owner_check_required", kTooOld));
  return {};
}

// Callers run this on a vault already taken out of the slot, without the slot's lock. Waits are
// ended first, then the callback runs, then the vault is locked, because the first two need it
// unlocked.
void HeldVault::retire(const BeforeLock* before_lock) && {
  if (vault && !vault->is_locked()) {
    // The runs waiting on this vault cannot be answered once it is gone.
    (void)vault->end_recorded_waits(kSwitchReason, false);
    if (before_lock && *before_lock && !vault->is_locked()) (*before_lock)(*vault);
    (void)vault->lock();  // the vault is dropped below in any case
  }
  vault.reset();
  path.reset();
}

// Applies to new passphrases only; unlock_checked refuses just an empty one, so tightening these
// rules does not shut out an existing vault.
ModelStatus require_new_passphrase(std::string_view passphrase) {
  if (passphrase.empty()) return std::unexpected(fail("invalid_input", "Type the passphrase."));
  if (passphrase.size() < kMinPassphrase) {
    return std::unexpected(
        fail("invalid_input", fmt::format("The passphrase must have a minimum of {} characters.", kMinPassphrase)));
  }
  if (passphrase.size() > kMaxPassphrase) {
    return std::unexpected(
        fail("invalid_input", fmt::format("The passphrase must have a maximum of {} bytes.", kMaxPassphrase)));
  }
  if (passphrase.find('\0') != std::string_view::npos || passphrase.starts_with("x'") ||
      passphrase.starts_with("X'")) {
    return std::unexpected(
        fail("invalid_input", "The passphrase cannot start with x' or X'. It cannot contain a NUL character."));
  }
  return {};
}

// std::time reports failure as -1, which would become a huge number when cast to unsigned; it
// gives 0 instead.
std::uint64_t unix_now() {
  const std::time_t now = std::time(nullptr);
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// The slot exists from the start, empty, so the methods can use slot_ without a null check and
// test only for a vault inside.
OwnerSession::OwnerSession(SessionClock clock)
    : clock_(std::move(clock)), slot_(std::make_shared<vault::VaultSlot>()) {}

std::optional<vault::Epoch> OwnerSession::epoch() const {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->vault || slot_->vault->is_locked()) return std::nullopt;
  return slot_->vault->epoch();
}

std::optional<std::filesystem::path> OwnerSession::vault_path() const {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->vault) return std::nullopt;
  return slot_->vault->path();
}

bool OwnerSession::is_locked() const {
  std::lock_guard lock(slot_->mutex);
  return !slot_->vault || slot_->vault->is_locked();
}

// The old vault is set aside, not locked, until the new file has opened. If opening fails it goes
// back as it was, but the shown values and the owner window's reuse are already gone.
ModelStatus OwnerSession::open_file(std::string_view path) {
  if (path.empty()) return std::unexpected(path_required());
  HeldVault held = detach();
  auto opened = Vault::open(std::filesystem::path(path));
  if (!opened) {
    attach(std::move(held));
    return std::unexpected(map_err(opened.error()));
  }
  // detach has emptied the slot, so install finds no vault to retire; the old one is retired on
  // the next line.
  install(std::move(*opened), std::filesystem::path(path));
  std::move(held).retire(before_lock());
  return {};
}

// The current vault stays in the slot until the new file exists, so a failure here changes nothing
// in the session. install then retires the old vault.
ModelStatus OwnerSession::create_file(std::string_view path, std::string_view passphrase) {
  if (path.empty()) return std::unexpected(path_required());
  if (auto ok = require_new_passphrase(passphrase); !ok) return ok;
  auto created = Vault::create(std::filesystem::path(path), passphrase);
  if (!created) return std::unexpected(map_err(created.error()));
  install(std::move(*created), std::filesystem::path(path));
  return {};
}

void OwnerSession::install(Vault vault, std::filesystem::path path) {
  forget_all_reveals();
  HeldVault old;
  {
    // Only the swap happens under the lock. Retiring the old vault can run the callback and end
    // waits, and workers sharing the slot need not wait for that.
    std::lock_guard lock(slot_->mutex);
    old.vault = std::exchange(slot_->vault, std::optional<Vault>(std::move(vault)));
  }
  std::move(old).retire(before_lock());
  path_ = std::move(path);
}

HeldVault OwnerSession::detach() {
  window_.invalidate_for("explicit_invalidation");
  forget_all_reveals();
  HeldVault held;
  {
    std::lock_guard lock(slot_->mutex);
    held.vault = std::exchange(slot_->vault, std::nullopt);
  }
  held.path = std::exchange(path_, std::nullopt);
  return held;
}

// A vault still in the slot would be dropped without retire, so its waits would not be ended. Call
// this after detach, when the slot is empty. `dropped` lives outside the inner block so that its
// destructor runs after the slot is released.
void OwnerSession::attach(HeldVault held) {
  search_cache_.reset();
  std::optional<Vault> dropped;
  {
    std::lock_guard lock(slot_->mutex);
    dropped = std::exchange(slot_->vault, std::move(held.vault));
  }
  path_ = std::move(held.path);
}

// begin_unlock starts the attempt, and the value it returns is handed to seed once the vault is
// unlocked. `generation` counts only with `same_generation` set.
ModelStatus OwnerSession::unlock_checked(std::string_view passphrase, bool same_generation, std::uint64_t generation,
                                         std::uint8_t check_kind) {
  const auto expected = same_generation ? std::optional<std::uint64_t>(generation) : std::nullopt;
  const auto fresh = window_.begin_unlock(expected);
  if (!fresh) return std::unexpected(fail("owner_check_changed", "The session on this computer changed during unlock. Confirm again."));
  // This comes before the passphrase is looked at, so even an empty or wrong one hides the shown
  // values.
  forget_all_reveals();
  if (passphrase.empty()) return std::unexpected(fail("invalid_input", "Type the passphrase."));
  std::lock_guard lock(slot_->mutex);
  if (!slot_->vault) return std::unexpected(fail("vault_locked", kNoFile));
  if (auto ok = slot_->vault->unlock(passphrase); !ok) return std::unexpected(map_err(ok.error()));
  window_.seed(slot_->vault->epoch(), check_kind, *fresh);
  (void)slot_->vault->prune_previous_values();  // housekeeping; the unlock stands without it
  return {};
}

// The slot is held to the end, so the queue is invalidated after the vault work and in the
// documented lock order. That happens even with no vault open or when locking fails; only a
// failure of the lock itself is returned.
ModelStatus OwnerSession::lock_ending_runs(ApprovalQueue* queue, std::string_view reason) {
  window_.invalidate_for("explicit_invalidation");
  forget_all_reveals();
  std::lock_guard lock(slot_->mutex);
  ModelStatus result;
  if (slot_->vault) {
    Vault& vault = *slot_->vault;
    const bool connected = vault.connection().has_value();
    if (connected) (void)vault.end_recorded_waits(reason, false);
    // Unlike in retire, the callback runs here with the slot's lock held, so it must use the vault
    // it is given and never take the slot itself.
    if (before_lock_ && !vault.is_locked()) before_lock_(vault);
    if (auto ok = vault.lock(); !ok) result = std::unexpected(map_err(ok.error()));
  }
  if (queue) queue->invalidate_all();
  return result;
}

const SecretText* OwnerSession::revealed_value(std::uint64_t item, std::string_view field) const {
  return reveals_.live(item, field, clock_());
}

void OwnerSession::expire_reveals_at(Instant now) {
  reveals_.expire_at(now);
  code_seeds_.expire_at(now);
}

// One clock reading serves both tables, so their remaining times compare fairly: with 12 s left in
// one and 5 s in the other the answer is 5 s. With nothing shown it is none.
std::optional<std::chrono::nanoseconds> OwnerSession::next_reveal_expiry() const {
  const Instant now = clock_();
  auto a = reveals_.next_expiry(now);
  auto b = code_seeds_.next_expiry(now);
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

void OwnerSession::forget_item_reveals(std::uint64_t item) {
  reveals_.forget_item(item);
  code_seeds_.forget_item(item);
}

// Also drops the cached search results, which forget_item_reveals leaves alone.
void OwnerSession::forget_all_reveals() {
  reveals_.clear();
  code_seeds_.clear();
  search_cache_.reset();
}

}  // namespace tovrel::owner::owner_store
