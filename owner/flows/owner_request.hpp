// What an owner check in the window confirms: one `OwnerRequest` per thing a screen asks
// the owner to allow. A screen builds the request and hands it to the app's owner check
// (`prepare_owner`); the check's dialog shows `describe`, the gate confirms `action`, and
// the app carries the request out only after the check passed.
//
// Texts from the vault or from outside (titles, names, sites) are made safe for display
// before they enter a sentence (see browser/page_text.hpp).
//
// Thread-safety: plain values; `action` reads the vault through the session's own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "broker/approval_queue/owner_gate.hpp"
#include "browser/instance_identity.hpp"
#include "native/autofill_handling.hpp"
#include "native/browser_handlers.hpp"
#include "common/secret.hpp"
#include "common/variant_groups.hpp"
#include "owner/flows/cli_host.hpp"
#include "owner/store_session/declarations.hpp"
#include "owner/store_session/owner_session.hpp"
#include "questions/approval_records/records.hpp"
#include "questions/choice.hpp"
#include "vault/agent_records/declaration.hpp"

namespace tovrel::desktop::owner_check {

using broker::approvals::ActionKind;
using broker::approvals::EvaluationConfirmation;
using broker::approvals::EvaluationOffer;
using broker::approvals::PendingRun;
using broker::approvals::Project;
using broker::approvals::owner_auth::OwnerAction;
using vault::agents::Environment;

// One offered passkey account of a sign-in.
struct PasskeyAccount {
  std::string title;  // the login's title
  std::string user_name;
  std::string display_name;
  std::optional<std::uint64_t> added_at;  // Unix seconds
};

// One environment variable a request binds, as the dialog lists it.
struct VariableBinding {
  std::string name;
  std::string value;  // what the variable is bound to (a field's label), never a secret
};

// The kinds, grouped by the screens that hand them over.
namespace req {

// ---- credentials ----
struct RevealItem {
  std::uint64_t item = 0;
};
struct ShowCode {
  std::string field;
  std::uint64_t item = 0;
};
struct CopyCode {
  std::string field;
  std::uint64_t item = 0;
};
// Copies one secret field: the "copy a secret" kind of the dialog.
struct CopyField {
  std::uint64_t item = 0;
  std::string field;
  std::uint64_t revision = 0;
};
struct Unarchive {
  std::string title;
  std::uint64_t item = 0;
};
struct ConfirmReview {
  std::uint64_t item = 0;
};
struct AlwaysAskOff {
  std::string title;
  std::uint64_t item = 0;
};
// Marks a declared credential as a less strict environment than production.
struct SetEnvironment {
  std::string title;
  std::uint64_t item = 0;
  Environment environment = Environment::Development;
};
inline constexpr std::uint8_t kExceptionNever = 0;
inline constexpr std::uint8_t kExceptionAlwaysAsk = 1;
struct RemoveException {
  std::string agent_name;
  std::uint64_t agent = 0;
  std::uint64_t item = 0;
  std::int64_t created_at = 0;  // Unix seconds; 0 when the screen does not know it
  std::uint8_t kind = kExceptionNever;
};
struct SaveDeclaration {
  owner::owner_store::DeclarationForm form;
  std::uint64_t item = 0;
};
struct RemovePasskey {
  std::string title;
  std::uint64_t item = 0;
  std::uint64_t revision = 0;
  bool delete_login = false;  // the login has no password, so it goes whole
};
struct SetVariable {
  std::string variable;  // empty: the automatic name
  std::string field;
  std::optional<std::vector<std::string>> hosts;  // placeholder delivery toward these hosts
  std::uint64_t item = 0;
};
struct SetConnector {
  std::string address;
  std::uint64_t item = 0;
};

// ---- decisions ----
struct ApproveRun {
  PendingRun run;
};
struct ApproveWithEvaluation {
  PendingRun run;
  EvaluationOffer offer;
  std::vector<EvaluationConfirmation> confirmations;
};
// Remembers the action class in the project for every agent and approves the run.
struct ApproveInProject {
  PendingRun run;
  Project project;
  ActionKind kind = ActionKind::Read;
};
struct AllowProduction {
  PendingRun run;
  Project project;
  ActionKind kind = ActionKind::Read;
};
// Approves the run and marks the credential as development or production.
struct MarkAndApprove {
  PendingRun run;
  std::uint64_t item = 0;
  Environment environment = Environment::Development;
};
struct AnswerSuggestion {
  std::int64_t correction = 0;
  std::uint64_t item = 0;
  std::string title;
  bool reject = false;
  std::optional<Environment> named;      // the class the answer names
  std::optional<Environment> resulting;  // the class the item ends with
};
struct AllowScopedOnce {
  std::uint64_t record = 0;
};
struct GrantOnThisMac {
  std::uint64_t record = 0;
  std::string agent_name;
  std::string item_name;
  std::string folder;  // the working folder; empty: any folder
  std::uint64_t agent = 0;
  std::uint64_t item = 0;
};

// ---- agents ----
struct ConnectAgent {
  std::string agent_name;
  std::uint64_t agent = 0;
  bool see_all = false;
  bool first = false;  // registered for this connect: it has no token that anyone holds
};
struct ChooseCredentials {
  std::string agent_name;
  std::vector<std::uint64_t> items;
  std::uint64_t agent = 0;
};
struct TurnOnRemoteAccess {};
// Allows a connect request that waits on the node: its id, the client's display name, the
// match code the client shows and the host the client returns to.
struct ConnectRemoteAgent {
  std::string request_id;
  std::string name;
  std::string code;
  std::string redirect_host;
};
// Pairs the iPhone that waits in the companion's pairing window (keys as base64url).
struct PairIphone {
  std::string device_id;
  std::string device_name;
  std::string request_key;
  std::string approval_key;
};

// Adds the device that asked with this computer's relay link to the vault's relay team.
struct AddSyncDevice {
  std::string vault;
  std::string device_name;  // as the device registered it
  std::string shown_name;   // without a linked device's key mark
  std::vector<std::uint8_t> public_key;
  std::uint64_t link = 0;
  std::string safety_words;  // the words both devices show
};

// ---- browsers and passkeys ----
// The browser's permission to let an agent drive a debugging session.
struct BrowserDebugging {
  browser::InstanceIdentity identity;
  std::string browser_name;
};
inline constexpr std::string_view kTrustScope = "Agent fills in all profiles of this instance";
// Trusts a browser instance ("Allow browser debugging" when `debugging`, else "Trust a
// browser profile").
struct TrustBrowser {
  browser::InstanceIdentity identity;
  std::string scope = std::string(kTrustScope);
  bool debugging = false;
};
struct PasskeySignIn {
  std::string site;
  std::optional<std::string> asked_by;  // none: the system's passkey sheet
  std::vector<PasskeyAccount> accounts;
  std::optional<std::size_t> chosen;
  // The owner action of each account, aligned with `accounts`; the requester builds them.
  std::vector<OwnerAction> actions;
};
struct BindVariables {
  std::vector<VariableBinding> bindings;
  OwnerAction action;  // built by the requester, which knows the stored bindings
};

// ---- browser requests and AutoFill ----
// What a browser request or an AutoFill call waits for; the handlers build them, and the
// ticket that answers the caller waits in the check dialog.
using desktop::browser::request::BrowserBypass;
using desktop::browser::request::BrowserCreate;
using desktop::browser::request::BrowserFillCode;
using desktop::browser::request::BrowserLoginFill;
using desktop::browser::request::BrowserPasskeyCreate;
using desktop::browser::request::BrowserPasskeyGet;
using desktop::browser::request::BrowserSave;
using desktop::browser::request::BrowserUpdate;
using passkey_socket::request::PlatformCode;
using passkey_socket::request::PlatformFill;
using passkey_socket::request::PlatformPasskeyCreate;
using passkey_socket::request::PlatformPasskeyGet;

// ---- the owner's other devices ----
// Revokes devices of one team: this computer's node, the questions team, a Linux node that syncs
// a vault, or iPhones paired over Wi-Fi. `devices` are (number in the team, device id).
struct RevokeDevices {
  std::string team;
  std::vector<std::pair<std::uint64_t, std::string>> devices;
  std::string name;
  std::optional<std::string> vault;  // the vault id of a Linux node that syncs it
  bool on_node = false;
  bool wifi = false;  // iPhones paired with this computer's listener; their ids in `devices`
};
// Turns the tailnet route of this computer on or off.
struct SetDeviceRoute {
  bool on = false;
};

// ---- settings ----
struct ApplyCalibration {
  std::uint32_t percent = 0;
};
struct PromoteModel {
  std::string version;
  std::uint64_t candidate = 0;
};
struct RollBackModel {
  std::string active;
  std::string previous;
  std::uint64_t activation = 0;
};
struct Backup {
  std::filesystem::path path;
};
// A bouncer-brain host change; no address and no bearer: back to this computer.
struct ChangeBouncerHost {
  std::string role;
  std::optional<std::string> address;  // normalised
  std::optional<SecretText> bearer;
  std::uint32_t consent_version = 0;
  std::uint8_t host_kind = 0;
};
struct ChangeOwnerFrequency {
  std::uint8_t from = 0;
  std::uint8_t to = 0;
};

// ---- command line ----
// A `tovrel` command that waits for the owner: the dialog says `text`, the check confirms
// `action`, and the command line gets its answer through `reply`.
struct CommandLine {
  std::string text;
  OwnerAction action;
  std::shared_ptr<owner_cli::CliPending> reply;
};

// ---- Tovrel Connect ----
// A step of the hosted account screen: the dialog says `text`, the check confirms `action`,
// and the proof goes back to the account screen, which runs the parked step with it.
struct AccountStep {
  std::string text;
  OwnerAction action;
};

// ---- approvals through a relay ----
// Sends the open vault's questions through `relay`: a new team when `team` is none, else
// that team (the vault's relay-sync team or another computer's).
struct SendQuestions {
  std::string relay;
  std::optional<std::string> team;
};
// Adds the phone or watch that asked with this computer's questions-team link.
struct AddApprovalDevice {
  std::string vault;
  std::string device_name;  // as the device registered it
  std::string shown_name;   // without the linked device's key mark
  std::vector<std::uint8_t> public_key;
  std::uint64_t link = 0;
  std::string safety_words;
};
// Removes an older paired phone or watch that a newly added device replaces; `team` is the
// questions team it was matched on.
struct RemoveOlderDevice {
  vault::TrustedDevice device;
  std::string team;
};
// Sends the owner's answer to the question that the Mac `asker` asked through the relay:
// `number` is the question's number on this computer, `action` the answer's boxed owner action.
struct AnswerRemoteQuestion {
  std::uint64_t number = 0;
  std::string asker;
  questions::envelope::Choice choice;
  OwnerAction action;
};

// ---- relay copies ----
// Takes the copy that an account store's relay serves for `vault` (its registry id), as the
// owner saw it: `version`, saved by `signer` on `saved_on`. `relay` is the relay identity of
// the vault's sync state; the app keeps the head itself to match the approval to it.
struct UseRelayCopy {
  std::string vault;
  std::string vault_name;
  std::string signer;
  std::string relay;
  std::uint64_t version = 0;
  std::string saved_on;
};
// Takes the copy that `device`, which left the account, saved last, or with `replace`
// uploads the vault of this computer over it.
struct UseDepartedCopy {
  std::string vault;
  std::string vault_name;
  std::string device;
  std::string relay;
  std::uint64_t version = 0;
  bool replace = false;
  // Asked by the join of this computer to the relay copy rather than by the synced vault `vault`.
  bool join = false;
};
// Takes the relay copy whose earlier versions this computer cannot verify, without them: version
// `version`, saved by `signer` on `saved_on`, for the join of this computer to `vault_name`.
struct TakeWithoutHistory {
  std::string vault;
  std::string vault_name;
  std::string signer;
  std::string relay;
  std::uint64_t version = 0;
  std::string saved_on;
};

}  // namespace req

// The owner action a device revoke confirms: its team, the devices' numbers in order (their
// ids dropped) and the name of the main device.
OwnerAction revoke_devices_action(const req::RevokeDevices& request);

// "1 {one}" for exactly one, else "{n} {many}": how the dialogs count things.
std::string counted(std::size_t n, std::string_view one, std::string_view many);

// The words of a bouncer-brain host change: the owner's server at `address`, or none for
// going back to this computer.
std::string hosting_words(const std::optional<std::string>& address);

// The kinds in groups of a few (common/variant_groups.hpp says why).
using OwnerRequestGroups = std::variant<
    std::variant<req::RevealItem, req::ShowCode, req::CopyCode, req::CopyField, req::Unarchive, req::ConfirmReview>,
    std::variant<req::AlwaysAskOff, req::SetEnvironment, req::RemoveException, req::SaveDeclaration,
                 req::RemovePasskey, req::SetVariable, req::SetConnector>,
    std::variant<req::ApproveRun, req::ApproveWithEvaluation, req::ApproveInProject, req::AllowProduction,
                 req::MarkAndApprove, req::AnswerSuggestion, req::AllowScopedOnce, req::GrantOnThisMac>,
    std::variant<req::ConnectAgent, req::ChooseCredentials, req::TurnOnRemoteAccess, req::BrowserDebugging,
                 req::TrustBrowser, req::PasskeySignIn, req::BindVariables, req::PairIphone>,
    std::variant<req::ApplyCalibration, req::PromoteModel, req::RollBackModel, req::Backup, req::ChangeBouncerHost,
                 req::ChangeOwnerFrequency, req::ConnectRemoteAgent, req::SetDeviceRoute>,
    std::variant<req::BrowserLoginFill, req::BrowserUpdate, req::BrowserSave, req::BrowserCreate,
                 req::BrowserFillCode, req::BrowserPasskeyGet, req::BrowserPasskeyCreate, req::BrowserBypass>,
    std::variant<req::PlatformPasskeyGet, req::PlatformPasskeyCreate, req::PlatformFill, req::PlatformCode,
                 req::CommandLine, req::RevokeDevices, req::AddSyncDevice, req::AccountStep>,
    std::variant<req::SendQuestions, req::AddApprovalDevice, req::RemoveOlderDevice, req::AnswerRemoteQuestion>,
    std::variant<req::UseRelayCopy, req::UseDepartedCopy, req::TakeWithoutHistory>>;

// Moving and destroying a request is built once, in owner_request_value.cpp, rather than in
// every unit that holds one.
struct OwnerRequest {
  // Read it with is/get, or visit the kind with variant_groups::visit: a std::visit of the
  // value sees the groups, not the kinds.
  OwnerRequestGroups value;

  OwnerRequest();
  template <class T>
    requires(variant_groups::is_alternative<std::remove_cvref_t<T>, OwnerRequestGroups>)
  OwnerRequest(T&& kind)  // NOLINT: implicit by design
      : value(variant_groups::make<OwnerRequestGroups>(std::forward<T>(kind))) {}
  OwnerRequest(OwnerRequest&&) noexcept;
  OwnerRequest& operator=(OwnerRequest&&) noexcept;
  ~OwnerRequest();

  template <class T>
  bool is() const { return get<T>() != nullptr; }
  template <class T>
  const T* get() const { return variant_groups::get_if<T>(value); }
  template <class T>
  T* get() { return variant_groups::get_if<T>(value); }

  // The dialog's sentence for the request.
  std::string describe() const;
  // The owner action the check confirms. Two kinds name facts the vault holds (a scoped
  // request's card digest, whether a field holds a one-time password set-up key), read
  // through `session`; none when they cannot be read.
  std::optional<OwnerAction> action(const owner::owner_store::OwnerSession& session) const;
  // Browser debugging, or the trust of a browser instance for debugging: the dialog says
  // "Allow" and "Dismiss".
  bool browser_debugging() const;
  // The item whose site the dialog shows above the description (a copied secret).
  std::optional<std::uint64_t> copied_item() const;
  // The variable pairs the dialog lists.
  std::vector<VariableBinding> variables() const;

  // The browser's and AutoFill's kinds, as their handlers build them.
  static OwnerRequest of(desktop::browser::BrowserOwnerRequest request);
  static OwnerRequest of(passkey_socket::PlatformOwnerRequest request);
  std::optional<desktop::browser::BrowserOwnerRequest> browser_request() const;
  std::optional<passkey_socket::PlatformOwnerRequest> platform_request() const;
  // The browser's "Allow once…" question: the dialog says "Allow" and "Dismiss".
  bool allow_once() const { return is<req::BrowserBypass>(); }
};

}  // namespace tovrel::desktop::owner_check
