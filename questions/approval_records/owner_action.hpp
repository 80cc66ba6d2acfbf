// Sits with the approval records in questions/, below the broker that checks it (see records.hpp).
// Every operation that needs the owner's consent names what it is about to do as one
// `OwnerAction`. The action value is the unit of consent: a proof of an owner check
// carries a copy, and the operation accepts the proof only for an action equal to its own,
// field by field. The same value gives the two texts the owner sees: a short title for the
// Touch ID panel and a lower-case reason clause.
//
// Pieces that come from stored or outside data are filtered and cut before they enter a
// text (see the short_* functions), so a name cannot smuggle quotes, control or direction
// characters into what the owner reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "browser/instance_identity.hpp"
#include "common/variant_groups.hpp"
#include "questions/approval_records/records.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/items_store/passkey_records.hpp"

namespace tovrel::broker::approvals::owner_auth {

using browser::InstanceIdentity;
using browser::RequestBinding;
using vault::agents::EnvBinding;
using vault::agents::EnvDelivery;
using vault::agents::GrantPlace;
using vault::passkey::NewPasskey;
using vault::passkey::PasskeyAssertionExtensions;
using vault::TrustedDevice;
using vault::agents::Environment;

// What a passkey sign-in gives the page besides the signature.
struct PasskeyExtras {
  std::optional<std::uint64_t> large_blob_write;  // bytes written, only when above 0
  bool prf = false;
  bool large_blob_read = false;

  static PasskeyExtras from(const PasskeyAssertionExtensions& extensions);
  // ", and give the page ...", ", and store N bytes with the passkey"; empty when none applies.
  std::string reason() const;
  // The same as whole sentences, each beginning with a blank.
  std::string sentences() const;
  friend bool operator==(const PasskeyExtras&, const PasskeyExtras&) = default;
};

struct ShareEntry {
  std::string name;
  std::optional<std::string> account;
  std::optional<std::string> detail;

  static ShareEntry make(std::string_view name, std::optional<std::string_view> account = std::nullopt,
                         std::optional<std::string_view> detail = std::nullopt);
  friend bool operator==(const ShareEntry&, const ShareEntry&) = default;
};

struct ConnectGroupChange {
  struct Add {
    std::string member;
    std::string shown_name;
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Remove {
    std::string member;
    std::string shown_name;
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  std::variant<Add, Remove> change;
  friend bool operator==(const ConnectGroupChange&, const ConnectGroupChange&) = default;
};

struct OwnerAction;

// The alternatives, in their declared order. Fields that no text reads are filled and
// interpreted by the subsystems that build the action; here they only take part in equality.
namespace act {

#define TOVREL_OWNER_ACTION_EQ(Name) friend bool operator==(const Name&, const Name&) = default

struct TrustBrowserInstance {
  InstanceIdentity identity;
  std::optional<RequestBinding> binding;
  std::optional<bool> debugging;
  TOVREL_OWNER_ACTION_EQ(TrustBrowserInstance);
};
struct ReplacePairedDevice {
  TrustedDevice older;
  std::string replacement;
  TOVREL_OWNER_ACTION_EQ(ReplacePairedDevice);
};
struct AllowScopedAttempt {
  std::string card_digest;
  std::uint64_t request_id = 0;
  TOVREL_OWNER_ACTION_EQ(AllowScopedAttempt);
};
struct GrantExactRequest {
  std::uint64_t agent = 0;
  std::uint64_t item = 0;
  std::uint64_t request = 0;
  GrantPlace place;
  std::uint8_t operation = 0;
  TOVREL_OWNER_ACTION_EQ(GrantExactRequest);
};
struct WriteBackup {
  std::filesystem::path path;
  TOVREL_OWNER_ACTION_EQ(WriteBackup);
};
struct ExportDecisions {
  TOVREL_OWNER_ACTION_EQ(ExportDecisions);
};
struct RegisterAgent {
  std::string name;
  TOVREL_OWNER_ACTION_EQ(RegisterAgent);
};
struct ConnectCatalogAgent {
  std::string name;
  TOVREL_OWNER_ACTION_EQ(ConnectCatalogAgent);
};
struct ChangeOwnerChecks {
  std::uint8_t from = 0;
  std::uint8_t to = 0;
  TOVREL_OWNER_ACTION_EQ(ChangeOwnerChecks);
};
struct ShowSecret {
  std::uint64_t item = 0;
  TOVREL_OWNER_ACTION_EQ(ShowSecret);
};
struct CliCode {
  std::string field;
  std::uint64_t item = 0;
  bool copy = false;
  TOVREL_OWNER_ACTION_EQ(CliCode);
};
struct ShowCode {
  std::string field;
  std::uint64_t item = 0;
  TOVREL_OWNER_ACTION_EQ(ShowCode);
};
struct CopyCode {
  std::string field;
  std::uint64_t item = 0;
  TOVREL_OWNER_ACTION_EQ(CopyCode);
};
struct CopySecretField {
  std::string field;
  std::uint64_t item = 0;
  std::uint64_t revision = 0;
  TOVREL_OWNER_ACTION_EQ(CopySecretField);
};
struct FillLogin {
  std::string title;
  std::string site;
  std::uint64_t item = 0;
  TOVREL_OWNER_ACTION_EQ(FillLogin);
};
struct UpdatePassword {
  std::string title;
  std::string user;
  std::string site;
  std::uint64_t item = 0;
  std::uint64_t revision = 0;
  TOVREL_OWNER_ACTION_EQ(UpdatePassword);
};
struct SaveLogin {
  std::string title;
  std::string user;
  std::string site;
  TOVREL_OWNER_ACTION_EQ(SaveLogin);
};
struct CreateLogin {
  std::string title;
  std::string user;
  std::string site;
  std::uint32_t length = 0;
  std::uint8_t character_set = 0;
  TOVREL_OWNER_ACTION_EQ(CreateLogin);
};
struct FillCode {
  std::string field;
  std::string site;
  std::uint64_t item = 0;
  TOVREL_OWNER_ACTION_EQ(FillCode);
};
// What the vault's assertion takes, so the confirmed action is the request it signs.
struct PasskeySignIn {
  std::string site;  // the relying party id
  std::optional<std::string> browser_binding;
  std::string user;
  std::vector<std::uint8_t> credential;  // the credential id
  std::uint64_t item = 0;
  std::uint64_t sign_count = 0;
  std::array<std::uint8_t, 32> client_data_hash{};
  PasskeyAssertionExtensions extensions;
  TOVREL_OWNER_ACTION_EQ(PasskeySignIn);
};
struct SystemFillLogin {
  std::string service;
  std::string title;
  std::uint64_t item = 0;
  TOVREL_OWNER_ACTION_EQ(SystemFillLogin);
};
struct SystemFillCode {
  std::string service;
  std::string field;
  std::uint64_t item = 0;
  TOVREL_OWNER_ACTION_EQ(SystemFillCode);
};
struct RemovePasskey {
  std::uint64_t item = 0;
  std::uint64_t passkey = 0;
  TOVREL_OWNER_ACTION_EQ(RemovePasskey);
};
// The vault's registration request as the site asked for it; the client data hash ties
// the consent to that one request.
struct CreatePasskey {
  std::optional<std::string> browser_binding;
  NewPasskey request;
  std::array<std::uint8_t, 32> client_data_hash{};
  TOVREL_OWNER_ACTION_EQ(CreatePasskey);
};
struct ApproveRun {
  PendingRun run;
  TOVREL_OWNER_ACTION_EQ(ApproveRun);
};
struct ClassifyAndApprove {
  PendingRun run;
  Environment environment = Environment::Local;
  TOVREL_OWNER_ACTION_EQ(ClassifyAndApprove);
};
struct MarkDevelopment {
  std::uint64_t run_id = 0;
  std::uint64_t item = 0;
  TOVREL_OWNER_ACTION_EQ(MarkDevelopment);
};
struct RememberRun {
  PendingRun run;
  TOVREL_OWNER_ACTION_EQ(RememberRun);
};
struct ApproveWithEvaluation {
  PendingRun run;
  EvaluationOffer offer;
  std::vector<EvaluationConfirmation> confirmations;
  TOVREL_OWNER_ACTION_EQ(ApproveWithEvaluation);
};
struct ApproveFirstUse {
  PendingRun run;
  FirstUseOffer offer;
  std::vector<FirstUseDeclaration> declarations;
  TOVREL_OWNER_ACTION_EQ(ApproveFirstUse);
};
struct ApproveForAllAgents {
  PendingRun run;
  Project project;
  ActionKind kind = ActionKind::Read;
  TOVREL_OWNER_ACTION_EQ(ApproveForAllAgents);
};
struct AllowProduction {
  PendingRun run;
  Project project;
  ActionKind kind = ActionKind::Read;
  TOVREL_OWNER_ACTION_EQ(AllowProduction);
};
struct RemoveException {
  std::uint64_t agent = 0;
  std::uint64_t item = 0;
  std::uint8_t kind = 0;
  TOVREL_OWNER_ACTION_EQ(RemoveException);
};
struct ForgetAnswer {
  std::uint64_t answer = 0;
  TOVREL_OWNER_ACTION_EQ(ForgetAnswer);
};
struct ChangeAgentAccess {
  std::uint64_t agent = 0;
  std::uint64_t access = 0;
  TOVREL_OWNER_ACTION_EQ(ChangeAgentAccess);
};
struct GrantCredentials {
  std::vector<std::uint64_t> items;
  std::uint64_t agent = 0;
  TOVREL_OWNER_ACTION_EQ(GrantCredentials);
};
struct SeeAllCredentials {
  std::uint64_t agent = 0;
  TOVREL_OWNER_ACTION_EQ(SeeAllCredentials);
};
struct ChangeAgentRule {
  std::uint64_t agent = 0;
  std::uint64_t rule = 0;
  TOVREL_OWNER_ACTION_EQ(ChangeAgentRule);
};
struct ChangeItemAgentSettings {
  std::uint64_t item = 0;
  TOVREL_OWNER_ACTION_EQ(ChangeItemAgentSettings);
};
struct NewAgentToken {
  std::uint64_t agent = 0;
  TOVREL_OWNER_ACTION_EQ(NewAgentToken);
};
struct ConnectAgent {
  std::uint64_t agent = 0;
  bool names_only = false;
  TOVREL_OWNER_ACTION_EQ(ConnectAgent);
};
struct ChangeTokenLifetime {
  TOVREL_OWNER_ACTION_EQ(ChangeTokenLifetime);
};
struct ChangeTaskMatchLevel {
  std::uint32_t level = 0;
  TOVREL_OWNER_ACTION_EQ(ChangeTaskMatchLevel);
};
struct PromoteModel {
  std::string candidate;
  std::uint64_t id = 0;
  TOVREL_OWNER_ACTION_EQ(PromoteModel);
};
struct RollBackModel {
  std::uint64_t id = 0;
  TOVREL_OWNER_ACTION_EQ(RollBackModel);
};
struct ChangeModelHost {
  std::string address;
  // The consent version the owner confirmed with the change.
  std::uint32_t consent_version = 0;
  std::uint8_t host_kind = 0;
  TOVREL_OWNER_ACTION_EQ(ChangeModelHost);
};
struct ChangeTrainingHost {
  std::string address;
  // The consent version the owner confirmed with the change.
  std::uint32_t consent_version = 0;
  std::uint8_t host_kind = 0;
  TOVREL_OWNER_ACTION_EQ(ChangeTrainingHost);
};
struct SwitchTemporaryCredentials {
  std::uint64_t item = 0;
  std::uint8_t credential_kind = 0;
  bool use = false;
  TOVREL_OWNER_ACTION_EQ(SwitchTemporaryCredentials);
};
struct ChangeTemporaryCredentials {
  std::string settings;
  std::uint64_t item = 0;
  std::uint8_t credential_kind = 0;
  TOVREL_OWNER_ACTION_EQ(ChangeTemporaryCredentials);
};
struct StartCliSession {
  TOVREL_OWNER_ACTION_EQ(StartCliSession);
};
struct BindVariables {
  std::vector<EnvBinding> bindings;
  TOVREL_OWNER_ACTION_EQ(BindVariables);
};
struct BindVariable {
  std::string field;
  std::string variable;
  EnvDelivery delivery;
  std::uint64_t item = 0;
  bool one_time_code = false;
  TOVREL_OWNER_ACTION_EQ(BindVariable);
};
struct PairIphone {
  std::string device_id;
  std::string name;
  std::string signing_key;
  std::string answer_key;
  TOVREL_OWNER_ACTION_EQ(PairIphone);
};
struct AddSyncDevice {
  std::string link;
  std::string device_id;
  std::uint64_t at = 0;
  TOVREL_OWNER_ACTION_EQ(AddSyncDevice);
};
struct ActionOnDevice {
  std::string device_id;
  std::string device_name;
  // Never null; shared because actions are immutable once built.
  std::shared_ptr<const OwnerAction> action;
  friend bool operator==(const ActionOnDevice& a, const ActionOnDevice& b);
};
struct RelayQuestions {
  std::string relay;
  std::optional<std::string> team;
  TOVREL_OWNER_ACTION_EQ(RelayQuestions);
};
struct AddAccountDevice {
  std::string account;
  std::string device_name;
  std::string device_key;
  std::string safety_words;
  std::uint64_t at = 0;
  TOVREL_OWNER_ACTION_EQ(AddAccountDevice);
};
struct RemoveAccountDevice {
  std::string account;
  std::string device_id;
  std::string device_name;
  std::string fingerprint;
  TOVREL_OWNER_ACTION_EQ(RemoveAccountDevice);
};
struct DeleteAccount {
  std::string account;
  TOVREL_OWNER_ACTION_EQ(DeleteAccount);
};
struct NewRecoveryCode {
  std::string account;
  TOVREL_OWNER_ACTION_EQ(NewRecoveryCode);
};
struct RecoverAccount {
  std::string account;
  TOVREL_OWNER_ACTION_EQ(RecoverAccount);
};
struct ForgetAccount {
  TOVREL_OWNER_ACTION_EQ(ForgetAccount);
};
struct DeleteRelayCopy {
  std::string copy;
  TOVREL_OWNER_ACTION_EQ(DeleteRelayCopy);
};
struct DepartedDeviceCopy {
  std::string copy;
  std::string device;
  std::uint64_t snapshot = 0;
  bool replace = false;
  TOVREL_OWNER_ACTION_EQ(DepartedDeviceCopy);
};
struct TakeRelayCopy {
  std::string copy;
  std::string device;
  std::uint64_t snapshot = 0;
  TOVREL_OWNER_ACTION_EQ(TakeRelayCopy);
};
struct LetDeviceSync {
  std::string copy;
  std::string device;
  std::string key;
  TOVREL_OWNER_ACTION_EQ(LetDeviceSync);
};
struct ChangeGroup {
  ConnectGroupChange change;
  std::string account;
  std::string group;
  TOVREL_OWNER_ACTION_EQ(ChangeGroup);
};
struct ShareVault {
  std::string account;
  std::string peer_account;
  std::string peer_name;
  std::string vault_id;
  std::string vault_name;
  std::string peer_key;
  std::string share_id;
  std::string safety_words;
  TOVREL_OWNER_ACTION_EQ(ShareVault);
};

// The seven texts shared by the share-acceptance actions.
struct SharePeer {
  std::string account;
  std::string peer_account;
  std::string peer_name;
  std::string peer_key;
  std::string safety_words;
  std::string vault_name;
  std::string share_id;
  friend bool operator==(const SharePeer&, const SharePeer&) = default;
};

struct AcceptShares {
  SharePeer peer;
  std::vector<ShareEntry> entries;
  TOVREL_OWNER_ACTION_EQ(AcceptShares);
};
struct VerifyResetAccount {
  SharePeer peer;
  std::vector<std::string> vaults;
  std::optional<std::string> old_key;
  std::optional<std::string> new_key;
  std::vector<ShareEntry> entries;
  TOVREL_OWNER_ACTION_EQ(VerifyResetAccount);
};
struct JoinShare {
  SharePeer peer;
  std::vector<ShareEntry> entries;
  std::string copy;
  TOVREL_OWNER_ACTION_EQ(JoinShare);
};
struct EndShare {
  bool leave = false;
  SharePeer peer;
  std::vector<ShareEntry> entries;
  TOVREL_OWNER_ACTION_EQ(EndShare);
};
struct RecountShares {
  std::string account;
  std::string peer_account;
  std::string peer_name;
  std::vector<std::string> shares;
  std::vector<ShareEntry> entries;
  TOVREL_OWNER_ACTION_EQ(RecountShares);
};
struct TakeCopyWithoutHistory {
  std::string copy;
  std::string device;
  std::uint64_t snapshot = 0;
  TOVREL_OWNER_ACTION_EQ(TakeCopyWithoutHistory);
};
struct SetTailnetRoute {
  bool on = false;
  TOVREL_OWNER_ACTION_EQ(SetTailnetRoute);
};
struct RevokeQuestionDevice {
  std::string device_id;
  std::vector<std::uint64_t> questions;
  std::string device_name;
  TOVREL_OWNER_ACTION_EQ(RevokeQuestionDevice);
};
struct ConnectRemoteAgent {
  std::string agent_id;
  std::string name;
  std::string key;
  std::string return_host;
  TOVREL_OWNER_ACTION_EQ(ConnectRemoteAgent);
};
struct AddRemoteAgent {
  std::string name;
  std::uint32_t lifetime = 0;
  TOVREL_OWNER_ACTION_EQ(AddRemoteAgent);
};
struct TurnOnRemoteAccess {
  TOVREL_OWNER_ACTION_EQ(TurnOnRemoteAccess);
};

#undef TOVREL_OWNER_ACTION_EQ

}  // namespace act

// The alternatives in ten groups, in their declared order (common/variant_groups.hpp says why);
// `index()` counts them in that order.
using OwnerActionGroups = std::variant<
    // browsers, paired devices, backups, agent set-up
    std::variant<act::TrustBrowserInstance, act::ReplacePairedDevice, act::AllowScopedAttempt,
                 act::GrantExactRequest, act::WriteBackup, act::ExportDecisions, act::RegisterAgent,
                 act::ConnectCatalogAgent, act::ChangeOwnerChecks>,
    // secrets, codes and logins
    std::variant<act::ShowSecret, act::CliCode, act::ShowCode, act::CopyCode, act::CopySecretField,
                 act::FillLogin, act::UpdatePassword, act::SaveLogin, act::CreateLogin, act::FillCode>,
    // passkeys and system fill
    std::variant<act::PasskeySignIn, act::SystemFillLogin, act::SystemFillCode, act::RemovePasskey,
                 act::CreatePasskey>,
    // agent runs
    std::variant<act::ApproveRun, act::ClassifyAndApprove, act::MarkDevelopment, act::RememberRun,
                 act::ApproveWithEvaluation, act::ApproveFirstUse, act::ApproveForAllAgents, act::AllowProduction,
                 act::RemoveException, act::ForgetAnswer>,
    // agents' access
    std::variant<act::ChangeAgentAccess, act::GrantCredentials, act::SeeAllCredentials, act::ChangeAgentRule,
                 act::ChangeItemAgentSettings, act::NewAgentToken, act::ConnectAgent, act::ChangeTokenLifetime,
                 act::ChangeTaskMatchLevel>,
    // models, temporary credentials and variables
    std::variant<act::PromoteModel, act::RollBackModel, act::ChangeModelHost, act::ChangeTrainingHost,
                 act::SwitchTemporaryCredentials, act::ChangeTemporaryCredentials, act::StartCliSession,
                 act::BindVariables, act::BindVariable>,
    // other devices of the owner
    std::variant<act::PairIphone, act::AddSyncDevice, act::ActionOnDevice, act::RelayQuestions>,
    // the Tovrel Connect account and its relay copies
    std::variant<act::AddAccountDevice, act::RemoveAccountDevice, act::DeleteAccount, act::NewRecoveryCode,
                 act::RecoverAccount, act::ForgetAccount, act::DeleteRelayCopy, act::DepartedDeviceCopy,
                 act::TakeRelayCopy, act::LetDeviceSync>,
    // groups and sharing
    std::variant<act::ChangeGroup, act::ShareVault, act::AcceptShares, act::VerifyResetAccount, act::JoinShare,
                 act::EndShare, act::RecountShares, act::TakeCopyWithoutHistory>,
    // remote access
    std::variant<act::SetTailnetRoute, act::RevokeQuestionDevice, act::ConnectRemoteAgent, act::AddRemoteAgent,
                 act::TurnOnRemoteAccess>>;

static_assert(variant_groups::starts<OwnerActionGroups>.back() == 79);

// Copying, moving, destroying and comparing an action is built once, in
// owner_action_value.cpp and owner_action_move.cpp, rather than in every unit that holds one.
struct OwnerAction {
  // Read it with is/get/index, or visit the kind with variant_groups::visit: a std::visit of
  // the value sees the groups, not the kinds.
  OwnerActionGroups value;

  OwnerAction();
  OwnerAction(const OwnerAction&);
  OwnerAction(OwnerAction&&) noexcept;
  OwnerAction& operator=(const OwnerAction&);
  OwnerAction& operator=(OwnerAction&&) noexcept;
  ~OwnerAction();
  template <class T>
    requires(variant_groups::is_alternative<std::remove_cvref_t<T>, OwnerActionGroups>)
  OwnerAction(T&& alternative)  // NOLINT: implicit by design
      : value(variant_groups::make<OwnerActionGroups>(std::forward<T>(alternative))) {}

  template <class T>
  bool is() const { return get<T>() != nullptr; }
  template <class T>
  const T* get() const { return variant_groups::get_if<T>(value); }
  // The alternative's place in the declared order.
  std::size_t index() const;

  friend bool operator==(const OwnerAction&, const OwnerAction&);
};

// Wraps an action to be carried out on another of the owner's devices.
act::ActionOnDevice on_device(std::string device_id, std::string device_name, OwnerAction inner);

std::string_view touch_id_title(const OwnerAction& action);
std::string reason(const OwnerAction& action);
// The waiting run inside the approval actions that carry one; ClassifyAndApprove excluded.
std::optional<PendingRun> run(const OwnerAction& action);

// ---- shortening rules ----

// Drops double quotes and control characters, keeps the first 40 characters; "unknown"
// when nothing or only white space is left. Not trimmed otherwise.
std::string short_name(std::string_view text);
// As short_name, and also drops invisible and direction-changing format characters.
std::string short_device_name(std::string_view text);
// Drops one "https://" or "http://" prefix, keeps printable ASCII without the double
// quote, first 64; "a website" when nothing is left.
std::string short_site(std::string_view text);
std::string safety_words(std::string_view text);
std::string key_fingerprint(std::string_view text);
std::string account_id(std::string_view text);
// The host part of an address, printable ASCII, at most 60 characters (keeping the end).
std::string host_name(std::string_view address);
std::string host_words(std::uint8_t kind, std::string_view address);
std::string_view delivery_words(std::uint8_t kind);
std::string grant_reason(const act::ApproveFirstUse& action);

}  // namespace tovrel::broker::approvals::owner_auth
