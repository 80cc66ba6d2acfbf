/*
 * Turns one pending owner request into two things: the sentence the owner reads and the typed
 * action that the owner check is for. describe() and action() dispatch on the same held value, so
 * a request type needs a handler in both, and a change to one usually calls for a look at the
 * other. action() may consult the open session and gives none when the action cannot be formed.
 * Other functions wrap browser and platform requests into the common type, recover them from it,
 * or read single parts of it.
 */
#include "owner/flows/owner_request.hpp"

#include <fmt/format.h>

#include "broker/approval_queue/owner_window.hpp"
#include "common/codec.hpp"
#include "common/text.hpp"
#include "browser/page_text.hpp"
#include "owner/store_session/folder_placement.hpp"
#include "vault/access/access_once.hpp"
#include "owner/store_session/item_reading.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/records_usage/stored_action_kind.hpp"

namespace tovrel::desktop::owner_check {
namespace {

namespace act = broker::approvals::owner_auth::act;

// Joins a list of lambdas into one visitor. The using line brings the call operators of all bases
// into one overload set; without it, calls would be ambiguous between the bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets the lambda types be taken from the braces, so the visitors below need not name them.
template <class... F>
Overload(F...) -> Overload<F...>;

std::string label(std::string_view field) { return owner::owner_store::field_label(field); }
std::string_view env_word(Environment e) { return vault::agents::as_str(e); }
std::string_view kind_word(ActionKind k) { return vault::action_kind_text(k); }
// A project without a label is shown by its key, so the sentence still names it.
std::string project_name(const Project& p) { return page_text(p.label.empty() ? p.key : p.label); }

// Takes the raw number that ChangeOwnerFrequency carries, not the enum, because that number may
// lie outside the known settings.
std::string frequency_label(std::uint8_t value) {
  using broker::approvals::owner_window::OwnerFrequency;
  // Checked before the cast. The test relies on UntilLock having the highest number and on the
  // numbers below it being in use; a setting added after UntilLock would read as unknown until
  // this bound moves.
  if (value > static_cast<std::uint8_t>(OwnerFrequency::UntilLock)) return "an unknown setting";
  return std::string(broker::approvals::owner_window::label(static_cast<OwnerFrequency>(value)));
}

// Builds the sentence in parts: the field, the variable's name or a phrase for an empty one, then
// the hosts if the value is delivered as a placeholder. The full stop comes last because the host
// part is optional.
std::string variable_sentence(const req::SetVariable& r) {
  const std::string name = r.variable.empty() ? std::string("its automatic variable") : page_text(r.variable);
  std::string text = fmt::format("Give agent runs “{}” of this item as {}", page_text(label(r.field)), name);
  if (r.hosts) {
    std::string hosts;
    // The separator is added only once the list has text. Hosts "a.example" and "b.example" give
    // "a.example, b.example", with no comma at either end.
    for (const auto& host : *r.hosts) hosts += (hosts.empty() ? "" : ", ") + page_text(host);
    text += fmt::format(", as a placeholder that Tovrel swaps only toward {}", hosts);
  }
  return text + ".";
}

}  // namespace

// Only 1 takes the singular: 0 gives "0 credentials", 1 gives "1 credential" and 3 gives "3
// credentials". The caller supplies both forms, so no plural is derived from the word.
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

// A missing address means that the brain runs on this computer again, and a present one names the
// server. action() carries the same choice, with the missing address as an empty string.
std::string hosting_words(const std::optional<std::string>& address) {
  if (!address) return "Run the bouncer brain on this computer again. Bouncer requests stay on this computer.";
  return fmt::format(
      "Use the bouncer brain on your server at {}. {} {}", page_text(*address),
      "Each bouncer request goes there: the user request, purpose, and shell command, with item values masked and "
      "project and home paths shortened. The bouncer heads trained on your decisions go there too: numbers, no "
      "text. No secret value, the vault, or a full path of your project or home folder leaves this computer, and the "
      "bouncer gate still decides on this computer.",
      "A server that someone else controls can make the bouncer run development and staging commands without "
      "asking you. It can never allow production, a hard check, secret output or another host.");
}

// Gives the sentence for the owner from the request's own fields alone; unlike action(), it takes
// no session and can be called while no vault is open.
std::string OwnerRequest::describe() const {
  // There is no catch-all handler, so a request type that no lambda accepts fails to compile and
  // cannot show an empty sentence. Each lambda spells out its return type, because some return a
  // literal and others a formatted string, and the visit needs one common type.
  return variant_groups::visit(
      Overload{
          [](const req::RevealItem&) -> std::string { return "Show the secret values of this item for 30 seconds."; },
          [](const req::ShowCode& r) -> std::string {
            return fmt::format("Show the code of \"{}\" for 30 seconds. The other secret values stay hidden.",
                               label(r.field));
          },
          [](const req::CopyCode& r) -> std::string {
            // Names no number of seconds, unlike the field copy below with its fixed 30: a code is
            // kept for its remaining time, which differs from copy to copy.
            return fmt::format(
                "Copy the current code of \"{}\". Tovrel clears the clipboard when the code changes, if the clipboard "
                "still holds it.",
                label(r.field));
          },
          [](const req::CopyField& r) -> std::string {
            return fmt::format(
                "Copy “{}” for 30 seconds. Other apps may read or retain it. Tovrel clears only its own clipboard "
                "entry.",
                page_text(label(r.field)));
          },
          [](const req::Unarchive& r) -> std::string {
            return fmt::format(
                "Bring \"{}\" back from the archive. Agents can use it again; the bouncer decides each use.",
                page_text(r.title));
          },
          [](const req::ConfirmReview&) -> std::string { return "Confirm the agent settings of this restored item."; },
          [](const req::AlwaysAskOff& r) -> std::string {
            return fmt::format("Turn off \"Always ask me\" for \"{}\". The bouncer then decides each use.",
                               page_text(r.title));
          },
          [](const req::SetEnvironment& r) -> std::string {
            return fmt::format("Mark \"{}\" as {}. The bouncer is less careful with it than with production.",
                               page_text(r.title), env_word(r.environment));
          },
          [](const req::RemoveException& r) -> std::string {
            const std::string agent = page_text(r.agent_name);
            // Only kExceptionAlwaysAsk reads as "Always ask"; each other kind reads as "Never". A
            // further kind of exception would need its own branch here, or the owner would be
            // shown the wrong rule.
            const std::string rule = r.kind == req::kExceptionAlwaysAsk ? fmt::format("Always ask for {}", agent)
                                                                       : fmt::format("Never for {}", agent);
            return fmt::format("Remove the rule \"{}\". The bouncer then decides each use by {}.", rule, agent);
          },
          [](const req::SaveDeclaration& r) -> std::string {
            return fmt::format("Save the declaration: {}, {} risk, provider {}.", env_word(r.form.environment),
                               vault::agents::as_str(r.form.risk),
                               r.form.provider ? page_text(*r.form.provider) : std::string("none"));
          },
          [](const req::RemovePasskey& r) -> std::string {
            // The flag separates deleting the whole login, which takes the passkey with it, from
            // removing the passkey alone. The first text says that it cannot be undone, so the two
            // must not be merged.
            if (r.delete_login) {
              return fmt::format("Delete the login \"{}\" with its passkey. You cannot undo this.", page_text(r.title));
            }
            return fmt::format("Remove the passkey of \"{}\". The password and the other fields stay.",
                               page_text(r.title));
          },
          [](const req::SetVariable& r) -> std::string { return variable_sentence(r); },
          [](const req::SetConnector& r) -> std::string {
            return fmt::format("Store the connector {} for this item. Agents can then send requests there with it.",
                               page_text(r.address));
          },
          [](const req::ApproveRun& r) -> std::string {
            // This and the four run requests after it allow the run at hand. They differ in what
            // else they grant: nothing more, evaluation by the bouncer for one agent, one kind of
            // run for every agent, production credentials in a project, or a new environment mark
            // on the credential.
            return fmt::format("Allow this run of {} once.", page_text(r.run.agent));
          },
          [](const req::ApproveWithEvaluation& r) -> std::string {
            return fmt::format("Allow this run once, and let the bouncer decide {} runs of {} in {}.",
                               kind_word(r.offer.action), page_text(r.run.agent), project_name(r.offer.project));
          },
          [](const req::ApproveInProject& r) -> std::string {
            return fmt::format("Allow {} runs in {} for every agent, and allow this run.", kind_word(r.kind),
                               project_name(r.project));
          },
          [](const req::AllowProduction& r) -> std::string {
            return fmt::format("Allow {} runs with production credentials in {}, and allow this run.",
                               kind_word(r.kind), project_name(r.project));
          },
          [](const req::MarkAndApprove& r) -> std::string {
            return fmt::format("Mark the credential as {} and allow this run of {}.", env_word(r.environment),
                               page_text(r.run.agent));
          },
          [](const req::AnswerSuggestion& r) -> std::string {
            // Rejecting comes first, so that an ignored suggestion never reads as a change of the
            // item, even when the request also carries an environment.
            if (r.reject) return fmt::format("Ignore the suggestion for \"{}\".", page_text(r.title));
            // The resulting environment wins over the named one. With a resulting value of staging
            // and a named value of development, the owner reads staging. With neither, the
            // sentence below speaks only of accepting the suggestion.
            const auto shown = r.resulting ? r.resulting : r.named;
            if (!shown) return fmt::format("Accept the suggestion for \"{}\".", page_text(r.title));
            return fmt::format("Mark \"{}\" as {}. The bouncer is less careful with it than with production.",
                               page_text(r.title), env_word(*shown));
          },
          [](const req::AllowScopedOnce&) -> std::string {
            return "Allow one scoped use attempt. The bouncer still checks the command and may ask you.";
          },
          [](const req::GrantOnThisMac& r) -> std::string {
            // An empty folder stands for any folder. action() reads it the same way and passes no
            // folder on, so the sentence and the grant agree on how wide the permission is.
            const std::string where =
                r.folder.empty() ? std::string("in any folder") : fmt::format("in {}", page_text(r.folder));
            return fmt::format("Let {} use \"{}\" on this computer {}. The bouncer decides each use.",
                               page_text(r.agent_name), page_text(r.item_name), where);
          },
          [](const req::ConnectAgent& r) -> std::string {
            // A first token and a replacement need different texts, since a replacement stops the
            // old token and an agent that still uses it loses access.
            std::string text =
                r.first ? fmt::format("Give {} its first token.", page_text(r.agent_name))
                        : fmt::format("Give {} a new token. Its old token stops working.", page_text(r.agent_name));
            // Added after either form, because seeing all names is independent of whether the
            // token is the first one.
            if (r.see_all) text += " It can see the names of all credentials.";
            return text;
          },
          [](const req::ChooseCredentials& r) -> std::string {
            // Shows how many credentials are granted, not which ones; the full list of items goes
            // into the action.
            return fmt::format("Let {} use {}. The bouncer decides each use.", page_text(r.agent_name),
                               counted(r.items.size(), "credential", "credentials"));
          },
          [](const req::TurnOnRemoteAccess&) -> std::string {
            return "Turn on remote access. Cloud agents can then ask this computer to run commands; the bouncer decides "
                   "each use.";
          },
          [](const req::ConnectRemoteAgent& r) -> std::string {
            return fmt::format("Connect {} to this computer. It shows the code {}.", page_text(r.name), page_text(r.code));
          },
          [](const req::PairIphone& r) -> std::string {
            return fmt::format("Pair the iPhone \u201c{}\u201d. It can then approve runs with Face ID.",
                               page_text(r.device_name));
          },
          [](const req::BrowserDebugging& r) -> std::string {
            // A browser without a name still gets a complete sentence: "Let agents fill in the
            // browser while it runs with remote debugging."
            const std::string name = r.browser_name.empty() ? std::string("the browser") : page_text(r.browser_name);
            return fmt::format("Let agents fill in {} while it runs with remote debugging.", name);
          },
          [](const req::TrustBrowser& r) -> std::string {
            // The identity describes itself, and both texts below use that one description, so the
            // flag changes the verb and not who is meant.
            const std::string who = page_text(r.identity.description());
            return r.debugging ? fmt::format("Allow browser debugging for {}. {}.", who, r.scope)
                               : fmt::format("Trust the browser profile {}. {}.", who, r.scope);
          },
          [](const req::PasskeySignIn& r) -> std::string {
            return fmt::format("Sign in to {} with a passkey.", page_text(r.site));
          },
          [](const req::BindVariables& r) -> std::string {
            return fmt::format("Set {} for agent runs.", counted(r.bindings.size(), "variable", "variables"));
          },
          [](const req::RevokeDevices& r) -> std::string {
            return fmt::format("Revoke \u201c{}\u201d. It can no longer see or answer questions.", page_text(r.name));
          },
          [](const req::SetDeviceRoute& r) -> std::string {
            return r.on ? "Let your iPhone and other computers reach this computer directly on your tailnet."
                        : "Stop the tailnet route of this computer. Approvals go through Tovrel relay.";
          },
          [](const req::ApplyCalibration& r) -> std::string {
            // The percentage is shown as it is stored, and action() carries the same number: 80 in
            // the request reads as 80% here.
            return fmt::format(
                "Set the task_match level of the bouncer gate to {}%. Tovrel replays all past decisions again first.",
                r.percent);
          },
          [](const req::PromoteModel& r) -> std::string {
            return fmt::format(
                "Make the candidate brain {} the active bouncer brain. Tovrel checks its shadow numbers again first.",
                page_text(r.version));
          },
          [](const req::RollBackModel& r) -> std::string {
            // The order is from the active version to the previous one. The arguments follow the
            // words of the sentence, so swapping them would tell the owner the opposite direction.
            return fmt::format("Roll back the bouncer brain from {} to {}.", page_text(r.active),
                               page_text(r.previous));
          },
          [](const req::Backup& r) -> std::string {
            return fmt::format("Write an encrypted vault backup to {}", r.path.string());
          },
          [](const req::ChangeBouncerHost& r) -> std::string { return hosting_words(r.address); },
          [](const req::ChangeOwnerFrequency& r) -> std::string {
            // Both values are raw numbers and go through frequency_label, so an out-of-range one
            // gives "an unknown setting" and the sentence stays complete.
            return fmt::format("Change how often Tovrel asks for the owner check from {} to {}.",
                               frequency_label(r.from), frequency_label(r.to));
          },
          [](const req::AddSyncDevice& r) -> std::string {
            // Shows shown_name, while action() carries device_name; the two are separate fields.
            // The safety words appear on both devices, which lets the owner compare them before
            // agreeing.
            return fmt::format("Add \u201c{}\u201d to the sync of this vault. Both devices show: {}.",
                               page_text(r.shown_name),
                               page_text(r.safety_words));
          },
          [](const req::BrowserLoginFill& r) -> std::string {
            return fmt::format("Fill \"{}\" on {} in your browser.", page_text(r.title), page_text(r.origin));
          },
          [](const req::BrowserUpdate& r) -> std::string {
            return fmt::format("Update the password of \"{}\" for {} with the password from the page.",
                               page_text(r.title), page_text(r.origin));
          },
          [](const req::BrowserSave& r) -> std::string {
            return fmt::format("Save the login \"{}\" for {} with the username {}.", page_text(r.title),
                               page_text(r.website), page_text(r.username));
          },
          [](const req::BrowserCreate& r) -> std::string {
            return fmt::format(
                "Create the login \"{}\" on {} with the username {} and a new password of {} characters, and fill it "
                "in your browser.",
                page_text(r.title), page_text(r.website), page_text(r.username), r.length);
          },
          [](const req::BrowserFillCode& r) -> std::string {
            return fmt::format("Fill a one-time code of \"{}\" on {} in your browser.", page_text(r.title),
                               page_text(r.origin));
          },
          [](const req::BrowserPasskeyGet& r) -> std::string {
            return fmt::format("Sign in to {} with a passkey in your browser.", page_text(r.rp_id));
          },
          [](const req::BrowserPasskeyCreate& r) -> std::string {
            std::string text = fmt::format("Create a passkey for {} in your browser, for the account {}.",
                                           page_text(r.rp_id), page_text(r.user_name));
            // A set attach means that the passkey joins an existing login, whose title is shown;
            // otherwise the request's own title names the login to be created.
            if (r.attach) return text + fmt::format(" It is added to the login \"{}\".", page_text(r.attach->title));
            return text + fmt::format(" It is saved as the new login \"{}\".", page_text(r.title));
          },
          [](const req::BrowserBypass& r) -> std::string {
            const std::string who = page_text(r.identity.description());
            // Only the five-minute scope gets the wider text; each other scope reads as a single
            // request. A new scope that lasts longer needs a branch of its own, or the owner would
            // read "once" for it.
            if (r.scope == tovrel::browser::bypass::BypassScope::five_minutes) {
              return fmt::format(
                  "Let {} make passkey and one-time-code requests for five minutes, starting with: {}. Other programs "
                  "control this browser.",
                  who, page_text(r.description));
            }
            return fmt::format("Let {} make this request once: {}. Other programs control this browser.", who,
                               page_text(r.description));
          },
          [](const req::PlatformPasskeyGet& r) -> std::string {
            return fmt::format("Sign in to {} with a passkey for a macOS request.", page_text(r.rp_id));
          },
          [](const req::PlatformPasskeyCreate& r) -> std::string {
            const auto& reg = r.registration;
            std::string text = fmt::format("Create a passkey for {} for a macOS request, for the account {}.",
                                           page_text(reg.rp_id), page_text(reg.user_name));
            // Three outcomes in order: a known title of an existing login, a new login with its
            // title, or neither. In the last case the text ends after the account and makes no
            // claim about where the passkey is saved.
            if (r.attach_title) return text + fmt::format(" It is added to the login \"{}\".", page_text(*r.attach_title));
            // Asks the variant by pointer, so a target of another kind gives null and falls
            // through without an exception.
            if (const auto* fresh = std::get_if<vault::passkey::NewLogin>(&reg.target)) {
              return text + fmt::format(" It is saved as the new login \"{}\".", page_text(fresh->title));
            }
            return text;
          },
          [](const req::PlatformFill& r) -> std::string {
            return fmt::format("Fill \"{}\" with macOS AutoFill.", page_text(r.title));
          },
          [](const req::PlatformCode& r) -> std::string {
            return fmt::format("Fill a one-time code of \"{}\" with macOS AutoFill.", page_text(r.title));
          },
          // ---- command line ----
          [](const req::CommandLine& r) -> std::string { return r.text; },
          [](const req::AccountStep& r) -> std::string { return r.text; },
          [](const req::SendQuestions&) -> std::string {
            return "Send the questions of this vault through the relay.";
          },
          [](const req::AnswerRemoteQuestion& r) -> std::string {
            // The words come from the same action that action() returns, so what the owner reads
            // here and what the check is for cannot drift apart.
            return fmt::format("Send your answer to {}: {}.", page_text(r.asker),
                               broker::approvals::owner_auth::reason(r.action));
          },
          [](const req::AddApprovalDevice& r) -> std::string {
            return fmt::format("Add \u201c{}\u201d to the questions of this vault. Both devices show: {}.",
                               page_text(r.shown_name), page_text(r.safety_words));
          },
          [](const req::RemoveOlderDevice& r) -> std::string {
            // Only the Watch kind is named as a watch; each other kind is called an iPhone.
            return fmt::format("Remove the older paired {} \u201c{}\u201d from the questions of this vault.",
                               r.device.kind == vault::DeviceKind::Watch ? "Apple Watch" : "iPhone",
                               page_text(r.device.name));
          },
          [](const req::UseRelayCopy& r) -> std::string {
            // The argument order matters: version, vault, signer, then date. This text promises a
            // merge with the vault on this computer, whereas TakeWithoutHistory below says that
            // the earlier history is left out.
            return fmt::format("Use version {} of \u201c{}\u201d on the relay, which {} saved on {}, and merge it with "
                               "the vault on this computer.",
                               r.version, page_text(r.vault_name), page_text(r.signer), r.saved_on);
          },
          [](const req::UseDepartedCopy& r) -> std::string {
            // The flag reverses the direction. When set, the vault on this computer overwrites the
            // copy on the relay; when not set, the relay's copy is taken into use here. action()
            // carries the same flag.
            if (r.replace) {
              return fmt::format("Replace the copy of \u201c{}\u201d that {} left on the relay with the vault on this "
                                 "computer.",
                                 page_text(r.vault_name), page_text(r.device));
            }
            return fmt::format("Use the copy of \u201c{}\u201d that {} left on the relay. It comes from a device that "
                               "was removed from the account.",
                               page_text(r.vault_name), page_text(r.device));
          },
          [](const req::TakeWithoutHistory& r) -> std::string {
            return fmt::format("Take version {} of \u201c{}\u201d on the relay, which {} saved on {}, without its "
                               "earlier history.",
                               r.version, page_text(r.vault_name), page_text(r.signer), r.saved_on);
          },
      },
      value);
}

// Takes only the number of each device and drops the id paired with it, keeping the order. Devices
// (3, a) and (7, b) give the numbers 3 and 7. The name goes along, and it is the one that
// describe() shows.
OwnerAction revoke_devices_action(const req::RevokeDevices& request) {
  std::vector<std::uint64_t> numbers;
  // Reserves the final size, since each device adds exactly one number.
  numbers.reserve(request.devices.size());
  for (const auto& [number, id] : request.devices) numbers.push_back(number);
  return act::RevokeQuestionDevice{request.team, std::move(numbers), request.name};
}

// Builds the action that the owner's proof will be for. None means that the action could not be
// formed, for example because no passkey was chosen, the folder was refused or the scoped record
// was not found; a caller must test for it before it starts a check.
std::optional<OwnerAction> OwnerRequest::action(const owner::owner_store::OwnerSession& session) const {
  using Out = std::optional<OwnerAction>;
  return variant_groups::visit(
      Overload{
          [](const req::RevealItem& r) -> Out { return act::ShowSecret{r.item}; },
          [](const req::ShowCode& r) -> Out { return act::ShowCode{r.field, r.item}; },
          [](const req::CopyCode& r) -> Out { return act::CopyCode{r.field, r.item}; },
          [](const req::CopyField& r) -> Out { return act::CopySecretField{r.field, r.item, r.revision}; },
          [](const req::Unarchive& r) -> Out { return act::ChangeItemAgentSettings{r.item}; },
          [](const req::ConfirmReview& r) -> Out { return act::ChangeItemAgentSettings{r.item}; },
          [](const req::AlwaysAskOff& r) -> Out { return act::ChangeItemAgentSettings{r.item}; },
          [](const req::SetEnvironment& r) -> Out { return act::ChangeItemAgentSettings{r.item}; },
          [](const req::RemoveException& r) -> Out { return act::RemoveException{r.agent, r.item, r.kind}; },
          [](const req::SaveDeclaration& r) -> Out { return act::ChangeItemAgentSettings{r.item}; },
          [](const req::RemovePasskey& r) -> Out { return act::RemovePasskey{r.item, r.revision}; },
          [&](const req::SetVariable& r) -> Out {
            // The answer has three states. None means that the session could not tell, and the
            // request stops; a plain false is a valid answer and goes on into the action. The test
            // below is therefore on the optional and not on the value inside it.
            auto setup_key = session.holds_setup_key(r.item, r.field);
            if (!setup_key) return std::nullopt;
            // The presence of a host list selects the delivery: with one, the run gets a
            // placeholder tied to those hosts; without one, it gets the value itself.
            const auto delivery =
                r.hosts ? vault::agents::EnvDelivery::placeholder(*r.hosts) : vault::agents::EnvDelivery::value();
            // White space around the name is trimmed, so " API_KEY " binds API_KEY. An empty name
            // stays empty, which variable_sentence describes as the automatic variable.
            return act::BindVariable{r.field, std::string(text::trim_white_space(r.variable)), delivery, r.item,
                                     *setup_key};
          },
          [](const req::SetConnector& r) -> Out { return act::ChangeItemAgentSettings{r.item}; },
          [](const req::ApproveRun& r) -> Out { return act::ApproveRun{r.run}; },
          [](const req::ApproveWithEvaluation& r) -> Out {
            return act::ApproveWithEvaluation{r.run, r.offer, r.confirmations};
          },
          [](const req::ApproveInProject& r) -> Out { return act::ApproveForAllAgents{r.run, r.project, r.kind}; },
          [](const req::AllowProduction& r) -> Out { return act::AllowProduction{r.run, r.project, r.kind}; },
          [](const req::MarkAndApprove& r) -> Out { return act::MarkDevelopment{r.run.id, r.item}; },
          [](const req::AnswerSuggestion& r) -> Out { return act::ChangeItemAgentSettings{r.item}; },
          [&](const req::AllowScopedOnce& r) -> Out {
            // The digest is read from the vault when the action is built and not taken from the
            // request, so the action names the record as the vault holds it at that moment.
            auto digest = session.with_vault([&](vault::Vault& v) -> std::optional<std::string> {
              auto found = v.query_scoped_access(r.record);
              // A failed query and an empty answer both give none; front() on an empty list would
              // be undefined.
              if (!found || found->empty()) return std::nullopt;
              return found->front().digest;
            });
            // Two layers are tested, the outer one first: the outer is empty when with_vault gives
            // no result, the inner one when the record was not found. Reading the inner layer of
            // an empty outer one would be undefined.
            if (!digest || !*digest) return std::nullopt;
            return act::AllowScopedAttempt{**digest, r.record};
          },
          [](const req::GrantOnThisMac& r) -> Out {
            // The session names the folder as it resolves it, so the proof must too.
            auto folder = owner::owner_store::checked_place(
                r.folder.empty() ? std::nullopt : std::optional<std::string_view>(r.folder));
            // Here too there are two layers. The outer test catches a folder that checked_place
            // refused. An accepted answer without a folder inside is no failure; it means any
            // folder and is handled by the next statement.
            if (!folder) return std::nullopt;
            // With a folder inside, the grant is tied to that project directory as checked_place
            // returned it, not to the text in the request.
            const auto place = *folder ? vault::agents::GrantPlace::project_dir(**folder)
                                       : vault::agents::GrantPlace::any_folder();
            return act::GrantExactRequest{r.agent, r.item, r.record, place, 0};
          },
          [](const req::ConnectAgent& r) -> Out { return act::ConnectAgent{r.agent, r.see_all}; },
          [](const req::ChooseCredentials& r) -> Out { return act::GrantCredentials{r.items, r.agent}; },
          [](const req::TurnOnRemoteAccess&) -> Out { return act::TurnOnRemoteAccess{}; },
          [](const req::ConnectRemoteAgent& r) -> Out {
            return act::ConnectRemoteAgent{r.request_id, r.name, r.code, r.redirect_host};
          },
          [](const req::PairIphone& r) -> Out {
            return act::PairIphone{r.device_id, r.device_name, r.request_key, r.approval_key};
          },
          [](const req::BrowserDebugging& r) -> Out { return act::TrustBrowserInstance{r.identity, std::nullopt, true}; },
          [](const req::TrustBrowser& r) -> Out {
            // Without debugging the field is left absent and not set to false. BrowserDebugging
            // above, by contrast, sets it to true each time.
            return act::TrustBrowserInstance{r.identity, std::nullopt,
                                             r.debugging ? std::optional<bool>(true) : std::nullopt};
          },
          [](const req::PasskeySignIn& r) -> Out {
            // The index must be present and inside the list: with 3 actions, 0 to 2 are accepted
            // and 3 gives none. Without the range test the access below would read past the end.
            if (!r.chosen || *r.chosen >= r.actions.size()) return std::nullopt;
            // Each passkey choice has its own prepared action, so the proof is for the login that
            // was picked and not for the site in general.
            return r.actions[*r.chosen];
          },
          [](const req::BindVariables& r) -> Out { return r.action; },
          [](const req::ApplyCalibration& r) -> Out { return act::ChangeTaskMatchLevel{r.percent}; },
          [](const req::RevokeDevices& r) -> Out { return revoke_devices_action(r); },
          [](const req::SetDeviceRoute& r) -> Out { return act::SetTailnetRoute{r.on}; },
          [](const req::PromoteModel& r) -> Out { return act::PromoteModel{r.version, r.candidate}; },
          [](const req::RollBackModel& r) -> Out { return act::RollBackModel{r.activation}; },
          [](const req::Backup& r) -> Out { return act::WriteBackup{r.path}; },
          [](const req::ChangeBouncerHost& r) -> Out {
            // A missing address becomes an empty string, the form in which the action expresses a
            // return to this computer. The consent version and host kind go along with it.
            return act::ChangeModelHost{r.address.value_or(""), r.consent_version, r.host_kind};
          },
          [](const req::ChangeOwnerFrequency& r) -> Out { return act::ChangeOwnerChecks{r.from, r.to}; },
          [](const req::AddSyncDevice& r) -> Out {
            // The public key is encoded as base64url, which gives the action a plain text field in
            // place of the raw key.
            return act::AddSyncDevice{r.device_name, codec::base64url_encode(r.public_key), r.link};
          },
          [](const req::BrowserLoginFill& r) -> Out { return desktop::browser::browser_action(r); },
          [](const req::BrowserUpdate& r) -> Out { return desktop::browser::browser_action(r); },
          [](const req::BrowserSave& r) -> Out { return desktop::browser::browser_action(r); },
          [](const req::BrowserCreate& r) -> Out { return desktop::browser::browser_action(r); },
          [](const req::BrowserFillCode& r) -> Out { return desktop::browser::browser_action(r); },
          [](const req::BrowserPasskeyGet& r) -> Out { return desktop::browser::browser_action(r); },
          [](const req::BrowserPasskeyCreate& r) -> Out { return desktop::browser::browser_action(r); },
          [](const req::BrowserBypass& r) -> Out { return desktop::browser::browser_action(r); },
          [](const req::PlatformPasskeyGet& r) -> Out { return passkey_socket::platform_action(r); },
          [](const req::PlatformPasskeyCreate& r) -> Out { return passkey_socket::platform_action(r); },
          [](const req::PlatformFill& r) -> Out { return passkey_socket::platform_action(r); },
          [](const req::PlatformCode& r) -> Out { return passkey_socket::platform_action(r); },
          // ---- command line ----
          [](const req::CommandLine& r) -> Out { return r.action; },
          [](const req::AccountStep& r) -> Out { return r.action; },
          [](const req::SendQuestions& r) -> Out { return act::RelayQuestions{r.relay, r.team}; },
          [](const req::AnswerRemoteQuestion& r) -> Out { return r.action; },
          [](const req::AddApprovalDevice& r) -> Out {
            // Builds the same action type, from the same fields, as AddSyncDevice above; only the
            // sentences in describe() tell the two requests apart.
            return act::AddSyncDevice{r.device_name, codec::base64url_encode(r.public_key), r.link};
          },
          [](const req::RemoveOlderDevice& r) -> Out { return act::ReplacePairedDevice{r.device, r.team}; },
          [](const req::UseRelayCopy& r) -> Out { return act::TakeRelayCopy{r.relay, r.signer, r.version}; },
          [](const req::UseDepartedCopy& r) -> Out {
            // The replace flag is part of the action, so a check for using the departed device's
            // copy and one for overwriting it are for different actions.
            return act::DepartedDeviceCopy{r.relay, r.device, r.version, r.replace};
          },
          [](const req::TakeWithoutHistory& r) -> Out {
            // Holds the same three fields as the action for UseRelayCopy but has its own type,
            // which keeps taking a copy without its history apart from an ordinary take.
            return act::TakeCopyWithoutHistory{r.relay, r.signer, r.version};
          },
      },
      value);
}

// Each TrustBrowser request counts too, whether or not its debugging flag is set.
bool OwnerRequest::browser_debugging() const { return is<req::BrowserDebugging>() || is<req::TrustBrowser>(); }

// Gives the item only for a field copy. A code copy also names an item, but it yields none here,
// as does each other request.
std::optional<std::uint64_t> OwnerRequest::copied_item() const {
  if (const auto* copy = get<req::CopyField>()) return copy->item;
  return std::nullopt;
}

// Takes the variant by value and moves the held request into the common type. Each browser request
// type must therefore be one that OwnerRequest can be constructed from, or this does not compile.
OwnerRequest OwnerRequest::of(desktop::browser::BrowserOwnerRequest request) {
  return std::visit([](auto&& r) { return OwnerRequest(std::move(r)); }, std::move(request));
}

// The same wrapping for requests that come from the platform side; platform_request() is the way
// back.
OwnerRequest OwnerRequest::of(passkey_socket::PlatformOwnerRequest request) {
  return std::visit([](auto&& r) { return OwnerRequest(std::move(r)); }, std::move(request));
}

// The reverse of of(): gives a copy of the held request when it is a browser request, and none for
// the others. The request itself stays in place.
std::optional<desktop::browser::BrowserOwnerRequest> OwnerRequest::browser_request() const {
  return variant_groups::visit(
      [](const auto& r) -> std::optional<desktop::browser::BrowserOwnerRequest> {
        // Decided at compile time for each type. The constexpr matters: with an ordinary if, the
        // return would have to compile for unrelated types such as ApproveRun, and it would not. A
        // type added to BrowserOwnerRequest is picked up here without a change.
        if constexpr (std::is_constructible_v<desktop::browser::BrowserOwnerRequest, decltype(r)>) return r;
        return std::nullopt;
      },
      value);
}

std::optional<passkey_socket::PlatformOwnerRequest> OwnerRequest::platform_request() const {
  return variant_groups::visit(
      [](const auto& r) -> std::optional<passkey_socket::PlatformOwnerRequest> {
        // The same compile-time test against the platform variant, so the two recovery functions
        // differ only in the variant they aim for.
        if constexpr (std::is_constructible_v<passkey_socket::PlatformOwnerRequest, decltype(r)>) return r;
        return std::nullopt;
      },
      value);
}

// Returns a copy, so the caller may keep or change the list without touching the request. An empty
// list can mean either another kind of request or a BindVariables request with no bindings.
std::vector<VariableBinding> OwnerRequest::variables() const {
  if (const auto* bind = get<req::BindVariables>()) return bind->bindings;
  return {};
}

}  // namespace tovrel::desktop::owner_check
