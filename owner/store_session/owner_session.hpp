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
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "broker/approval_queue/owner_gate.hpp"
#include "broker/approval_queue/queue.hpp"
#include "browser/site.hpp"
#include "common/boot_clock.hpp"
#include "common/secret.hpp"
#include "owner/model/model_error.hpp"
#include "owner/store_session/item_views.hpp"
#include "owner/store_session/session_caches.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/detect/detected.hpp"
#include "vault/items_store/folders.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/items_store/totp.hpp"
#include "vault/storage/slot.hpp"
#include "vault/vault.hpp"

namespace tovrel::owner::owner_store {

using broker::approvals::ApprovalQueue;
using broker::approvals::owner_auth::OwnerAction;
using broker::approvals::owner_auth::OwnerProof;
using broker::approvals::owner_window::OwnerWindow;
using vault::SharedVaultSlot;
using vault::Vault;

namespace decisions {
struct AgentActivity;  // owner/store_session/agents.hpp
}
struct Suggestion;       // owner/store_session/corrections.hpp
struct CompanionStatus;  // owner/store_session/credential_requests.hpp
struct DeclarationForm;  // owner/store_session/declarations.hpp
struct ConnectorRow;
struct BoundItem;
namespace browser {
struct SystemLogin;  // owner/store_session/autofill_logins.hpp
struct PasskeyItem;  // owner/store_session/passkeys.hpp
}  // namespace browser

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

// The proof checks of `unlocked_for` on a vault whose slot the caller already holds.
[[nodiscard]] ModelStatus check_proof(Vault& vault, const OwnerProof& proof, const OwnerAction& action, Instant now);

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

using PageRef = tovrel::browser::site::Page;
using PageLoginRow = browser::PageLogin;
using PageFill = browser::FillValues;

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

  // ---- the vault file ----
  // Re-keys the open vault; the sentences of a failure say which passphrase opens it now.
  [[nodiscard]] ModelStatus change_passphrase(std::string_view current, std::string_view fresh,
                                              std::string_view repeated);
  // The checks of a passphrase change and what must happen before its re-key (the owner
  // window's reuse ends, revealed values are forgotten); `rekey` may then run on a task.
  [[nodiscard]] ModelStatus begin_passphrase_change(std::string_view current, std::string_view fresh,
                                                    std::string_view repeated);
  // Re-keys the vault in `slot`, holding the slot for the whole re-key; any thread.
  [[nodiscard]] static ModelStatus rekey(const SharedVaultSlot& slot, std::string_view current, std::string_view fresh);
  // Writes an encrypted copy; the vault is locked afterwards. With a proof it must be for
  // "Back up Tovrel" to exactly this destination.
  [[nodiscard]] ModelStatus backup_inner(std::string_view destination, std::optional<OwnerProof> proof);
  // Makes a backup the open vault as a new file at `new_path`, locked.
  [[nodiscard]] ModelStatus restore(std::string_view backup, std::string_view new_path, std::string_view passphrase);
  // Conflict copy id to the id of the item it was copied from (none: that item is gone).
  [[nodiscard]] ModelResult<std::map<std::int64_t, std::optional<std::int64_t>>> conflict_copies();
  // Whether saving the form would change nothing.
  [[nodiscard]] ModelResult<bool> is_unchanged(std::int64_t item, const model::ItemDraft& draft,
                                               const SecretForm& form);

  // ---- folder placement ----
  // The folder a typed path names ("Work / Cloud//AWS"); none is the top level. With
  // `create`, missing folders are made level by level, each in its own transaction.
  [[nodiscard]] ModelResult<std::optional<std::string>> folder_by_path(std::string_view path, bool create);
  [[nodiscard]] ModelStatus move_folder(std::string_view folder, std::optional<std::string_view> parent);
  // All or none; the moves can be undone while the vault keeps its epoch.
  [[nodiscard]] ModelResult<std::vector<vault::ItemFolderMove>> move_items_to_folder(
      std::span<const std::int64_t> items, std::optional<std::string_view> folder);
  [[nodiscard]] ModelStatus undo_item_folder_moves(std::span<const vault::ItemFolderMove> moves);

  // ---- access requests, operations and patterns ----
  // Newest first, at most 100.
  [[nodiscard]] ModelResult<std::vector<vault::access::AccessRequest>> access_requests(bool open_only);
  // A command-run grant for exactly the request's agent and item, after a check for that
  // grant; `bouncer`: the bouncer decides each run instead of the owner.
  [[nodiscard]] ModelStatus grant_access_request(std::int64_t request, std::optional<std::string_view> project_dir,
                                                 bool bouncer, OwnerProof proof);
  [[nodiscard]] ModelStatus deny_access_request(std::int64_t request);
  [[nodiscard]] ModelStatus allow_operation(std::int64_t agent, std::int64_t item, std::string_view operation,
                                            OwnerProof proof);
  [[nodiscard]] ModelStatus remove_operation(std::int64_t agent, std::int64_t item, std::string_view operation);
  [[nodiscard]] ModelResult<std::vector<vault::learning::PatternRecord>> patterns();
  [[nodiscard]] ModelStatus remove_pattern(std::int64_t pattern);
  // Denies a waiting question and tightens the agent: 0 never, 1 always ask, 2 revoke.
  // False when the question no longer waits.
  [[nodiscard]] ModelResult<bool> deny_stricter(ApprovalQueue& queue, std::uint64_t question,
                                                std::uint8_t strictness);
  [[nodiscard]] ModelResult<std::optional<vault::learning::DecisionRecord>> decision_record(std::uint64_t decision);
  [[nodiscard]] ModelResult<vault::WeekCounts> week_counts();

  // ---- corrections, suggestions and evaluation scopes ----
  [[nodiscard]] ModelResult<std::vector<Suggestion>> open_suggestions();
  // Accepts (`ignore` clear) or ignores an open correction; without a proof only answers
  // that keep the bouncer as careful. Answers the environment the answer leads to.
  [[nodiscard]] ModelResult<std::optional<vault::agents::Environment>> answer_correction(
      std::int64_t correction, std::int64_t item, bool ignore, std::optional<vault::agents::Environment> environment,
      std::optional<OwnerProof> proof);
  // Whether answer_correction would refuse this answer without a proof.
  bool answer_needs_check(std::int64_t correction, bool ignore,
                          std::optional<vault::agents::Environment> environment) const;
  [[nodiscard]] ModelResult<vault::suggestions::SuggestionStats> suggestion_stats();
  [[nodiscard]] ModelResult<std::vector<vault::bouncer_scopes::EvaluationScope>> evaluation_scopes(std::int64_t item);
  [[nodiscard]] ModelResult<bool> remove_evaluation_scope(std::int64_t scope);
  [[nodiscard]] ModelResult<bool> remove_listed_item(std::int64_t agent, std::int64_t item);

  // ---- credential requests and companion settings ----
  // Saves the owner's value for an open request and settles it, in one transaction.
  [[nodiscard]] ModelResult<vault::ItemSummary> save_credential_request(std::int64_t request,
                                                                        const vault::detect::Detected& detected,
                                                                        std::optional<std::string_view> folder);
  [[nodiscard]] ModelResult<std::vector<vault::agent_items::CredentialRequest>> open_credential_requests();
  [[nodiscard]] ModelStatus dismiss_credential_request(std::int64_t request);
  [[nodiscard]] ModelResult<CompanionStatus> companion_status();
  [[nodiscard]] ModelResult<std::vector<vault::companion::CompanionDevice>> companion_devices();
  [[nodiscard]] ModelStatus set_companion_enabled(bool on);
  [[nodiscard]] ModelResult<bool> remove_companion_device(std::string_view device);
  [[nodiscard]] ModelStatus reset_companion_pairing();

  // ---- grants, command-run grants and rules ----
  // (item id, operation), ordered.
  [[nodiscard]] ModelResult<std::set<std::pair<std::uint64_t, std::string>>> grants(std::int64_t agent);
  [[nodiscard]] ModelResult<std::vector<vault::agents::ExecGrant>> exec_grants(std::int64_t agent);
  // `place`: a project directory, or none for any folder; `allow`: the bouncer decides.
  [[nodiscard]] ModelStatus set_exec_grant(std::int64_t agent, std::int64_t item,
                                           std::optional<std::string_view> place, bool allow, OwnerProof proof);
  [[nodiscard]] ModelStatus set_exec_grants(std::int64_t agent, std::span<const std::uint64_t> items,
                                            std::optional<std::string_view> place, bool allow, OwnerProof proof);
  [[nodiscard]] ModelStatus remove_exec_grant(std::int64_t agent, std::int64_t item);
  [[nodiscard]] ModelStatus set_exec_rule(std::int64_t agent, std::int64_t item, const vault::agents::ExecRule& rule,
                                          OwnerProof proof);

  // ---- declarations, connectors and environment bindings ----
  [[nodiscard]] ModelResult<std::optional<vault::agents::Declaration>> declaration(std::int64_t item);
  [[nodiscard]] ModelResult<DeclarationForm> declaration_form(std::int64_t item);
  [[nodiscard]] ModelStatus set_declaration(std::int64_t item, const DeclarationForm& form, OwnerProof proof);
  // The known hosts of the item's declared provider; empty on any failure.
  std::vector<std::string> suggested_placeholder_hosts(std::int64_t item);
  [[nodiscard]] ModelResult<std::vector<ConnectorRow>> connectors();
  [[nodiscard]] ModelResult<std::optional<vault::agents::Destination>> connector(std::int64_t item);
  [[nodiscard]] ModelStatus set_connector(std::int64_t item, std::string_view profile, std::string_view base_url,
                                          OwnerProof proof);
  // Also removes every operation grant on the item.
  [[nodiscard]] ModelStatus clear_connector(std::int64_t item);
  [[nodiscard]] ModelResult<std::optional<vault::agents::EnvBinding>> env_binding(std::int64_t item);
  // `hosts`: deliver a placeholder that the run proxy swaps only toward these hosts.
  [[nodiscard]] ModelStatus set_env_binding(std::int64_t item, std::string_view name, std::string_view field,
                                            const std::optional<std::vector<std::string>>& hosts, OwnerProof proof);
  // Also removes every command-run grant on the item.
  [[nodiscard]] ModelStatus clear_env_binding(std::int64_t item);
  [[nodiscard]] ModelResult<std::vector<BoundItem>> env_bound_items();
  [[nodiscard]] ModelResult<std::optional<vault::agents::EnvBinding>> process_binding(std::int64_t item);
  // Answers a waiting run's question by saying which environment the item serves.
  [[nodiscard]] ModelStatus correct_environment(ApprovalQueue& queue, const broker::approvals::PendingRun& run,
                                                std::int64_t item, vault::agents::Environment environment,
                                                OwnerProof proof);

  // ---- shown values ----
  const SecretText* revealed_value(std::uint64_t item, std::string_view field) const;
  void expire_reveals_at(Instant now);
  std::optional<std::chrono::nanoseconds> next_reveal_expiry() const;
  void forget_item_reveals(std::uint64_t item);
  void forget_all_reveals();

  // ---- showing and copying ----
  // Shows every secret value of the item (code seeds aside) for 30 s after a "Show a
  // secret" check; "revealed" is recorded first.
  [[nodiscard]] ModelResult<OwnerDetails> reveal(std::int64_t item, OwnerProof proof);
  // One field's value for the clipboard after a "Copy a secret" check for this revision.
  [[nodiscard]] ModelResult<SecretText> copy_field(std::int64_t item, std::string_view field, std::int64_t revision,
                                                   OwnerProof proof);
  // Whether `copy_field` would hand the value out; no owner check. False on any failure.
  bool can_copy_field(std::int64_t item, std::string_view field, std::int64_t revision);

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

  // ---- agents ----
  [[nodiscard]] ModelResult<std::vector<vault::agents::AgentSummary>> agents();
  [[nodiscard]] ModelResult<vault::agents::RegisteredAgent> register_agent(std::string_view name);
  // A new token, and with `sees_all` sight of every name too, in one vault transaction.
  [[nodiscard]] ModelResult<SecretText> connect_agent(std::int64_t agent, bool sees_all, OwnerProof proof);
  // Registers the agent `name` only now that the owner check for its first token passed
  // (proof for agent 0), and gives it that token: a cancelled check leaves no agent behind.
  [[nodiscard]] ModelResult<vault::agents::RegisteredAgent> connect_new_agent(std::string_view name, bool sees_all,
                                                                             OwnerProof proof);
  [[nodiscard]] ModelResult<SecretText> rotate_agent_token(std::int64_t agent, OwnerProof proof);
  [[nodiscard]] ModelStatus revoke_agent(std::int64_t agent);
  // Turning it on needs the proof; turning it off needs none.
  [[nodiscard]] ModelStatus set_agent_sees_all(std::int64_t agent, bool sees_all, std::optional<OwnerProof> proof);
  [[nodiscard]] ModelResult<bool> agent_sees_all(std::int64_t agent);
  // Newest first, at most min(limit, 500).
  [[nodiscard]] ModelResult<std::vector<AgentActivityRow>> agent_activity(std::int64_t agent, std::uint32_t limit);
  // Each agent's week, in agent id order, with at most `recent` of its newest uses.
  [[nodiscard]] ModelResult<std::vector<decisions::AgentActivity>> agents_activity(std::uint32_t recent);
  [[nodiscard]] ModelStatus set_agent_note(std::int64_t agent, std::string_view note);
  [[nodiscard]] ModelResult<std::uint32_t> token_lifetime_days();
  // The days stored, from the typed text.
  [[nodiscard]] ModelResult<std::uint32_t> set_token_lifetime_days(std::string_view typed, OwnerProof proof);

  // ---- browser logins ----
  // Defined in browser_logins.hpp; declared here as the session's own operations.
  [[nodiscard]] ModelResult<std::vector<PageLoginRow>> all_logins_for_page(const PageRef& page);
  // At most 50 whose username begins with the trimmed, lower-cased typed text.
  [[nodiscard]] ModelResult<std::vector<PageLoginRow>> suggestions_for_page(const PageRef& page,
                                                                            std::string_view typed);
  [[nodiscard]] ModelResult<std::optional<PageLoginRow>> login_with_username(const PageRef& page,
                                                                             std::string_view username);
  [[nodiscard]] ModelResult<PageLoginRow> page_login(std::int64_t item, const PageRef& page);
  [[nodiscard]] ModelResult<std::pair<PageLoginRow, std::int64_t>> page_login_update_target(
      std::int64_t item, const PageRef& page, std::string_view username);
  [[nodiscard]] ModelResult<PageFill> fill_login(std::int64_t item, const PageRef& page, OwnerProof proof);
  [[nodiscard]] ModelStatus record_fill(std::int64_t item, std::string_view where);
  [[nodiscard]] ModelResult<std::int64_t> save_login(std::string_view title, std::string_view username,
                                                      SecretText password, const PageRef& page, OwnerProof proof);
  struct CreatedLogin {
    std::int64_t id = 0;
    std::string username;
    SecretText password;
  };
  [[nodiscard]] ModelResult<CreatedLogin> create_login(std::string_view title, std::string_view username,
                                                        const PageRef& page, std::uint32_t length, bool symbols,
                                                        OwnerProof proof);
  [[nodiscard]] ModelResult<std::int64_t> add_page_login(std::string_view title, std::string_view username,
                                                          const PageRef& page, const SecretForm& form,
                                                          OwnerProof proof, const OwnerAction& action);
  [[nodiscard]] ModelResult<std::int64_t> update_page_login(std::int64_t item, std::int64_t revision,
                                                             std::string_view username, SecretText password,
                                                             const PageRef& page, OwnerProof proof);
  struct PageCode {
    std::string title;
    std::string field;
    std::int64_t item = 0;
  };
  [[nodiscard]] ModelResult<PageCode> page_code(std::int64_t item, const PageRef& page,
                                                 std::optional<std::string_view> field);
  [[nodiscard]] ModelResult<vault::otp::Totp::Code> fill_code(std::int64_t item, std::string_view field,
                                                               const PageRef& page, OwnerProof proof);

  // ---- AutoFill logins and codes ----
  // Every active login, by ascending id; one unreadable login fails the list.
  [[nodiscard]] ModelResult<std::vector<browser::SystemLogin>> system_logins();
  [[nodiscard]] ModelResult<std::optional<browser::SystemLogin>> system_login(std::int64_t item);
  // The login's username and password after an AutoFill "Fill a password" check; the
  // title must still be the one the owner confirmed.
  [[nodiscard]] ModelResult<PageFill> system_fill(std::string_view request, std::int64_t item, std::string_view title,
                                                  OwnerProof proof);
  [[nodiscard]] ModelResult<vault::otp::Totp::Code> system_code(std::string_view request, std::int64_t item,
                                                                std::string_view field, OwnerProof proof);

  // ---- passkeys ----
  [[nodiscard]] ModelResult<std::vector<vault::passkey::PasskeyInfo>> all_passkeys();
  // The relying party's passkeys, only the allowed credential ids when any are given.
  [[nodiscard]] ModelResult<std::vector<vault::passkey::PasskeyInfo>> passkeys_for(
      std::string_view rp_id, std::span<const std::vector<std::uint8_t>> allowed);
  [[nodiscard]] ModelResult<std::optional<vault::passkey::PasskeyInfo>> passkey_of(
      std::int64_t item, std::string_view rp_id, std::span<const std::uint8_t> credential);
  [[nodiscard]] ModelResult<std::optional<browser::PasskeyItem>> passkey_item(std::int64_t item);
  // The page's login with that username and its revision, when it holds no passkey yet.
  [[nodiscard]] ModelResult<std::optional<std::pair<PageLoginRow, std::int64_t>>> passkey_attach_target(
      const PageRef& page, std::string_view username);
  // After a "Remove a passkey" check for this revision; a login without a password goes whole.
  [[nodiscard]] ModelStatus remove_passkey(std::int64_t item, std::int64_t revision, OwnerProof proof);
  // Signs the assertion that a confirmed "Sign in with a passkey" action carries; the
  // caller builds the action from the site's request and passes back the value the owner
  // confirmed. A large-blob write it asks for happens after the signature.
  [[nodiscard]] ModelResult<vault::passkey::PasskeyAssertion> sign_passkey(const OwnerAction& action,
                                                                           OwnerProof proof);
  // Creates the passkey that a confirmed "Create a passkey" action carries.
  [[nodiscard]] ModelResult<vault::passkey::PasskeyCreated> create_passkey(const OwnerAction& action,
                                                                           OwnerProof proof);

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
  RevealTable& code_seeds() {
    return code_seeds_;
  }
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
