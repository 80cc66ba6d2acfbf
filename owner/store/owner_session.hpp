// The owner's session on the vault file open in the app: the one handle through which the
// window, the owner-wire answers and the desktop's request handlers reach the vault. It
// opens, creates, unlocks, locks and hands over vault files; every other operation passes
// one of its two gates, `unlocked` (no owner check) or `unlocked_for` (a fresh owner proof
// for exactly the operation's action under the current epoch); and it keeps the values the
// owner asked to see for a short while.
//
// Thread-safety: the session belongs to the GUI thread. Only the vault slot is shared
// (workers hold clones of its handle) and the search cache has a lock of its own. Lock
// order: vault slot, then the owner window, then the approval queue; the slot's lock is
// not re-entrant, so an operation that needs the vault twice releases it in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "broker/approvals/owner_gate.hpp"
#include "broker/approvals/queue.hpp"
#include "common/boot_clock.hpp"
#include "common/secret.hpp"
#include "owner/model/model_error.hpp"
#include "owner/store/item_views.hpp"
#include "owner/store/session_caches.hpp"
#include "vault/detect/detected.hpp"
#include "vault/items/history.hpp"
#include "vault/items/item_times.hpp"
#include "vault/items/totp.hpp"
#include "vault/store/slot.hpp"
#include "vault/vault.hpp"

namespace tovrel::owner::owner_store {

using broker::approvals::ApprovalQueue;
using broker::approvals::owner_auth::OwnerAction;
using broker::approvals::owner_auth::OwnerProof;
using broker::approvals::owner_window::OwnerWindow;
using vault::SharedVaultSlot;
using vault::Vault;

template <class T>
using ModelResult = std::expected<T, ModelError>;
using ModelStatus = std::expected<void, ModelError>;

// The monotonic clock of the session (injected in tests, so ages are exact).
using SessionClock = std::function<Instant()>;

// An owner proof passes this long after its check, this exact age included.
inline constexpr auto kOwnerProofLifetime = std::chrono::seconds(60);

inline constexpr std::string_view kLockReason = "The owner locked the vault before a decision. The run did not start.";
inline constexpr std::string_view kStopReason = "Tovrel stopped before the owner decided. The run did not start.";
inline constexpr std::string_view kSwitchReason =
    "The owner switched to another vault before a decision. The run did not start.";

// The slot's lock with an unlocked vault inside; the slot stays locked until it is dropped.
class VaultGuard {
 public:
  VaultGuard(std::unique_lock<std::mutex> lock, Vault& vault) : lock_(std::move(lock)), vault_(&vault) {}
  Vault& operator*() const { return *vault_; }
  Vault* operator->() const { return vault_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Vault* vault_;
};

// Takes the slot's lock and checks that an unlocked vault is inside.
[[nodiscard]] ModelResult<VaultGuard> unlocked(const SharedVaultSlot& slot);
// As `unlocked`, and the proof must be for `action`, under the vault's current epoch, at
// most 60 s old at `now`, with its window proof and window generation still holding.
[[nodiscard]] ModelResult<VaultGuard> unlocked_for(const SharedVaultSlot& slot, OwnerProof proof,
                                                   const OwnerAction& action, Instant now = BootClock::now());

// Owned text wiped when dropped, for a secret handed on to another owner.
class Ephemeral {
 public:
  Ephemeral() = default;
  explicit Ephemeral(SecretText text) : text_(std::move(text)) {}
  std::string_view view() const { return text_.view(); }
  // Moves the text out and leaves an empty one behind.
  SecretText into_zeroizing() { return std::exchange(text_, SecretText()); }

 private:
  SecretText text_;
};

using BeforeLock = std::function<void(Vault&)>;

// A vault taken out of the session with its path, to be put back or retired.
struct HeldVault {
  std::optional<Vault> vault;
  std::optional<std::filesystem::path> path;

  // Ends the waiting runs of an unlocked vault, lets `before_lock` see it, locks it and drops it.
  void retire(const BeforeLock* before_lock) &&;
};

// The passphrase rules for a new vault or a new passphrase.
[[nodiscard]] ModelStatus require_new_passphrase(std::string_view passphrase);
// Seconds since 1970 UTC; 0 before that.
std::uint64_t unix_now();

class OwnerSession {
 public:
  explicit OwnerSession(SessionClock clock = [] { return BootClock::now(); });
  OwnerSession(const OwnerSession&) = delete;
  OwnerSession& operator=(const OwnerSession&) = delete;

  // The vault's epoch while a file is open and unlocked.
  std::optional<vault::Epoch> epoch() const;
  // The open vault's own (canonical) path, locked or not.
  std::optional<std::filesystem::path> vault_path() const;
  bool is_locked() const;
  // The path as the caller gave it to open_file or create_file.
  const std::optional<std::filesystem::path>& path() const { return path_; }

  [[nodiscard]] ModelResult<VaultGuard> unlocked() const { return owner_store::unlocked(slot_); }
  [[nodiscard]] ModelResult<VaultGuard> unlocked_for(OwnerProof proof, const OwnerAction& action) const {
    return owner_store::unlocked_for(slot_, std::move(proof), action, clock_());
  }

  // Runs `f` on the vault, locked or not; none without a file.
  template <class F>
  auto with_vault(F&& f) const {
    using R = std::invoke_result_t<F, Vault&>;
    std::lock_guard lock(slot_->mutex);
    if constexpr (std::is_void_v<R>) {
      if (!slot_->vault) return false;
      std::forward<F>(f)(*slot_->vault);
      return true;
    } else {
      if (!slot_->vault) return std::optional<R>();
      return std::optional<R>(std::forward<F>(f)(*slot_->vault));
    }
  }

  [[nodiscard]] ModelStatus open_file(std::string_view path);
  [[nodiscard]] ModelStatus create_file(std::string_view path, std::string_view passphrase);
  void install(Vault vault, std::filesystem::path path);
  HeldVault detach();
  void attach(HeldVault held);
  // `same_generation`: the unlock began at `generation` and must still find the window there.
  [[nodiscard]] ModelStatus unlock_checked(std::string_view passphrase, bool same_generation,
                                           std::uint64_t generation, std::uint8_t check_kind);
  [[nodiscard]] ModelStatus lock_ending_runs(ApprovalQueue* queue, std::string_view reason);

  // ---- shown values ----
  const SecretText* revealed_value(std::uint64_t item, std::string_view field) const;
  void expire_reveals_at(Instant now);
  std::optional<std::chrono::nanoseconds> next_reveal_expiry() const;
  void forget_item_reveals(std::uint64_t item);
  void forget_all_reveals();

  // ---- item reading ----
  // The items matching `query` (exactly as given), served from the cache while the vault
  // state is unchanged.
  [[nodiscard]] ModelResult<std::vector<OwnerSummary>> search(std::string_view query);
  // The item screen's view; hidden details (not an error) with no file open or while locked.
  [[nodiscard]] ModelResult<OwnerDetails> details(std::int64_t item);
  // Names of the item's secret fields, in field order.
  [[nodiscard]] ModelResult<std::vector<std::string>> secret_fields(std::int64_t item);
  // Item id to archive time.
  [[nodiscard]] ModelResult<std::map<std::int64_t, std::int64_t>> archived();
  [[nodiscard]] ModelResult<bool> is_archived(std::int64_t item);
  [[nodiscard]] ModelResult<std::map<std::int64_t, vault::ItemTimes>> item_times();
  // Newest first, at most 200.
  [[nodiscard]] ModelResult<std::vector<vault::ItemEvent>> item_events(std::int64_t item, std::uint32_t limit);
  // Newest first, at most min(limit, 500).
  [[nodiscard]] ModelResult<std::vector<AgentActivityRow>> item_activity(std::int64_t item, std::uint32_t limit);
  [[nodiscard]] ModelResult<std::vector<AgentActivityRow>> activity(std::uint32_t limit);
  [[nodiscard]] ModelResult<bool> needs_review(std::int64_t item);
  // (id, title) by ascending id.
  [[nodiscard]] ModelResult<std::vector<std::pair<std::int64_t, std::string>>> items_needing_review();

  // ---- item writing ----
  [[nodiscard]] ModelResult<OwnerSummary> add_in_folder(const model::ItemDraft& draft, const SecretForm& form,
                                                         std::optional<std::string_view> folder);
  // Refused as a conflict when `revision` is not the item's current one.
  [[nodiscard]] ModelResult<OwnerSummary> update(std::int64_t item, std::uint64_t revision,
                                                  const model::ItemDraft& draft, const SecretForm& form);
  [[nodiscard]] ModelResult<OwnerSummary> add_imported(vault::ItemDraft draft);
  // Every credential found in the pasted text, added in one transaction.
  [[nodiscard]] ModelResult<std::vector<vault::ItemSummary>> add_detected(std::string_view text,
                                                                          std::optional<std::string_view> folder);
  [[nodiscard]] ModelResult<std::vector<vault::ItemSummary>> add_detected_items(
      std::span<const vault::detect::Detected> detected, std::optional<std::string_view> folder);
  [[nodiscard]] ModelResult<std::vector<add::AddedCredential>> added_credentials(
      std::span<const vault::ItemSummary> added);
  [[nodiscard]] ModelStatus archive(std::int64_t item);
  [[nodiscard]] ModelStatus unarchive(std::int64_t item, OwnerProof proof);
  [[nodiscard]] ModelStatus delete_item(std::int64_t item, std::uint64_t revision);
  [[nodiscard]] ModelStatus confirm_review(std::int64_t item, OwnerProof proof);

  // ---- one-time codes ----
  // Shows the field's seed for 30 s after a "Show a one-time code" check.
  [[nodiscard]] ModelStatus reveal_one_code_seed(std::uint64_t item, std::string_view field, OwnerProof proof);
  const SecretText* code_seed(std::uint64_t item, std::string_view field) const;
  void hide_code(std::uint64_t item, std::string_view field);
  // The current code after a "Copy a one-time code" check.
  [[nodiscard]] ModelResult<vault::otp::Totp::Code> copy_code(std::uint64_t item, std::string_view field,
                                                               OwnerProof proof);
  [[nodiscard]] ModelResult<bool> holds_setup_key(std::uint64_t item, std::string_view field) const;

  const SharedVaultSlot& slot() const { return slot_; }
  const OwnerWindow& window() const { return window_; }
  void set_before_lock(BeforeLock callback) { before_lock_ = std::move(callback); }
  Instant now() const { return clock_(); }
  RevealTable& reveals() { return reveals_; }
  RevealTable& code_seeds() { return code_seeds_; }
  SearchCache& search_cache() { return search_cache_; }

 private:
  const BeforeLock* before_lock() const { return before_lock_ ? &before_lock_ : nullptr; }

  SessionClock clock_;
  std::optional<std::filesystem::path> path_;
  OwnerWindow window_;
  SharedVaultSlot slot_;
  RevealTable reveals_;
  RevealTable code_seeds_;
  BeforeLock before_lock_;
  SearchCache search_cache_;
};

}  // namespace tovrel::owner::owner_store
