// A vault: one SQLCipher database file and the object that stands for it while the
// program works with it.
//
// A Vault owns the file's lock file for its whole life, and holds the vault file itself
// open under a lock as well, so one process (and one Vault in that process) is the only
// user of the file even when its lock file is taken away, and unlock opens only that file. While unlocked it holds the one working
// connection; without it every store operation answers Locked. Every lock, and so every
// unlock, ends the deliveries of the previous unlocked period, runs the registered
// end-of-session work, empties the scoped-access permits and renews the 32-byte epoch:
// nothing decided under one unlocked period takes effect in the next.
//
// Thread-safety: a Vault is not synchronised, except for its delivery fence and lock
// probe. Callers share the open vault through one mutex-guarded slot and hold that mutex
// for the whole of each operation. A DeliveryFence is made under that mutex and used after
// it is released.
//
// Store operations of the other modules are member functions declared below in one block
// per module and implemented in that module's own .cpp file. Their records are only named
// here; a caller includes the header of the module whose records it uses.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
// Held by value: the scoped-access permits, the lock file, and the schema version that
// new files get.
#include "vault/access/access_once_runtime.hpp"
#include "vault/storage/schema.hpp"
#include "vault/storage/vault_files.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {

// The records the members below take and return. Each is defined in its module's header
// (named beside it), which a caller includes for the records it uses.
enum class ActionKind;  // vault/records_usage/stored_action_kind.hpp
struct Place;           // vault/items_store/items.hpp
struct ItemRef;
struct ItemEvent;  // vault/items_store/history.hpp
struct Folder;     // vault/items_store/folders.hpp
struct ItemFolderMove;
struct ItemTimes;  // vault/items_store/item_times.hpp
struct WeekCounts;
struct AgentFacts;
namespace otp {
struct Totp;  // vault/items_store/totp.hpp
}
struct DayRate;
struct ProjectRef;  // vault/learning_store/owner_answers.hpp

namespace access {  // vault/access/access.hpp
struct AccessRequest;
struct CatalogEntry;
}  // namespace access
namespace access_once {  // vault/access/access_once.hpp
struct AccessRecord;
struct AccessStatus;
}  // namespace access_once
namespace access_request {  // vault/access/access_request_card.hpp
enum class Choice;
struct Card;
struct Receipt;
}  // namespace access_request
namespace add {  // vault/items_store/add.hpp
struct ItemOrigin;
}  // namespace add
namespace agent_items {  // vault/agent_items/agent_items.hpp
struct AgentItem;
struct Correction;
enum class CorrectionClause;
enum class CorrectionKind;
struct CredentialRequest;
struct ItemDescription;
struct NewCredentialRequest;
enum class RequestClause;
}  // namespace agent_items
namespace agents {
struct AgentSummary;  // vault/agent_records/agents.hpp
struct RegisteredAgent;
struct Declaration;  // vault/agent_records/declaration.hpp
enum class Environment : std::uint8_t;
struct Destination;  // vault/agent_records/bindings.hpp
struct EnvBinding;
struct ExecGrant;  // vault/agent_records/grants.hpp
struct GrantSummary;
struct ExecRule;     // vault/agent_records/exec_rule.hpp
struct NewActivity;  // vault/agent_records/activity.hpp
}  // namespace agents
namespace answers {  // vault/learning_store/owner_answers.hpp
struct OwnerAnswer;
}  // namespace answers
namespace bouncer_host {  // vault/learning_store/bouncer_host.hpp
struct BouncerHost;
struct BouncerHostChange;
}  // namespace bouncer_host
namespace bouncer_log {  // vault/learning_store/bouncer_log.hpp
struct LogRow;
}  // namespace bouncer_log
namespace bouncer_scopes {  // vault/learning_store/bouncer_scopes.hpp
struct EvaluationConfirmation;
struct EvaluationScope;
}  // namespace bouncer_scopes
namespace candidate {  // vault/learning_store/candidate.hpp
struct CandidateRecord;
struct ModelActivation;
struct NewCandidate;
struct OwnerDecisionCounts;
struct ShadowEntry;
struct ShadowSummary;
}  // namespace candidate
namespace cloud {  // vault/device_records/cloud_device_records.hpp
struct CloudAgent;
struct CloudAgentLink;
struct CloudNodeSetting;
struct NewCloudRun;
enum class NodeText : std::uint8_t;
enum class NodeOptionalInt : std::uint8_t;
enum class NodeInt : std::uint8_t;
}  // namespace cloud
namespace companion {  // vault/device_records/companion_records.hpp
class AddDeviceError;
struct CompanionCertificate;
class PairingConsent;
struct CompanionDevice;
struct CompanionSetting;
struct DeviceKeys;
}  // namespace companion
namespace detect {  // vault/detect/detected.hpp
struct Detected;
}  // namespace detect
namespace exceptions {  // vault/agent_records/exceptions.hpp
struct AgentException;
enum class ExceptionKind : std::uint8_t;
}  // namespace exceptions
namespace learning {  // vault/learning_store/learning.hpp
struct BouncerCounts;
struct CalibrationRecord;
struct DecisionContext;
struct DecisionEntry;
struct DecisionRecord;
struct PatternKey;
struct PatternRecord;
}  // namespace learning
namespace passkey {
struct PasskeyInfo;  // vault/items_store/passkey_listing.hpp
struct StoredPasskey;  // vault/items_store/passkey_fields.hpp
class PasskeyError;
struct NewPasskey;  // vault/items_store/passkey_records.hpp
struct PasskeyCreated;
struct PasskeyAssertion;
struct PasskeyAssertionExtensions;
}  // namespace passkey
namespace policy {  // vault/declarations/policy.hpp
struct DeclarationSources;
}  // namespace policy
namespace providers {  // vault/providers/suggestion.hpp
struct Suggestion;
}  // namespace providers
namespace connect {  // vault/device_records/connect_pending.hpp
struct PendingConnect;
}  // namespace connect
namespace questions {  // vault/device_records/question_keys.hpp
class QuestionKey;
struct QuestionKeyHandoff;
}  // namespace questions
namespace relay_device {  // vault/device_records/relay_device.hpp
struct RelayDevice;
}  // namespace relay_device
namespace run_bindings {  // vault/agent_records/run_bindings.hpp
struct RunBindingError;
}  // namespace run_bindings
namespace short_lived {  // vault/agent_records/short_lived.hpp
struct ShortLived;
}  // namespace short_lived
namespace stats {  // vault/learning_store/stats.hpp
struct LocalStats;
struct Run;
}  // namespace stats
namespace suggestions {  // vault/declarations/suggestions.hpp
struct SuggestedDeclaration;
struct SuggestionOutcome;
struct SuggestionStats;
}  // namespace suggestions
namespace trusted_device {
struct TrustedDevice;  // vault/device_records/trusted_device.hpp
enum class TrustedDeviceKind : std::uint8_t;
struct RelayMembership;  // vault/device_records/trusted_device_membership.hpp
enum class MembershipPurpose : std::uint8_t;
}  // namespace trusted_device
namespace usage {
class CommandMask;  // vault/records_usage/usage_text.hpp
enum class InteractionKind;  // vault/records_usage/usage.hpp
struct ItemUse;
struct NewItemUse;
enum class UseFilter;
struct WeekCount;
}  // namespace usage
namespace waiting {  // vault/records_usage/waiting.hpp
class WaitTicket;
}  // namespace waiting
namespace sync {  // vault/sync_copies/copies.hpp
struct SyncIdentity;
struct CopyInfo;
struct SyncCopy;
struct AdoptedCopy;
}  // namespace sync
namespace merge {  // vault/merge/merge.hpp
struct MergeReport;
}  // namespace merge

using Epoch = std::array<std::uint8_t, 32>;
// Consulted by is_locked(): when present and true, the vault counts as locked.
using LockProbe = std::shared_ptr<const std::function<bool()>>;

// The shared flag behind a delivery fence: true while results of one unlocked period may
// still be delivered.
struct FenceState {
  std::shared_mutex mutex;
  bool open = false;
};

// Delivers a result only while the unlocked period it was made in lasts. A lock waits for
// deliveries in progress and no delivery starts after it.
class DeliveryFence {
 public:
  DeliveryFence(std::shared_ptr<FenceState> state, LockProbe probe)
      : state_(std::move(state)), probe_(std::move(probe)) {}

  // Calls `make` under the fence's read lock when the fence is open and no probe says
  // locked; otherwise returns nothing without calling it. For a closure without a result
  // the answer is whether it was called.
  template <class F>
  auto deliver(F&& make) const {
    using R = std::invoke_result_t<F>;
    std::shared_lock guard(state_->mutex);
    const bool open = state_->open && !(probe_ && (*probe_)());
    if constexpr (std::is_void_v<R>) {
      if (open) std::forward<F>(make)();
      return open;
    } else {
      if (!open) return std::optional<R>();
      return std::optional<R>(std::in_place, std::forward<F>(make)());
    }
  }

 private:
  std::shared_ptr<FenceState> state_;
  LockProbe probe_;
};

class Vault {
 public:
  // Opens an existing vault file under its lock file and a lock on the file itself; the
  // vault is locked and the database itself is not read yet.
  static Result<Vault> open(const fs::path& path);
  // Creates a new vault file with the full schema; the result is locked and is unlocked
  // with the same passphrase. A failed create leaves no vault file (the lock file stays).
  static Result<Vault> create(const fs::path& path, std::string_view passphrase);

  Vault(Vault&& other) noexcept;
  Vault& operator=(Vault&& other) noexcept;
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  // Ends deliveries, closes the connection and releases the lock file.
  ~Vault();

  // Locks first, then opens, verifies and (for older files) migrates the working
  // connection, on the very file that open checked (InvalidInput when the path now names
  // another). On failure the vault stays locked.
  Status unlock(std::string_view passphrase);
  // Ends the unlocked period; locking a locked vault succeeds.
  Status lock();
  bool is_locked() const;

  // Work to run once when the unlocked period ends (at the next lock, unlock or drop).
  void on_session_end(std::function<void()> closure);
  // Closes the fence (waiting for deliveries in progress), then runs the end-of-session
  // work in registration order. Must not be called from inside a delivery.
  void end_delivery();
  // A fence bound to the current unlocked period.
  DeliveryFence delivery_fence() const { return DeliveryFence(fence_, lock_probe_); }

  const Epoch& epoch() const { return epoch_; }
  const fs::path& path() const { return path_; }
  void set_lock_probe(LockProbe probe) { lock_probe_ = std::move(probe); }
  const LockProbe& lock_probe() const { return lock_probe_; }
  access_once::Runtime& access_runtime() { return access_runtime_; }

  // The working connection for store operations; Locked when there is none.
  Result<sql::Connection*> connection();

  // Copies the encrypted file to a new file; the vault is locked afterwards, also on success.
  Status backup(const fs::path& target);
  // Turns a backup into a new, separate vault at `target` (agents revoked, new sync
  // device); the result is locked. The source is only read.
  static Result<Vault> restore(const fs::path& source, const fs::path& target, std::string_view passphrase);
  // Re-keys the file in place; on success the vault is unlocked under the new passphrase.
  Status change_passphrase(std::string_view current, std::string_view fresh);

  // ---- items ----
  // Adds a new item (revision 1), optionally filed in a live folder.
  Result<ItemSummary> add(ItemDraft draft);
  Result<ItemSummary> add_in_folder(ItemDraft draft, std::optional<std::string_view> folder_uuid);
  // The place of a live folder (uuid and path text); none for no folder.
  Result<std::optional<Place>> add_place(std::optional<std::string_view> folder_uuid);
  // Replaces title, notes, tags and visible fields when `expected_revision` is current.
  Result<ItemSummary> update(std::int64_t id, std::uint64_t expected_revision, ItemDraft draft);
  // Everything but values.
  Result<ItemDetails> details(std::int64_t id);
  // One field's value; recording the reveal is the caller's record_revealed.
  Result<SecretValue> reveal(std::int64_t id, std::string_view field_name);
  // The name of the item's one one-time-password field (passkey fields aside): a custom
  // field whose label names a one-time password, or a field whose value is a TOTP URI.
  // None when there is none; invalid input when two fields qualify.
  Result<std::optional<std::string>> code_field(std::int64_t id);
  // The parsed setting of the item's code field; invalid input for any other field or a
  // setting that does not parse.
  Result<otp::Totp> totp(std::int64_t id, std::string_view field_name);
  // Removes the item and every row that refers to it when `expected_revision` is current.
  Status delete_item(std::int64_t id, std::uint64_t expected_revision);
  Status record_revealed(std::int64_t id, std::string_view detail);
  Status record_fill(std::int64_t id, std::string_view text);
  Status set_archived(std::int64_t id, bool archived);
  Result<bool> is_archived(std::int64_t id);
  // Item id to archived_at, ascending by id.
  Result<std::map<std::int64_t, std::int64_t>> archived_items();
  Result<std::optional<std::int64_t>> item_by_uuid(std::string_view uuid);
  Result<std::optional<std::string>> item_uuid(std::int64_t id);
  // Item id to uuid for every item with a uuid, ascending by id.
  Result<std::map<std::int64_t, std::string>> item_uuids();
  // Item id to uuid and title for every item with a valid uuid.
  Result<std::map<std::int64_t, ItemRef>> item_refs();
  // ---- end items ----

  // ---- passkeys ----
  // The canonical holder of every credential, by item id; created times left empty.
  Result<std::vector<passkey::PasskeyInfo>> all_passkeys();
  // The relying party's passkeys (only the allowed credential ids when any are given),
  // newest first; InvalidInput for an id that is not a valid relying party id.
  Result<std::vector<passkey::PasskeyInfo>> passkeys(std::string_view rp_id,
                                                     std::span<const std::vector<std::uint8_t>> allowed);
  // The passkey of one login, canonical or not; NotFound when it holds none.
  Result<passkey::PasskeyInfo> passkey_info(std::int64_t item_id);
  // The passkey with its key, only for the canonical holder of its credential.
  Result<std::pair<passkey::StoredPasskey, passkey::PasskeyInfo>> canonical_stored(std::int64_t item_id);
  // Strips the passkey fields, or deletes a login that holds nothing else.
  Status remove_passkey(std::int64_t item_id, std::int64_t expected_revision);
  // InvalidInput when the item is a conflict copy.
  Status refuse_conflict_copy(std::optional<std::int64_t> item_id);
  // Registration, assertion and large-blob writes claim user verification: the caller
  // holds a passed owner check for the request (vault/items_store/passkey_signing.hpp).
  Expected<passkey::PasskeyCreated, passkey::PasskeyError> create_passkey(const passkey::NewPasskey& request);
  // Signs, then performs a requested large-blob write.
  Expected<passkey::PasskeyAssertion, passkey::PasskeyError> assert_passkey(
      std::int64_t item_id, std::string_view rp_id, std::span<const std::uint8_t> credential_id,
      std::span<const std::uint8_t, 32> client_data_hash, const passkey::PasskeyAssertionExtensions& extensions);
  // Signs and reads a requested large blob; never writes.
  Expected<passkey::PasskeyAssertion, passkey::PasskeyError> sign_with(
      std::int64_t item_id, std::string_view rp_id, std::span<const std::uint8_t> credential_id,
      std::span<const std::uint8_t, 32> client_data_hash, const passkey::PasskeyAssertionExtensions& extensions);
  // Replaces the login's large blob; false when it was not written.
  Result<bool> write_large_blob(std::int64_t item_id, std::string_view rp_id,
                                std::span<const std::uint8_t> credential_id, std::span<const std::uint8_t> blob);
  // ---- end passkeys ----

  // ---- history ----
  // The item's timeline, newest first, at most min(limit, 200) events.
  Result<std::vector<ItemEvent>> item_events(std::int64_t item_id, std::uint32_t limit);
  // ---- end history ----

  // ---- folders ----
  // Every live folder, depth first.
  Result<std::vector<Folder>> folders();
  // Folder names from the top down; empty for no folder (also while locked).
  Result<std::vector<std::string>> folder_path(std::optional<std::string_view> uuid);
  // The live folder of a credential, none when it is in no live folder.
  Result<std::optional<std::string>> item_folder(std::int64_t id);
  // Credential ids filed in the folder (or its subtree); with no folder, the unfiled
  // ones, or every credential when sub-folders are included.
  Result<std::vector<std::int64_t>> items_in_folder(std::optional<std::string_view> uuid, bool include_subfolders);
  Result<Folder> create_folder(std::optional<std::string_view> parent, std::string_view name);
  Status rename_folder(std::string_view uuid, std::string_view name);
  Status move_folder(std::string_view uuid, std::optional<std::string_view> parent);
  // Files its credentials and sub-folders in its parent; returns the credentials moved.
  Result<std::uint64_t> delete_folder(std::string_view uuid);
  // The moves made, undoable while this unlocked period lasts and nothing moved since.
  Result<std::vector<ItemFolderMove>> move_items_to_folder(std::span<const std::int64_t> ids,
                                                           std::optional<std::string_view> target);
  Status undo_item_folder_moves(std::span<const ItemFolderMove> moves);
  // ---- end folders ----

  // ---- overview ----
  // Per item: earliest event, latest change other than a reveal, latest allowed use.
  Result<std::map<std::int64_t, ItemTimes>> item_times();
  // Owner interactions and quiet allows of the seven days up to `now` (seconds).
  Result<WeekCounts> week_counts(std::int64_t now);
  // What the owner's views show about one agent.
  Result<AgentFacts> agent_facts(std::int64_t agent_id, std::int64_t now);
  // Decisions per day since `since` (seconds), oldest day first; rule decisions left out.
  Result<std::vector<DayRate>> ask_rate_by_day(std::uint64_t since);
  // ---- end overview ----

  // ---- search ----
  // Items whose title, notes or tags contain the query; at most kSearchLimit, lowest ids.
  Result<std::vector<ItemSummary>> search(std::string_view query);
  // The same plus matches on non-secret username, website and host fields.
  Result<std::vector<ItemSummary>> search_identities(std::string_view query);
  // ---- end search ----

  // ---- add ----
  // Adds every detected credential, in order, in one transaction; all or nothing.
  Result<std::vector<ItemSummary>> add_detected_all(std::span<const detect::Detected> detected,
                                                    std::optional<std::string_view> folder_uuid,
                                                    const std::optional<add::ItemOrigin>& origin);
  // ---- end add ----

  // ---- agents ----
  // Makes a local agent and its first token; the token text is returned only here.
  Result<agents::RegisteredAgent> register_agent(std::string_view name);
  // The active local agent holding the token; expiry is the caller's to judge.
  Result<agents::AgentSummary> identify_agent(std::string_view token);
  // Replaces a local agent's token; the old one stops matching at once.
  Result<SecretText> rotate_agent_token(std::int64_t agent_id);
  // The same, and with `sees_all` the agent also sees every item, in one transaction.
  Result<SecretText> connect_agent(std::int64_t agent_id, bool sees_all);
  // Revokes an agent and drops everything that lets it act; revoking twice succeeds.
  Status revoke_agent(std::int64_t agent_id);
  // Every agent row, revoked and cloud ones included, by ascending id.
  Result<std::vector<agents::AgentSummary>> list_agents();
  Result<std::uint32_t> token_lifetime_days();
  Result<bool> needs_review(std::int64_t item_id);
  Status confirm_review(std::int64_t item_id);
  Result<std::vector<std::uint64_t>> items_needing_review();
  // ---- end agents ----

  // ---- grants ----
  // Adds (allow) or removes one operation grant; only a change is recorded in history.
  Status set_grant(std::int64_t agent_id, std::int64_t item_id, std::string_view operation, bool allow);
  Result<bool> has_grant(std::int64_t agent_id, std::int64_t item_id, std::string_view operation);
  Result<std::vector<agents::GrantSummary>> grants_for_agent(std::int64_t agent_id);
  // Empty for a revoked agent.
  Result<std::vector<agents::ExecGrant>> exec_grants_for_agent(std::int64_t agent_id);
  // Gives or replaces execution grants (no place: any folder); with a request id, also
  // answers that open access request of the agent for the one item.
  Status set_exec_grants_for_request(std::int64_t agent_id, const std::vector<std::uint64_t>& item_ids,
                                     std::optional<std::string_view> place, bool allow,
                                     std::optional<std::int64_t> request_id);
  Status set_exec_rule(std::int64_t agent_id, std::int64_t item_id, const agents::ExecRule& rule);
  Status remove_exec_grant(std::int64_t agent_id, std::int64_t item_id);
  // ---- end grants ----

  // ---- activity ----
  // Appends one activity row linked to the listed items, in one transaction.
  Status record_activity_for_items(const agents::NewActivity& activity, std::span<const std::int64_t> item_ids);
  // Appends one run log row and drops rows older than two hours, in one transaction.
  Status record_run(std::int64_t agent_id, std::int64_t item_id);
  // ---- end activity ----

  // ---- visibility ----
  Status add_agent_exception(std::int64_t agent_id, std::int64_t item_id, exceptions::ExceptionKind kind);
  Result<bool> remove_agent_exception(std::int64_t agent_id, std::int64_t item_id, exceptions::ExceptionKind kind);
  // Runs one of the exception listings (exceptions::kExceptionsByAgent / kExceptionsByItem).
  Result<std::vector<exceptions::AgentException>> query_exceptions(std::string_view statement, std::int64_t param);
  // None when the agent is not restricted (it sees every item without a "never" exception).
  Result<std::optional<std::set<std::uint64_t>>> visible_items_for_agent(std::int64_t agent_id);
  Result<std::string> agent_note(std::int64_t agent_id);
  Status set_agent_note(std::int64_t agent_id, std::string_view note);
  // Lets the agent see every item, or restricts it again (closing its open older-kind
  // access requests).
  Status set_agent_sees_all(std::int64_t agent_id, bool on);
  // ---- end visibility ----

  // ---- declarations ----
  Result<std::optional<agents::Declaration>> declaration(std::int64_t item_id);
  // Creates or replaces the declaration (the provider column stays) and records it.
  Status set_declaration(std::int64_t item_id, const agents::Declaration& declaration);
  // ---- end declarations ----

  // ---- bindings ----
  // The stored binding (not the resolved one), or none.
  Result<std::optional<agents::EnvBinding>> env_binding(std::int64_t item_id);
  // An empty name asks for the default name; no host list delivers the value itself.
  Status set_env_binding_with(std::int64_t item_id, std::string_view env_name, std::string_view field,
                              const std::optional<std::vector<std::string>>& hosts);
  // Removes the binding and every execution grant on the item.
  Status clear_env_binding(std::int64_t item_id);
  Result<std::optional<agents::Destination>> destination(std::int64_t item_id);
  Status set_destination(std::int64_t item_id, std::string_view profile, std::string_view base_url);
  // Removes the destination and every operation grant on the item.
  Status clear_destination(std::int64_t item_id);
  // ---- end bindings ----

  // ---- run_bindings ----
  // Whether the item's temporary credentials are switched on.
  Result<bool> run_needs_lease(std::int64_t item_id);
  // The variables a run adds after the item's main binding, or why the item cannot run.
  std::expected<std::vector<agents::EnvBinding>, run_bindings::RunBindingError> run_extra_bindings(
      std::int64_t item_id);
  // ---- end run_bindings ----

  // ---- short_lived ----
  // ---- end short_lived ----

  // ---- temp_creds ----
  Result<std::optional<::tovrel::vault::short_lived::ShortLived>> short_lived(std::int64_t item_id);
  // Switches temporary credentials on or off at `now`; off puts the item on its static
  // binding. Also records the owner's change in the activity log.
  Status set_short_lived_enabled(std::int64_t item_id, bool enabled, std::int64_t now);
  // ---- end temp_creds ----

  // ---- usage ----
  // Records one use of a credential by an agent's request; the command is stored only as
  // its masked summary. Returns the new row id.
  Result<std::int64_t> record_item_use(const usage::NewItemUse& use);
  // The newest uses (descending id) whose item or agent is `value`, at most `limit`.
  Result<std::vector<usage::ItemUse>> query_uses(usage::UseFilter filter, std::int64_t value, std::int64_t limit);
  // Records that the owner was involved; the secrets of `item_ids` are masked in `detail`.
  Status record_interaction(usage::InteractionKind kind, std::string_view detail,
                            const std::vector<std::int64_t>& item_ids);
  // `weeks` windows of 604,800 seconds, oldest first, the last ending now.
  Result<std::vector<usage::WeekCount>> interactions_per_week(std::uint32_t weeks);
  // Every secret value in the vault, longest first, for masking texts.
  Result<usage::CommandMask> vault_command_mask();
  // The secret values of the given credentials, longest first, without duplicates.
  Result<std::vector<SecretText>> secret_values(const std::vector<std::int64_t>& item_ids);
  // ---- end usage ----

  // ---- waiting ----
  // Records that a run waits for the owner; the ticket marks the wait live in this process.
  Result<waiting::WaitTicket> start_wait(const agents::NewActivity& run);
  // Deletes the wait's record; true when one was deleted.
  Result<bool> end_wait(const waiting::WaitTicket& ticket);
  // Turns the waits left in the vault into refused activity entries (the unlock calls it
  // with keep_live, keeping the waits of this process); returns how many were ended.
  Result<std::int64_t> end_recorded_waits(std::string_view lead, bool keep_live);
  // ---- end waiting ----

  // ---- requests ----
  // Stores a new open request of an agent and returns its id.
  Result<std::int64_t> open_credential_request(const agent_items::NewCredentialRequest& request);
  // The requests matching one of the fixed clauses (`param` binds ?1), ascending id.
  Result<std::vector<agent_items::CredentialRequest>> query_credential_requests(agent_items::RequestClause clause,
                                                                                std::int64_t param = 0);
  Result<agent_items::CredentialRequest> credential_request(std::int64_t id);
  // Dismisses the open request, or marks it saved with the existing `item_id`.
  Status settle_credential_request(std::int64_t id, bool dismiss, std::int64_t item_id);
  // ---- end requests ----

  // ---- agent_items ----
  // The agent's origin rows created at or after `since`, newest first.
  Result<std::vector<agent_items::AgentItem>> items_created_by(std::int64_t agent_id, std::int64_t since);
  // The agent's own item whose secret field holds exactly `value` (smallest id first).
  Result<std::optional<std::int64_t>> own_item_with_value(std::int64_t agent_id, std::string_view value);
  // Applies an agent's description of its own item; the agent never receives a value.
  Result<ItemSummary> describe_own_item(std::int64_t agent_id, std::int64_t item_id,
                                        const agent_items::ItemDescription& description);
  // Adds the owner's values for an open request and marks it saved, in one transaction.
  Result<std::vector<ItemSummary>> save_for_request(std::int64_t request_id, std::span<const detect::Detected> values,
                                                    std::optional<std::string_view> folder_uuid);
  // Gives an agent's own item a new value, keeping the old one as its previous value and
  // re-deriving the declaration (the more cautious of old and suggested for each fact).
  Result<ItemSummary> replace_own_item_value(std::int64_t agent_id, std::int64_t item_id, std::string_view value);
  // Clears previous values replaced 7 days ago or since used; returns the rows cleared.
  Result<std::int64_t> prune_previous_values();
  // ---- end agent_items ----

  // ---- corrections ----
  // Stores an open correction; none when the same one was proposed before for the item.
  Result<std::optional<std::int64_t>> propose_correction(std::int64_t item_id, agent_items::CorrectionKind kind,
                                                         std::string_view proposed, const nlohmann::json& facts);
  Result<std::vector<agent_items::Correction>> query_corrections(agent_items::CorrectionClause clause,
                                                                 std::int64_t param = 0);
  // Accepts or ignores an open correction; its declaration change and state change are
  // one transaction.
  Status settle_correction(std::int64_t id, bool ignore);
  // Never fails: anything unreadable needs a check.
  bool needs_owner_check_for_correction(std::int64_t id, bool ignore);
  // ---- end corrections ----

  // ---- rates ----
  // Counts of the last hour: items the agent made itself, its allowed value updates, their
  // sum, and its credential requests that are open or new.
  Result<std::int64_t> agent_items_in_last_hour(std::int64_t agent_id);
  Result<std::int64_t> agent_updates_in_last_hour(std::int64_t agent_id);
  Result<std::int64_t> agent_changes_in_last_hour(std::int64_t agent_id);
  Result<std::int64_t> agent_requests_in_last_hour(std::int64_t agent_id);
  // ---- end rates ----

  // ---- access_once ----
  // The newest 100 scoped requests, or only the one with `id`.
  Result<std::vector<access_once::AccessRecord>> query_scoped_access(std::optional<std::uint64_t> id);
  Result<access_once::AccessStatus> access_status(std::uint64_t agent_id, std::uint64_t request_id);
  // Never fails: every error counts as not live.
  bool access_record_live(const access_once::AccessRecord& record);
  // True for a consumed, unrevoked permit with this nonce whose request is still live.
  bool access_admission_live(std::uint64_t request_id, const std::array<std::uint8_t, 32>& nonce);
  // (request id, created); created is false when an identical pending request existed.
  Result<std::pair<std::uint64_t, bool>> create_scoped_access_request(access_request::Card card);
  Status keep_access_envelope(std::uint64_t request_id, std::span<const std::uint8_t> envelope);
  // `answer_key` is the (fingerprint, mapping) of a remote answer.
  Status commit_access_answer(std::uint64_t request_id, access_request::Choice choice,
                              const access_request::Receipt& receipt,
                              const std::optional<std::pair<std::string, std::string>>& answer_key);
  Status cancel_scoped_access_request(std::uint64_t agent_id, std::uint64_t request_id);
  // Closes the open requests that are no longer live, each in its own transaction.
  Status expire_scoped_access_requests();
  // ---- end access_once ----

  // ---- policy ----
  // SHA-256 (hex) of the policy state that a scoped answer depends on.
  Result<std::string> access_policy_digest(std::uint64_t agent_id, std::uint64_t item_id, std::string_view folder,
                                           std::optional<std::string_view> project_key);
  // ---- end policy ----

  // ---- scopes ----
  // The item's live evaluation scopes, newest first.
  Result<std::vector<bouncer_scopes::EvaluationScope>> evaluation_scopes(std::uint64_t item_id);
  // Stores one scope per confirmed item together with the owner's classification, all in
  // one transaction; Conflict when an item changed since the owner saw it.
  Status authorize_evaluation(std::uint64_t agent_id, const ProjectRef& project, ActionKind action,
                              const std::vector<bouncer_scopes::EvaluationConfirmation>& confirmations,
                              std::optional<std::string_view> command_binding, std::string_view answered_on);
  // ---- end scopes ----

  // ---- answers ----
  // The remembered answer for exactly this key (the project key compared byte for byte).
  Result<std::optional<answers::OwnerAnswer>> answer_for(std::int64_t item_id, std::string_view project_key,
                                                         ActionKind action, bool production);
  // Stores or updates the answer for (item, project key, action, scope); hosts add up
  // while neither answer covers one-time codes. Returns the answer id.
  Result<std::int64_t> store_answer(std::int64_t item_id, const ProjectRef& project, ActionKind action, bool production,
                                    std::string_view answered_on, const std::vector<std::string>& hosts,
                                    bool includes_codes, bool includes_values);
  // Newest first.
  Result<std::vector<answers::OwnerAnswer>> answers_for_item(std::int64_t item_id);
  // Deletes the answer with that id; whether a row went. An id below 1 is invalid input.
  Result<bool> delete_answer(std::int64_t answer_id);
  // ---- end answers ----

  // ---- bouncer_host ----
  // The stored setting of a role (training or hosting); none when it runs on this computer.
  Result<std::optional<bouncer_host::BouncerHost>> bouncer_host(bool training);
  Status set_bouncer_host(bool training, const bouncer_host::BouncerHostChange& change, std::uint64_t now);
  // The bearer the model client presents to the owner's server.
  Result<std::optional<SecretText>> bouncer_host_bearer(bool training);
  // ---- end bouncer_host ----

  // ---- item_policy ----
  // Whether every use of the item must be asked of the owner.
  Result<bool> always_ask(std::int64_t item_id);
  Status set_always_ask(std::int64_t item_id, bool value);
  // Who set each declared fact; all Owner when no row is stored.
  Result<policy::DeclarationSources> declaration_sources(std::int64_t item_id);
  Status set_declaration_sources(std::int64_t item_id, const policy::DeclarationSources& sources);
  // The owner's choice of environment; risk and reversibility that were only defaults
  // follow it, and the change is recorded in the item's history.
  Status set_declaration_environment(std::int64_t item_id, agents::Environment environment);
  // ---- end item_policy ----

  // ---- suggestions ----
  // Saves the owner's declaration; on an item's first save with a shown suggestion it also
  // records how the two compared and returns that outcome.
  Result<std::optional<suggestions::SuggestionOutcome>> save_declaration(
      std::int64_t item_id, const agents::Declaration& declaration, const std::optional<std::string>& provider,
      const std::optional<suggestions::SuggestedDeclaration>& suggestion);
  Result<std::vector<suggestions::SuggestionOutcome>> suggestion_outcomes();
  Result<suggestions::SuggestionStats> suggestion_stats();
  Result<std::optional<std::string>> declaration_provider(std::int64_t item_id);
  // The built-in provider catalogue's suggestion for what the item holds (its title, notes,
  // tags, revealed fields and variable name); empty when the catalogue failed to load.
  Result<providers::Suggestion> suggest_declaration(std::uint64_t item_id);
  // ---- end suggestions ----

  // ---- bouncer_log ----
  // One page of the decision log, newest first: ids below `before`, at most 200 lines,
  // only decisions with an item use of `project` when given.
  Result<std::vector<bouncer_log::LogRow>> bouncer_log(std::optional<std::int64_t> before, std::size_t limit,
                                                       std::optional<std::string_view> project);
  // ---- end bouncer_log ----

  // ---- models ----
  // Registers a trained model in shadow mode; the previous shadow candidate is replaced.
  Result<candidate::CandidateRecord> register_candidate_from(
      const candidate::NewCandidate& candidate, const std::optional<std::pair<std::string, std::string>>& remote_job,
      std::uint64_t at);
  Result<std::vector<candidate::CandidateRecord>> candidates(std::uint64_t limit);
  Result<std::optional<candidate::CandidateRecord>> shadow_candidate();
  Result<bool> mark_candidate_uploaded(std::int64_t candidate_id, std::optional<std::string_view> host_key);
  // Records one shadow comparison; false when the candidate is not in shadow mode.
  Result<bool> record_shadow(const candidate::ShadowEntry& entry);
  Result<candidate::ShadowSummary> shadow_summary(std::int64_t candidate_id);
  Result<candidate::OwnerDecisionCounts> owner_decision_counts();
  // Makes a shadow candidate that passes the gate the active model.
  Result<candidate::ModelActivation> promote_candidate(std::int64_t candidate_id, std::uint64_t at);
  // Rolls the newest promotion back to the model active before it.
  Result<candidate::ModelActivation> roll_back_model(std::int64_t activation_id, std::uint64_t at);
  Result<std::vector<candidate::ModelActivation>> model_activations(std::uint64_t limit);
  Result<std::optional<candidate::ModelActivation>> active_model();
  // The SHA-256 of the head set that belongs to an activation.
  Result<std::optional<std::string>> activation_heads(const candidate::ModelActivation& activation);
  // ---- end models ----

  // ---- stats ----
  // Decided runs with `at` in [from, to), keyed by decision id.
  Result<std::map<std::uint64_t, stats::Run>> window_runs(std::uint64_t from, std::uint64_t to);
  // Agent id -> time of its latest item use (only uses with that project label when given).
  Result<std::map<std::uint64_t, std::uint64_t>> last_uses(std::optional<std::string_view> project);
  // Statistics of [from, to) in local calendar days.
  Result<stats::LocalStats> bouncer_stats(std::uint64_t from, std::uint64_t to, std::optional<std::string_view> project);
  Result<stats::LocalStats> bouncer_stats_with_offset(std::uint64_t from, std::uint64_t to,
                                                      std::optional<std::string_view> project,
                                                      const std::function<std::int64_t(std::int64_t)>& offset);
  // ---- end stats ----

  // ---- sync ----
  // (Vault::item_uuids is declared with the items.)
  // The vault's own sync metadata row.
  Result<sync::SyncIdentity> sync_identity();
  // Writes a stripped, sealed copy of the vault to `target`, which must not exist; the
  // vault records the copy (generation + 1, the cleaned device name, the time) first.
  Result<sync::SyncCopy> write_sync_copy(const fs::path& target, std::string_view device_name);
  // Opens a copy read-only with `passphrase` and checks it; needs no open vault.
  static Result<sync::CopyInfo> inspect_sync_copy_schema(const fs::path& copy, std::string_view passphrase);
  // Makes a new local vault at `target` from a copy, as this device's own (new device id,
  // no companion or relay pairings); the result is locked.
  static Result<sync::AdoptedCopy> adopt_sync_copy(const fs::path& copy, const fs::path& target,
                                                   std::string_view passphrase);
  // Re-keys the open vault to the passphrase a copy of it opens with; the vault is open
  // again afterwards, or locked when the key change or reopening failed.
  Status take_passphrase_of_copy_report(const fs::path& copy, std::string_view passphrase);
  // Merges a copy made with this vault's key; the copy is detached again whatever happens.
  Result<merge::MergeReport> merge_from(const fs::path& copy);
  // Merges a copy made with another passphrase.
  Result<merge::MergeReport> merge_from_with_passphrase(const fs::path& copy, std::string_view passphrase);
  // ---- end sync ----

  // ---- access ----
  // Files a plain request of an agent that sees all for a visible, deliverable item;
  // (id, created), created false when the agent's open request for the item is returned.
  Result<std::pair<std::int64_t, bool>> request_access(std::int64_t agent_id, std::int64_t item_id,
                                                       std::string_view reason, std::string_view cwd);
  // Newest first, at most `limit`; every agent's requests when no agent is given.
  Result<std::vector<access::AccessRequest>> query_requests(std::optional<std::int64_t> agent_id, bool open_only,
                                                            std::int64_t limit);
  // Denies one open request; a scoped one is answered as a denial from this computer.
  Status deny_access_request(std::int64_t request_id);
  // (agent id, item id) of a request that is still open.
  Result<std::pair<std::int64_t, std::int64_t>> open_request_target(std::int64_t request_id);
  // False for an unknown or revoked agent.
  Result<bool> agent_sees_all(std::int64_t agent_id);
  // The first unarchived items by title (case-insensitive), then id, at most 1,000.
  Result<std::vector<access::CatalogEntry>> catalog();
  // The items the agent may see, in catalogue order, at most 1,000 of them; empty for an
  // unknown or revoked agent.
  Result<std::vector<access::CatalogEntry>> catalog_for_agent(std::int64_t agent_id);
  // The normalised host of the item's non-secret "host" field.
  Result<std::optional<std::string>> item_host_field(std::int64_t item_id);
  // ---- end access ----

  // ---- learning ----
  // Stores one decision with its texts masked and bounded; returns the new row id.
  Result<std::int64_t> record_decision_with(const learning::DecisionEntry& entry,
                                            const learning::DecisionContext& context);
  // Every decision, by time then id; one row that does not decode fails the whole read.
  Result<std::vector<learning::DecisionRecord>> decision_log();
  Result<std::optional<learning::DecisionRecord>> decision(std::uint64_t id);
  // Counts one owner approval of the pattern, creating it if there is room; a blocked
  // pattern comes back unchanged; none when the cap on patterns leaves no room.
  Result<std::optional<learning::PatternRecord>> remember_approval(const learning::PatternKey& key,
                                                                   std::string_view display, std::uint64_t at);
  // Marks the pattern blocked, creating it blocked when it is new.
  Status block_pattern(const learning::PatternKey& key, std::string_view display, std::uint64_t at);
  // Counts one run that an unblocked pattern allowed; blocked or missing patterns stay.
  Status record_pattern_use(std::uint64_t pattern_id, std::uint64_t at);
  // Unblocked first, then most recently used.
  Result<std::vector<learning::PatternRecord>> patterns();
  // Stores a calibration of the task-match level (0.5 to 0.8); keeps the newest 100.
  Status apply_calibration(std::string_view report, std::uint64_t at, double task_match);
  Result<std::vector<learning::CalibrationRecord>> calibration_history(std::uint64_t limit);
  Result<std::optional<learning::CalibrationRecord>> calibration();
  // Counts over decisions with `from` <= at < `to`.
  Result<learning::BouncerCounts> bouncer_counts(std::uint64_t from, std::uint64_t to);
  // One "tovrel-decision-v1" JSON line per decision, in decision_log order.
  Result<std::string> export_decisions_jsonl();
  // ---- end learning ----

  // ---- trusted_device ----
  // Live devices by created_at, then name, then uuid; one damaged row fails the listing.
  Result<std::vector<trusted_device::TrustedDevice>> trusted_devices();
  // Adds a device or updates a live one (created_at and relay ids stay); gives the stored
  // device. A removed uuid, or a key of a removed device, is AlreadyExists.
  Result<trusted_device::TrustedDevice> register_trusted_device(std::string_view uuid, std::string_view name,
                                                                trusted_device::TrustedDeviceKind kind,
                                                                std::span<const std::uint8_t> sign_key,
                                                                std::optional<std::span<const std::uint8_t>> answer_key);
  // Stamps a live device removed; false when there was none.
  Result<bool> remove_trusted_device(std::string_view uuid);
  // The single live device that has this id in this relay team; none when no device or
  // more than one has it.
  Result<std::optional<trusted_device::TrustedDevice>> trusted_device_by_relay_id(std::string_view team_id,
                                                                                  std::uint64_t relay_device_id);
  // Records the device's id in a relay team, replacing an older one for that team.
  Status set_trusted_device_relay_id(std::string_view uuid, std::string_view team_id, std::uint64_t relay_device_id);
  // ---- end trusted_device ----

  // ---- relay_membership ----
  Result<std::optional<trusted_device::RelayMembership>> relay_membership(std::string_view team_id);
  // Adds a new membership (its created_at is now); a second "sync" team is AlreadyExists.
  Status add_relay_membership(const trusted_device::RelayMembership& membership);
  Status set_membership_trust(std::string_view team_id, const std::optional<std::string>& pin,
                              const std::vector<std::string>& alt);
  Status set_membership_purposes(std::string_view team_id, const std::set<trusted_device::MembershipPurpose>& purposes);
  Result<bool> remove_relay_membership(std::string_view team_id);
  // (shared vault uuid, home uuid) of an item; none for an item without a home.
  Result<std::optional<std::pair<std::string, std::string>>> item_home(std::int64_t item_id);
  // ---- end relay_membership ----

  // ---- relay_device ----
  // The membership that carries "sync", as the relay sync engine uses it.
  Result<std::optional<relay_device::RelayDevice>> relay_device();
  // Makes this team the sync team; an empty private key means the hosted account holds it.
  Status store_sync_identity(std::string_view relay_url, std::string_view team_id, std::int64_t device_id,
                             std::span<const std::uint8_t> public_key, const SecretBytes& key_pkcs8);
  Status set_account_relay_device(std::string_view relay_url, std::string_view team_id, std::int64_t device_id,
                                  std::span<const std::uint8_t> public_key);
  // True when a sync identity was dropped.
  Result<bool> remove_relay_device();
  // ---- end relay_device ----

  // ---- companion ----
  Result<companion::CompanionSetting> companion_setting();
  // By paired_at, then device id.
  Result<std::vector<companion::CompanionDevice>> companion_devices();
  Result<std::optional<companion::CompanionDevice>> companion_device(std::string_view device_id);
  // The request key and approval key of a paired iPhone; none when it is not paired.
  Result<std::optional<companion::DeviceKeys>> companion_device_keys(std::string_view device_id);
  // True when a row was deleted.
  Result<bool> remove_companion_device(std::string_view device_id);
  Result<std::optional<companion::CompanionCertificate>> companion_certificate();
  // Every device and the certificate go; the listener keeps its setting.
  Status reset_companion_pairing();
  // Stores a paired iPhone once `consent` (the owner's proof, used once) covers exactly
  // this pairing in the current unlocked period.
  Expected<companion::CompanionDevice, companion::AddDeviceError> add_companion_device(
      companion::PairingConsent consent, std::string_view device_id, std::string_view name,
      std::span<const std::uint8_t> request_key, std::span<const std::uint8_t> approval_key);
  // The stored certificate, or a new one made and stored.
  Result<companion::CompanionCertificate> ensure_companion_certificate();
  // Turns the listener on or off.
  Status set_companion_enabled(bool enabled);
  // Stamps the last time an authenticated request of the device arrived; false when no
  // device has that id (it was removed meanwhile).
  Result<bool> touch_companion_device(std::string_view device_id, std::uint64_t at);
  // ---- end companion ----

  // ---- cloud ----
  // A new cloud agent restricted to the listed items; `with_token` tells a token agent
  // (no client id) from an OAuth one (a client id of 1 to 255 bytes).
  Result<std::int64_t> insert_cloud_agent(std::string_view name, std::span<const std::int64_t> item_ids,
                                          std::int64_t relay_agent_id, std::uint64_t token_expires_at,
                                          std::optional<std::string_view> client_id, bool with_token);
  // Active cloud agents by id.
  Result<std::vector<cloud::CloudAgent>> cloud_agents();
  // Every agent of kind 'cloud', revoked ones included.
  Result<std::set<std::int64_t>> cloud_agent_ids();
  Result<agents::AgentSummary> cloud_agent_summary(std::int64_t agent_id);
  Result<std::optional<cloud::CloudAgentLink>> cloud_agent_link(std::int64_t agent_id);
  Result<std::optional<std::int64_t>> cloud_agent_for_relay(std::int64_t relay_agent_id);
  Status touch_cloud_agent(std::int64_t agent_id, std::uint64_t at);
  // Only a revoked or vanished agent's link can be forgotten.
  Status forget_cloud_agent(std::int64_t agent_id);
  // (agent id, relay agent id) of links whose agent is revoked or gone, by agent id.
  Result<std::vector<std::pair<std::int64_t, std::int64_t>>> pending_cloud_revocations();
  // Revokes every cloud agent and clears runs and the node's team; the number revoked.
  Result<std::uint64_t> reset_cloud_node();
  Result<cloud::CloudNodeSetting> cloud_node_setting();
  Status update_cloud_node(cloud::NodeText column, std::optional<std::string_view> value);
  Status update_cloud_node(cloud::NodeOptionalInt column, std::optional<std::int64_t> value);
  Status update_cloud_node(cloud::NodeInt column, std::int64_t value);
  Status set_cloud_node_team(std::optional<std::string_view> team_id);
  // One stable uid per item, in the order given.
  Result<std::vector<std::string>> cloud_item_uids(std::span<const std::int64_t> item_ids);
  Result<std::optional<std::int64_t>> cloud_item_for_uid(std::string_view uid);
  Status record_cloud_run(const cloud::NewCloudRun& run);
  Status end_cloud_run(std::int64_t relay_run_id, std::uint64_t ended_at, std::uint64_t forwarded,
                       std::uint64_t refused, std::uint64_t failed);
  // The newest decision of the agent at or after `at`.
  Result<std::optional<std::int64_t>> newest_decision_id(std::int64_t agent_id, std::uint64_t at);
  // ---- end cloud ----

  // ---- questions ----
  // The question key, or none while the vault has none.
  Result<std::optional<questions::QuestionKey>> question_key();
  // The stored key, or a new random one written in the same transaction.
  Result<questions::QuestionKey> ensure_question_key();
  // Replaces the key (or makes the first one) with a new random key, stamped later than the
  // old row; from then on only the new key seals.
  Result<questions::QuestionKey> rotate_question_key();
  // The key with its stamp, for handing it to a newly paired device; NotFound without one.
  Result<questions::QuestionKeyHandoff> question_key_for_handoff();
  // The questions team id; none without a row, and none for a stored value that is not a
  // valid team id.
  Result<std::optional<std::string>> questions_team();
  // InvalidInput for an invalid team id; writes nothing when the id is already stored.
  Status set_questions_team(std::string_view team_id);
  // Removes the live trusted device and, when a key exists, rotates the question key in a
  // second transaction; false when there was no live device (the key stays).
  Result<bool> remove_trusted_device_and_rotate(std::string_view uuid);
  // Stores the pending relay team creation with no relay answer; Storage when one is
  // already stored.
  Status keep_pending_connect(const connect::PendingConnect& pending);
  // The stored creation, or none; its relay answer only when both values are set and the
  // device id is not negative.
  Result<std::optional<connect::PendingConnect>> pending_connect();
  // Records the relay's team id and device id on the stored creation of the membership's
  // relay address and key; InvalidInput for a negative device id or when no such row exists.
  Status keep_connect_result(const trusted_device::RelayMembership& membership);
  // ---- end questions ----

 private:
  Vault(fs::path path, LockFile lock_file, Epoch epoch);
  void drop_connection_quietly();

  fs::path path_;
  std::vector<std::function<void()>> end_callbacks_;
  std::optional<sql::Connection> conn_;
  std::shared_ptr<FenceState> fence_;
  Epoch epoch_{};
  access_once::Runtime access_runtime_;
  LockProbe lock_probe_;
  LockFile lock_file_;
};

// The sentence the unlock uses to end waits that a previous run of the program left.
inline constexpr std::string_view kEndedByRestart =
    "Ended by restart: Tovrel stopped, or the vault was locked, before the owner decided. The run did not start.";

// Creates the schema of a new vault in an empty file: keying, cipher check, connection
// pragmas, every schema step up to `last_step` in one transaction. With `held`, the
// connection must work on the file it holds. The file is removed by the caller on failure.
Status initialize_new_db(const fs::path& path, std::string_view passphrase,
                         int last_step = kCurrentSchemaVersion, const LockFile* held = nullptr);

// Prepares a restored copy: opened (and migrated) as the file `held` holds, its agents
// revoked and its grants removed, and a new sync device id.
Status prepare_restored(const fs::path& path, std::string_view passphrase, const LockFile& held);

// Re-keys an open working connection of the file at `vault_path` with a new passphrase.
Status rekey(sql::Connection& conn, const fs::path& vault_path, std::string_view fresh);

namespace agents {
// Resets agent state in a restored copy, in one transaction on the copy's connection
// (defined by the agents module).
Status prepare_restored(sql::Connection& conn);
}  // namespace agents

}  // namespace tovrel::vault
