// The owner-wire commands that look a credential or an agent up, show it in full or change
// something: each is answered through the owner session, at once or, where the session
// wants an owner proof, after the owner confirmed the command in the window's owner check.
// Input is checked before the owner is asked, so a mistyped command never uses up a check.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "app/desktop/app.hpp"
#include "app/desktop/cli_commands.hpp"
#include "app/selection.hpp"
#include "common/http.hpp"
#include "broker/approvals/queue.hpp"
#include "browser/page_text.hpp"
#include "desktop/ui/items/list_column.hpp"
#include "common/text.hpp"
#include "owner/store/agents.hpp"
#include "owner/store/declarations.hpp"
#include "owner/store/folder_placement.hpp"
#include "owner/store/item_reading.hpp"
#include "owner/store/one_time_codes.hpp"
#include "vault/access/access.hpp"
#include "vault/agents/bindings.hpp"
#include "vault/agents/grants.hpp"
#include "vault/providers/catalog.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop {
namespace {

using owner::wire::CommandName;
using owner::wire::Response;
namespace act = broker::approvals::owner_auth::act;
namespace req = owner_check::req;
namespace store = owner::owner_store;

inline constexpr std::string_view kLoginLocked =
    "The vault is locked. Unlock it in the Tovrel window, then run the command again.";
inline constexpr std::string_view kCheckOpen =
    "The Tovrel window is asking the owner about something else. Finish that, then run the command again.";
inline constexpr std::string_view kNoBroker = "The agent broker is not running. Nothing was approved.";
inline constexpr std::string_view kRemoteOff =
    "Remote access is not running on this Mac, so no remote agent can be added. Nothing changed.";
inline constexpr std::string_view kRequestNotOpen = "The request is not open any more.";
inline constexpr std::uint32_t kRemoteDaysDefault = 90;
inline constexpr std::uint32_t kHistoryMost = 200;

// One name for both error types, so each command can end with the same send(failed(...)) whichever
// layer refused. Code and message stay as they are.
Response failed(const store::ModelError& e) { return Response::error(std::string(e.code), e.message); }
Response failed(const Error& e) { return Response::error(e.code, e.message); }
Response invalid(std::string message) { return Response::error("invalid_input", std::move(message)); }
// Agent and credential names formatted into a message or a question in this code go through
// page_text first. Request objects such as req::Unarchive take the raw name instead.
std::string shown(std::string_view text) { return owner_check::page_text(text); }
std::string counted(std::size_t n, std::string_view one, std::string_view many) { return owner_check::counted(n, one, many); }

// A change made from the command line to the credential the window shows closes its sheets
// and reloads it there, so no form keeps the old revision.
void reload_if_selected(DesktopApp& app, std::int64_t id) {
  // The window keeps its selection as decimal text, so ID 42 is compared as "42". When another
  // item or none is selected, nothing happens.
  if (app.selected_item() == std::to_string(id)) ui::items::select_item(app, static_cast<std::uint64_t>(id));
}

constexpr std::string_view kVariableNameRule =
    "Use A-Z, 0-9, and _ and start with a letter or _. System names such as PATH or DYLD_* are not permitted.";

// The secret field a variable binds when the owner names none: the first that is not a
// passkey's.
std::string first_bindable_field(const std::vector<std::string>& secrets) {
  // The order of the list decides: from passkey_key, token, password it returns token. An empty
  // string means there is nothing to bind, and the callers refuse on it.
  for (const auto& name : secrets) {
    if (!name.starts_with("passkey_")) return name;
  }
  return {};
}

owner::wire::AgentRow row_of(store::OwnerSession& session, const vault::agents::AgentSummary& agent,
                             std::uint64_t now) {
  // If this flag cannot be read, the agent is listed as not seeing everything, and the row is
  // still returned.
  auto sees = session.agent_sees_all(static_cast<std::int64_t>(agent.id));
  return agent_row(agent, sees && *sees, now);
}

// ---- views ----

owner::wire::DeclarationView declaration_view(const store::DeclarationForm& form) {
  owner::wire::DeclarationView view;
  view.project = form.project;
  view.environment = std::string(vault::agents::as_str(form.environment));
  view.risk = std::string(vault::agents::as_str(form.risk));
  view.scope = std::string(vault::agents::as_str(form.scope));
  view.reversibility = std::string(vault::agents::as_str(form.reversibility));
  view.provider = form.provider;
  // A form the owner has not declared yet holds proposed values, and the view marks them as such.
  view.suggested = !form.declared;
  return view;
}

std::unexpected<Error> to_error(const store::ModelError& e) { return std::unexpected(Error{std::string(e.code), e.message}); }

// Collects the view from several reads of the session. One failed read gives up the whole view, so
// the terminal never gets a half-filled item that looks complete.
std::expected<owner::wire::ItemView, Error> item_view(store::OwnerSession& session, std::int64_t id) {
  auto details = session.details(id);
  if (!details) return to_error(details.error());
  // Hidden details mean the session is holding the content back. The command stops here with the
  // session's own notice, before the other reads.
  if (details->hidden) return std::unexpected(Error{"vault_locked", details->notice});
  owner::wire::ItemView view;
  auto binding = session.env_binding(id);
  if (!binding) return to_error(binding.error());
  // Two layers: the outer result says whether the read worked, the inner optional whether a
  // binding exists. A delivery without a host list gives an empty list.
  if (*binding) {
    const auto* hosts = (*binding)->delivery.hosts();
    view.variable = owner::wire::VariableView{(*binding)->env_name, (*binding)->field,
                                              hosts ? *hosts : std::vector<std::string>{}};
  }
  auto form = session.declaration_form(id);
  if (!form) return to_error(form.error());
  view.declaration = declaration_view(*form);
  auto times = session.item_times();
  if (!times) return to_error(times.error());
  // An item missing from the table of times leaves added, changed and used unset, which is not an
  // error.
  if (auto t = times->find(id); t != times->end()) {
    const auto as_u64 = [](const std::optional<std::int64_t>& v) -> std::optional<std::uint64_t> {
      if (!v) return std::nullopt;
      // A time never set stays empty, and a negative one becomes 0, because a plain cast would
      // turn -1 into a huge number.
      return static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
    };
    view.added = as_u64(t->second.added_at);
    view.changed = as_u64(t->second.changed_at);
    view.used = as_u64(t->second.used_at);
  }
  auto secrets = session.secret_fields(id);
  if (!secrets) return to_error(secrets.error());
  for (auto& name : *secrets) {
    // Names that start with x_ are left out of this list only. first_bindable_field gets the
    // session's full list and can still return one.
    if (!name.starts_with("x_")) view.secret_fields.push_back(std::move(name));
  }
  for (const auto& line : details->details) {
    view.details.push_back(owner::wire::DetailView{line.label, line.value, line.hidden});
  }
  auto connector = session.connector(id);
  if (!connector) return to_error(connector.error());
  if (*connector) view.connector = (*connector)->base_url;
  auto review = session.needs_review(id);
  if (!review) return to_error(review.error());
  view.needs_review = *review;
  view.id = static_cast<std::uint64_t>(details->id);
  view.name = details->name;
  view.kind = details->kind;
  view.service = details->service;
  view.project = details->project;
  view.notes = details->notes;
  view.username = details->username;
  view.host = details->host;
  view.database = details->database_name;
  view.field_name = details->field_name;
  view.public_key = details->public_label;
  view.revision = static_cast<std::uint64_t>(details->revision);
  view.archived = details->archived;
  return view;
}

std::expected<owner::wire::AgentView, Error> agent_view(store::OwnerSession& session,
                                                        const vault::agents::AgentSummary& agent, std::uint64_t now) {
  // The empty search serves as the full list. One pass builds the titles, so the grants and
  // operations below need no lookup of their own in the vault.
  auto found = session.search("");
  if (!found) return to_error(found.error());
  std::map<std::uint64_t, std::string> titles;
  for (const auto& i : *found) titles.emplace(static_cast<std::uint64_t>(i.id), i.name);
  const auto title = [&](std::uint64_t id) {
    auto t = titles.find(id);
    // A grant can name an item that is not in the list, and its row then shows the ID in place of
    // a title.
    return owner::wire::item_name_or_id(t == titles.end() ? std::nullopt : std::optional<std::string>(t->second), id);
  };
  const auto id = static_cast<std::int64_t>(agent.id);
  owner::wire::AgentView view;
  auto grants = session.exec_grants(id);
  if (!grants) return to_error(grants.error());
  for (const auto& g : *grants) {
    owner::wire::GrantRow row;
    row.item_id = g.item_id;
    row.item_name = title(g.item_id);
    // Only a grant tied to a project directory has a folder. For any other place the field stays
    // unset, which tells it apart from a folder grant.
    if (const auto* dir = std::get_if<vault::agents::GrantPlace::ProjectDir>(&g.place.where)) row.folder = dir->path;
    // The stored flag has two states: allow means the bouncer decides, otherwise the owner is
    // asked.
    row.mode = g.allow ? owner::wire::GrantMode::Bouncer : owner::wire::GrantMode::Ask;
    row.rule = owner::wire::RuleView{g.rule.allowed_prefixes, g.rule.forbidden_words, g.rule.expires_at,
                                     g.rule.max_runs_per_hour, g.rule.instruction};
    view.grants.push_back(std::move(row));
  }
  auto operations = session.grants(id);
  if (!operations) return to_error(operations.error());
  for (const auto& [item, operation] : *operations) {
    view.operations.push_back(owner::wire::OperationRow{item, title(item), operation});
  }
  auto requests = session.access_requests(false);
  if (!requests) return to_error(requests.error());
  for (const auto& r : *requests) {
    // The session returns the requests of all agents, so those of other agents are dropped here.
    if (r.agent_id == id) view.requests.push_back(request_row(r));
  }
  view.agent = row_of(session, agent, now);
  return view;
}

// ---- credential input ----

std::string lower(std::string_view text) { return text::to_lower(text::trim_white_space(text)); }

// Where an item's one secret value goes in the form, by kind.
SecretText& secret_slot(store::SecretForm& form, vault::CredentialKind kind) {
  // There is no default label, so a compiler that checks enum switches can point out a new kind.
  // Custom leaves the switch and takes the slot after it.
  switch (kind) {
    case vault::CredentialKind::ApiKey: return form.token;
    case vault::CredentialKind::Login:
    case vault::CredentialKind::Database: return form.password;
    case vault::CredentialKind::SshKey: return form.private_key;
    case vault::CredentialKind::Custom: break;
  }
  return form.custom_value;
}

// Applies the given members of `input` to the draft and the form; the details by label,
// a known label replaced in place, a new one appended.
Response apply_input(const owner::wire::ItemInput& input, owner::model::ItemDraft& draft, store::SecretForm& form) {
  // A member that was not given leaves the draft alone, while one given as empty text overwrites
  // it. Sending notes as "" therefore clears the notes, and leaving them out keeps them.
  const auto take = [](const std::optional<std::string>& given, std::string& into) {
    if (given) into = *given;
  };
  take(input.name, draft.name);
  take(input.service, draft.service);
  take(input.project, draft.project);
  take(input.notes, draft.notes);
  take(input.username, draft.username);
  take(input.host, draft.host);
  take(input.database, draft.database_name);
  take(input.field_name, draft.field_name);
  take(input.public_key, draft.public_label);
  // The slot depends on the draft's category, so the caller has to set that first. The input is
  // const, so the secret is cloned and not moved.
  if (input.secret) secret_slot(form, draft.category) = input.secret->clone();
  if (input.key_passphrase) form.passphrase = input.key_passphrase->clone();

  // The secret slots follow the details by position, so they are rebuilt after the edit.
  std::vector<std::optional<SecretText>> typed(draft.details.size());
  // Removal comes before the additions, so a command that removes "Port" and also gives "Port"
  // ends with a new entry at the end. Each label removes one entry, and an unknown label is
  // ignored.
  for (const auto& label : input.remove_details) {
    for (std::size_t i = 0; i < draft.details.size(); ++i) {
      // Labels are compared trimmed and in lower case, so " port " finds "Port".
      if (lower(draft.details[i].label) != lower(label)) continue;
      draft.details.erase(draft.details.begin() + static_cast<std::ptrdiff_t>(i));
      // typed loses the same index as the details. With A, Port, B and "port" removed, both lists
      // close up and B's slot moves from 2 to 1.
      typed.erase(typed.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  for (const auto& detail : input.details) {
    // The size stands for "not found". If it is still the value after the search, one entry is
    // added to both lists, and at then points to that new entry.
    std::size_t at = draft.details.size();
    for (std::size_t i = 0; i < draft.details.size(); ++i) {
      if (lower(draft.details[i].label) == lower(detail.label)) at = i;
    }
    if (at == draft.details.size()) {
      draft.details.push_back(owner::model::DetailDraft{});
      typed.emplace_back();
    }
    auto& into = draft.details[at];
    into.label = detail.label;
    into.hidden = detail.hidden;
    // A hidden value goes to typed and is wiped from the draft, so the secret is not kept there as
    // plain text.
    if (detail.hidden) {
      into.value.clear();
      typed[at] = detail.value.clone();
    } else {
      into.value = std::string(detail.value.view());
      // A detail that becomes plain must not keep its link to a stored field, nor a secret typed
      // for this position earlier in the same command.
      into.stored_field.reset();
      typed[at].reset();
    }
  }
  // Counted after all edits, so an item at the limit can swap one detail for another in a single
  // command. It has to come before the loop below, which uses each position as an index into
  // form.detail_values.
  if (draft.details.size() > store::kMaxDetails) {
    return invalid(fmt::format("An item can have at most {} custom details.", store::kMaxDetails));
  }
  // All slots are emptied first and then filled by position. If only the second of two details has
  // a typed secret, slot 0 stays empty and slot 1 receives it.
  for (auto& slot : form.detail_values) slot.clear();
  for (std::size_t i = 0; i < typed.size(); ++i) {
    if (typed[i]) form.detail_values[i] = std::move(*typed[i]);
  }
  return Response::success("");
}

// The two extra reads are optional. If one fails, its field keeps the default and the row is still
// returned, so an item that was just added does not look like a failure.
owner::wire::ItemRow item_row(store::OwnerSession& session, const store::OwnerSummary& summary) {
  owner::wire::ItemRow row = item_row_of(summary);
  if (auto archived = session.is_archived(summary.id)) row.archived = *archived;
  if (auto binding = session.env_binding(summary.id); binding && *binding) row.variable = (*binding)->env_name;
  return row;
}

// Text of white space only counts as not given. Other text is returned untrimmed, so " /work "
// stays as typed.
std::optional<std::string_view> given(std::optional<std::string_view> text) {
  if (!text || text::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

// The declaration form with the given words put in; a word the form does not know refuses.
Response apply_declaration(const owner::wire::DeclarationInput& input, store::DeclarationForm& form) {
  namespace agents = vault::agents;
  // Members that are not given keep what the form holds. A refused word can leave earlier members
  // already changed, so the caller must drop the form on an error.
  if (input.project) form.project = std::string(text::trim_white_space(*input.project));
  if (input.environment) {
    auto v = agents::parse<agents::Environment>(*input.environment);
    if (!v) return invalid("The environment is local, development, staging or production.");
    form.environment = *v;
  }
  if (input.risk) {
    auto v = agents::parse<agents::RiskLevel>(*input.risk);
    if (!v) return invalid("The risk is low, medium or high.");
    form.risk = *v;
  }
  if (input.scope) {
    auto v = agents::parse<agents::Scope>(*input.scope);
    if (!v) return invalid("The scope is read-only, read-write or admin.");
    form.scope = *v;
  }
  if (input.reversibility) {
    auto v = agents::parse<agents::Reversibility>(*input.reversibility);
    if (!v) return invalid("The reversibility is reversible, partial or irreversible.");
    form.reversibility = *v;
  }
  if (input.provider) {
    const auto p = text::trim_white_space(*input.provider);
    // "none" and a blank text both clear the provider. Whether another name is known is checked by
    // the caller, not here.
    if (p == "none" || p.empty()) {
      form.provider.reset();
    } else {
      form.provider = std::string(p);
    }
  }
  return Response::success("");
}

}  // namespace

// One place turns what the owner typed into a credential, so the commands agree on what a name or
// an ID means. The empty search supplies the full list and find_item picks from it.
Result<vault::ItemSummary> resolve_item(store::OwnerSession& session, std::string_view query) {
  auto found = session.search("");
  if (!found) return fail(std::string(found.error().code), found.error().message);
  std::vector<vault::ItemSummary> items;
  // Filled by position: title, ID, revision, kind. The revision matters, because deleting without
  // a given revision uses this one.
  for (const auto& i : *found) items.push_back(vault::ItemSummary{i.name, i.id, i.revision, i.kind});
  return find_item(items, query);
}

// Also called with an agent's ID as text after an owner check, to read the agent again as it is by
// then.
Result<vault::agents::AgentSummary> resolve_agent(store::OwnerSession& session, std::string_view query) {
  auto agents = session.agents();
  if (!agents) return fail(std::string(agents.error().code), agents.error().message);
  return find_agent(*agents, query);
}

// Needs no session and leaves the archived flag and the variable at their defaults. item_row adds
// those two.
owner::wire::ItemRow item_row_of(const store::OwnerSummary& summary) {
  owner::wire::ItemRow row;
  row.id = static_cast<std::uint64_t>(summary.id);
  row.name = summary.name;
  row.kind = summary.kind;
  row.service = summary.service;
  row.project = summary.project;
  row.revision = static_cast<std::uint64_t>(summary.revision);
  return row;
}

owner::wire::RequestRow request_row(const vault::access::AccessRequest& r) {
  // Filled by position, reading each source line from left to right, so a new member of RequestRow
  // must be added at the matching place here.
  return owner::wire::RequestRow{static_cast<std::uint64_t>(r.id),      static_cast<std::uint64_t>(r.agent_id),
                                 r.agent_name,                          static_cast<std::uint64_t>(r.item_id),
                                 r.item_title,                          r.reason,
                                 r.cwd,                                 static_cast<std::uint64_t>(r.created_at),
                                 std::string(vault::access::state_text(r.state))};
}

// Either the ticket is answered here with a refusal, or it moves into the owner dialog together
// with finish, which makes the answer after the owner has confirmed. In both cases the caller must
// not use the ticket again.
void DesktopApp::ask_owner_for_cli(owner_check::OwnerRequest shown_as, owner_cli::CliPending::Finish finish,
                                   owner_cli::CliTicket ticket) {
  // Worked out before the lock test but judged after it, so a locked vault is reported as locked
  // and not as an unreadable request.
  auto action = shown_as.action(owner.session);
  if (!owner.session.epoch()) {
    (void)ticket.send(Response::error("vault_locked", std::string(kLoginLocked)));
    return;
  }
  if (!action) {
    (void)ticket.send(Response::error("failed", "Tovrel could not read what to confirm. Nothing changed."));
    return;
  }
  // There is one slot for an owner check. A command does not replace the check that is already
  // open; the caller is told to try again.
  if (owner_dialog_) {
    (void)ticket.send(Response::error("busy", std::string(kCheckOpen)));
    return;
  }
  // The incoming request is wrapped in a new CommandLine: its text is what the owner reads, its
  // action is what the proof will cover, and the shared CliPending carries the ticket. That is why
  // callers pass nullptr as the reply.
  req::CommandLine request{shown_as.describe(), std::move(*action),
                           std::make_shared<owner_cli::CliPending>(std::move(ticket), std::move(finish))};
  owner_dialog_.emplace(owner_check::OwnerRequest(std::move(request)), owner_check::Behind::CommandLine);
  raise_window();
  repaint();
  // A command line never rides on an earlier check: the owner confirms this command.
  start_local_owner(broker::approvals::owner_auth::ReuseSource::Local, false);
}

void DesktopApp::drop_stale_cli_check() {
  // A check that is busy is left alone, so it is not closed in the middle of its work.
  if (!owner_dialog_ || owner_dialog_->busy()) return;
  const auto* asked = owner_dialog_->request.get<req::CommandLine>();
  // Only a check a command line asked for can go stale. When its ticket is no longer live there is
  // no one to answer, and the dialog would keep refusing other commands as busy.
  if (asked && asked->reply && !asked->reply->live()) close_owner_check();
}

// Each case validates its input and then either sends one answer or asks the owner and returns.
// The callbacks given to ask run later, after this call has ended, so they capture copies and read
// owner.session again.
void DesktopApp::cli_command(owner::wire::Command& command, owner_cli::CliTicket ticket, WindowContext& ctx) {
  auto& session = owner.session;
  const std::uint64_t now = deps_.clocks->unix_seconds();
  // Borrows the ticket, whereas ask moves it away. A path may use one of the two, once, and must
  // return right after it.
  auto send = [&](Response r) { (void)ticket.send(std::move(r)); };
  auto ask = [&](owner_check::OwnerRequest shown_as, owner_cli::CliPending::Finish finish) {
    ask_owner_for_cli(std::move(shown_as), std::move(finish), std::move(ticket));
  };
  // Most commands name one credential or agent first.
  auto item_of = [&](std::string_view key = "item") { return resolve_item(session, command.text(key).value_or("")); };
  auto agent_of = [&] { return resolve_agent(session, command.text("agent").value_or("")); };

  switch (command.name()) {
    case CommandName::Login: {
      // No input to check: the owner confirms the session itself, and the callback creates its
      // token.
      ask(req::CommandLine{"Start a command-line session for the tovrel command in a terminal. Until it ends, that "
                           "terminal can read this vault's credentials (never their values) and change them.",
                           act::StartCliSession{}, nullptr},
          [this](owner_check::OwnerProof proof) -> Response {
            {
              // The guard only proves that the owner confirmed exactly this action. The block lets
              // go of it before the session is opened.
              auto guard = owner.session.unlocked_for(std::move(proof), act::StartCliSession{});
              if (!guard) return failed(guard.error());
            }
            // Read after the check, since the vault can lock between the confirmation and this
            // point. The session is tied to this epoch, the one unlock it belongs to.
            const auto epoch = owner.session.epoch();
            if (!epoch) return Response::error("vault_locked", std::string(kLoginLocked));
            auto token = cli.open_session(*epoch, deps_.clocks->boot());
            if (!token) return failed(token.error());
            return Response::success(
                "The command-line session started. It ends after 30 idle minutes and when the vault locks.",
                owner::wire::SessionData{agent::wire::AgentSecret(std::move(*token)),
                                         static_cast<std::uint64_t>(owner_cli::kSessionIdle.count())});
          });
      return;
    }
    case CommandName::Code: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // A credential without a one-time code is refused here, before the owner is bothered.
      auto field = store::cli_code_field(session.slot(), static_cast<std::uint64_t>(item->id));
      if (!field) return send(failed(field.error()));
      const bool copy = command.boolean("copy").value_or(false);
      // Plain copies for the callback, which runs when item no longer exists.
      const auto id = static_cast<std::uint64_t>(item->id);
      std::string text = copy ? fmt::format("Copy the current one-time code of \"{}\" for the command line. Tovrel "
                                            "clears the clipboard after at most 30 seconds if it still holds the code.",
                                            shown(item->title))
                              : fmt::format("Show the current one-time code of \"{}\" in the terminal that asked.",
                                            shown(item->title));
      // The action names the field and the item, and the callback reads the code with the same two
      // values, so the confirmation cannot serve for another code.
      ask(req::CommandLine{std::move(text), act::CopyCode{*field, id}, nullptr},
          [this, id, field = *field, copy](owner_check::OwnerProof proof) -> Response {
            auto code = owner.session.copy_code(id, field, std::move(proof));
            if (!code) return failed(code.error());
            // When copying, the digits go to the flow that looks after the clipboard, along with
            // the epoch and the current time. Otherwise they travel back in the answer itself.
            if (copy) {
              return flows.complete_cli_code(std::move(code->digits), code->seconds_left, owner.session.epoch(),
                                             deps_.clocks->mono());
            }
            const auto left = code->seconds_left;
            return Response::success(fmt::format("The code is valid for {} more seconds.", left),
                                     owner::wire::CodeData{std::move(code->digits), left, false});
          });
      return;
    }
    case CommandName::Add: {
      // Adding needs no owner check. A missing secret is passed on as empty text, and the session
      // decides what to say about it.
      const SecretText* text = command.secret("secret");
      std::optional<std::string> folder;
      // The folder is looked up before anything is added, so a path that cannot be resolved stops
      // the command with no credential stored.
      if (auto path = given(command.text("folder"))) {
        auto found = session.folder_by_path(*path, command.boolean("create_folder").value_or(false));
        if (!found) return send(failed(found.error()));
        folder = std::move(*found);
      }
      // One text can yield several credentials, which is why a list comes back. The view into
      // folder is good for this call because the string lives until the case ends.
      auto added = session.add_detected(text ? text->view() : std::string_view(),
                                        folder ? std::optional<std::string_view>(*folder) : std::nullopt);
      if (!added) return send(failed(added.error()));
      auto lines = session.added_credentials(*added);
      if (!lines) return send(failed(lines.error()));
      owner::wire::AddedData data;
      for (const auto& a : *lines) {
        std::string where;
        // Joins the parts from the outside in: Work and Cloud become "Work / Cloud", and a
        // credential in no folder gets an empty text.
        for (const auto& part : a.folder) where += (where.empty() ? "" : " / ") + part;
        data.items.push_back(owner::wire::AddedRow{static_cast<std::uint64_t>(a.id), a.name, a.kind, a.variable,
                                                   std::string(vault::agents::as_str(a.environment)), where, a.line()});
      }
      // Taken before data is moved into the answer, because the order in which the arguments of
      // one call are evaluated is not fixed.
      const std::size_t n = data.items.size();
      return send(Response::success(fmt::format("Added {}.", counted(n, "credential", "credentials")), std::move(data)));
    }
    case CommandName::ItemShow: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      auto view = item_view(session, item->id);
      if (!view) return send(failed(view.error()));
      std::string fields;
      // Only the names of the secret fields go into the message, joined with commas. The text is
      // finished before the view is moved into the answer.
      for (const auto& f : view->secret_fields) fields += (fields.empty() ? "" : ", ") + f;
      std::string message = fmt::format("\"{}\" ({}, ID {}, revision {}). Secret fields: {}. Values stay in the vault.",
                                        shown(view->name), vault::kind_text(view->kind), view->id, view->revision,
                                        fields.empty() ? std::string("none") : fields);
      return send(Response::success(std::move(message), std::move(*view)));
    }
    case CommandName::ItemAdd: {
      const auto* input = command.item("item");
      owner::model::ItemDraft draft;
      // The category has to be set before apply_input, which uses it to choose the slot for the
      // secret.
      if (input && input->kind) draft.category = *input->kind;
      store::SecretForm form;
      if (input) {
        if (auto applied = apply_input(*input, draft, form); !applied.ok) return send(std::move(applied));
      }
      auto added = session.add_in_folder(draft, form, std::nullopt);
      // Cleared before the result is looked at, so the typed secrets are wiped after a failed add
      // as well as after a good one.
      form.clear();
      if (!added) return send(failed(added.error()));
      owner::wire::ItemsData data;
      data.items.push_back(item_row(session, *added));
      return send(Response::success(fmt::format("\"{}\" is added.", shown(added->name)), std::move(data)));
    }
    case CommandName::ItemEdit: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      auto details = session.details(item->id);
      if (!details) return send(failed(details.error()));
      if (details->hidden) return send(Response::error("vault_locked", details->notice));
      // The draft starts from what is stored, so a field the command does not name keeps its
      // value.
      auto draft = details->to_draft();
      store::SecretForm form;
      if (const auto* changes = command.item("changes")) {
        // Naming the kind the item already has is fine; only a different one is refused. The
        // secret's slot depends on the kind, so it is checked before the changes are applied.
        if (changes->kind && *changes->kind != draft.category) {
          return send(Response::error("category_locked",
                                      "The item category cannot change. Delete the item and add a new one."));
        }
        if (auto applied = apply_input(*changes, draft, form); !applied.ok) return send(std::move(applied));
      }
      // A revision given by the caller wins over the one just read. If the caller saw revision 4
      // and the item is now at 5, the session gets 4 and can tell that the command rests on an
      // older state.
      const auto revision = command.number("revision").value_or(static_cast<std::uint64_t>(details->revision));
      auto updated = session.update(item->id, revision, draft, form);
      form.clear();
      if (!updated) return send(failed(updated.error()));
      reload_if_selected(*this, item->id);
      return send(Response::success(fmt::format("\"{}\" is changed.", shown(updated->name))));
    }
    case CommandName::ItemDelete: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // As with an edit, the caller's own revision is preferred. Without one, the revision found
      // while resolving the name is used.
      const auto revision = command.number("revision").value_or(static_cast<std::uint64_t>(item->revision));
      if (auto done = session.delete_item(item->id, revision); !done) return send(failed(done.error()));
      return send(Response::success(fmt::format("\"{}\" is deleted.", shown(item->title))));
    }
    case CommandName::ItemArchive: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // Archiving only takes use away from agents, so it runs at once. Bringing the item back
      // gives use again and needs the owner's proof.
      if (auto done = session.archive(item->id); !done) return send(failed(done.error()));
      return send(Response::success(fmt::format("\"{}\" is archived. Agents cannot use it.", shown(item->title))));
    }
    case CommandName::ItemUnarchive: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // ID and title are copied out because the callback runs after this case has returned and
      // item is gone.
      const auto id = item->id;
      const std::string title = item->title;
      ask(req::Unarchive{title, static_cast<std::uint64_t>(id)}, [this, id, title](owner_check::OwnerProof proof) {
        if (auto done = owner.session.unarchive(id, std::move(proof)); !done) return failed(done.error());
        return Response::success(fmt::format("\"{}\" is back from the archive.", shown(title)));
      });
      return;
    }
    case CommandName::ItemHistory: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // Without a limit 200 events are read, a limit of 20 gives 20, and 5000 is cut to 200. The
      // smaller value is chosen in 64 bits before the cast, so a huge number cannot wrap to a
      // small one.
      const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(command.number("limit").value_or(kHistoryMost), kHistoryMost));
      auto events = session.item_events(item->id, limit);
      if (!events) return send(failed(events.error()));
      owner::wire::EventsData data;
      for (const auto& e : *events) {
        // A time before 1970 is sent as 0, because the wire field is unsigned.
        data.events.push_back(owner::wire::EventRow{static_cast<std::uint64_t>(e.id),
                                                    static_cast<std::uint64_t>(std::max<std::int64_t>(e.at, 0)),
                                                    std::string(vault::event_kind_text(e.kind)), e.detail});
      }
      const std::size_t n = data.events.size();
      return send(Response::success(fmt::format("{}.", counted(n, "history event", "history events")), std::move(data)));
    }
    case CommandName::ItemSetVariable: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      std::string field(command.text("field").value_or(""));
      // With no field named, the first one that is not a passkey's is taken. This happens before
      // the owner is asked, so the field that will be bound is already fixed in the request.
      if (field.empty()) {
        auto secrets = session.secret_fields(item->id);
        if (!secrets) return send(failed(secrets.error()));
        field = first_bindable_field(*secrets);
        if (field.empty()) return send(invalid("This credential has no secret field to bind. Nothing changed."));
      }
      std::optional<std::vector<std::string>> hosts;
      // An empty list counts as no list, so hosts holds either at least one host or nothing.
      if (const auto* list = command.texts("hosts"); list && !list->empty()) hosts = *list;
      // The session checks these too, but only after the owner has confirmed.
      const auto variable = text::trim_white_space(command.text("name").value_or(""));
      // Two names skip the rule: an empty one, which is left to the session, and the item's own
      // default name.
      if (!variable.empty() && variable != vault::agents::default_env_name(item->id) &&
          !vault::agents::checked_env_name(variable)) {
        return send(invalid(std::string(kVariableNameRule)));
      }
      // The request keeps the name as it was typed, since the trimmed copy serves the check only.
      // The dialog and the callback use this same object, so what is stored is what was shown.
      req::SetVariable request{std::string(command.text("name").value_or("")), field, hosts,
                               static_cast<std::uint64_t>(item->id)};
      ask(request, [this, request](owner_check::OwnerProof proof) {
        auto done = owner.session.set_env_binding(static_cast<std::int64_t>(request.item), request.variable,
                                                  request.field, request.hosts, std::move(proof));
        if (!done) return failed(done.error());
        // The window may be showing this very credential with the old revision, and a save from
        // there would be based on outdated data.
        reload_if_selected(*this, static_cast<std::int64_t>(request.item));
        return Response::success("The environment variable is set.");
      });
      return;
    }
    case CommandName::ItemClearVariable: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // No proof is passed, because removing a binding only narrows what agents can do.
      if (auto done = session.clear_env_binding(item->id); !done) return send(failed(done.error()));
      reload_if_selected(*this, item->id);
      return send(Response::success(
          "The environment variable binding is removed, and with it every command-run grant of the credential."));
    }
    case CommandName::ItemBindVariables: {
      // Each binding is checked on its own; the owner confirms the ones that can be stored.
      std::vector<owner::wire::BindingRow> rows;
      // Each input gets a row, good or bad, and only the ones that can be stored also go into
      // wanted. The answer can then name the reason for each refusal.
      std::vector<vault::agents::EnvBinding> wanted;
      if (const auto* list = command.variables("variables")) {
        for (const auto& v : *list) {
          owner::wire::BindingRow row{v.item_id, v.name, false, ""};
          const auto id = static_cast<std::int64_t>(v.item_id);
          auto secrets = session.secret_fields(id);
          auto name = vault::agents::checked_env_name(v.name);
          // A failed read leaves field empty too. The failure is tested first below, so its own
          // message is reported and not the one about a missing field.
          const std::string field = secrets ? first_bindable_field(*secrets) : std::string();
          if (!secrets) {
            row.reason = secrets.error().message;
          } else if (field.empty()) {
            row.reason = "This credential has no secret field to bind.";
          } else if (!name) {
            row.reason = std::string(kVariableNameRule);
          } else {
            // The binding takes the name as checked_env_name returned it, not the raw input.
            wanted.push_back(vault::agents::EnvBinding{id, *name, field, vault::agents::EnvDelivery::value()});
          }
          rows.push_back(std::move(row));
        }
      }
      const auto answer = [](std::vector<owner::wire::BindingRow> results) {
        const auto bound = std::count_if(results.begin(), results.end(), [](const auto& r) { return r.bound; });
        return Response::success(fmt::format("Bound {} of {}.", bound, counted(results.size(), "variable", "variables")),
                                 owner::wire::BindingsData{std::move(results)});
      };
      // With nothing to store there is nothing to confirm. Two bad inputs are answered with 0 of 2
      // bound and their reasons, and no dialog opens.
      if (wanted.empty()) return send(answer(std::move(rows)));
      // One value serves twice: it is shown to the owner as the action, and the callback presents
      // it again with the proof. The list of bindings is part of it, so the proof covers these
      // bindings and no others.
      const owner_check::OwnerAction action = act::BindVariables{wanted};
      ask(req::CommandLine{fmt::format("Give agent runs {}.", counted(wanted.size(), "environment variable",
                                                                       "environment variables")),
                           action, nullptr},
          [this, action, wanted, rows, answer](owner_check::OwnerProof proof) mutable {
            // One confirmation covers the batch. The guard stays alive through the loop and gives
            // access to the vault for each write.
            auto guard = owner.session.unlocked_for(std::move(proof), action);
            if (!guard) return failed(guard.error());
            for (const auto& b : wanted) {
              for (auto& row : rows) {
                // A row is taken once. If item 7 is given with API_KEY twice, the first binding
                // marks the first row as bound, and the second passes over it and takes the next.
                if (static_cast<std::int64_t>(row.item_id) != b.item_id || row.name != b.env_name || !row.reason.empty() ||
                    row.bound) {
                  continue;
                }
                auto stored = (*guard)->set_env_binding_with(b.item_id, b.env_name, b.field, std::nullopt);
                // A failed write is noted in its own row and the loop goes on, so one bad binding
                // does not undo or stop the others.
                row.bound = stored.has_value();
                if (!stored) row.reason = store::map_err(stored.error()).message;
                break;
              }
            }
            return answer(std::move(rows));
          });
      return;
    }
    case CommandName::ItemSetDeclaration: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // The command changes single members of the present form, so the values it does not name are
      // saved again as they are.
      auto form = session.declaration_form(item->id);
      if (!form) return send(failed(form.error()));
      if (const auto* input = command.declaration("declaration")) {
        if (auto applied = apply_declaration(*input, *form); !applied.ok) return send(std::move(applied));
      }
      // As the session checks, but before the owner is asked.
      if (text::trim_white_space(form->project).empty()) return send(invalid("Type the project name."));
      // A form without a provider is valid. Only a name that is set has to be in the catalog.
      if (form->provider && vault::providers::find(*form->provider) == nullptr) {
        return send(invalid("The provider is not known."));
      }
      // The whole form is copied into the request, so what is saved is what the owner was shown,
      // even if the stored declaration changes while the dialog is open.
      req::SaveDeclaration request{*form, static_cast<std::uint64_t>(item->id)};
      ask(request, [this, request](owner_check::OwnerProof proof) {
        auto done = owner.session.set_declaration(static_cast<std::int64_t>(request.item), request.form, std::move(proof));
        if (!done) return failed(done.error());
        reload_if_selected(*this, static_cast<std::int64_t>(request.item));
        return Response::success("The declaration is saved.");
      });
      return;
    }
    case CommandName::ItemSetConnector: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      req::SetConnector request{std::string(command.text("base_url").value_or("")),
                                static_cast<std::uint64_t>(item->id)};
      // Only the check works on trimmed text. The request keeps the address as typed and hands it
      // to the session in that form.
      if (auto url = http::parse_destination(text::trim_white_space(request.address)); !url) {
        return send(invalid(url.error()));
      }
      // The connector sends an API key, so another kind of credential is refused before the owner
      // is asked.
      if (item->kind != vault::CredentialKind::ApiKey) return send(invalid("This connector needs an API key item."));
      ask(request, [this, request](owner_check::OwnerProof proof) {
        auto done = owner.session.set_connector(static_cast<std::int64_t>(request.item), store::kReportingProfile,
                                                request.address, std::move(proof));
        if (!done) return failed(done.error());
        reload_if_selected(*this, static_cast<std::int64_t>(request.item));
        return Response::success("The connector is saved.");
      });
      return;
    }
    case CommandName::ItemClearConnector: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // Removing the connector takes operations away from agents and gives nothing, so no owner
      // check is needed.
      if (auto done = session.clear_connector(item->id); !done) return send(failed(done.error()));
      reload_if_selected(*this, item->id);
      return send(Response::success("The connector is removed, and with it every operation agents had on it."));
    }
    case CommandName::ItemConfirmReview: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // Copied for the callback, which outlives item.
      const auto id = item->id;
      ask(req::ConfirmReview{static_cast<std::uint64_t>(id)}, [this, id](owner_check::OwnerProof proof) {
        if (auto done = owner.session.confirm_review(id, std::move(proof)); !done) return failed(done.error());
        return Response::success("The agent settings of this credential are confirmed.");
      });
      return;
    }
    case CommandName::AgentShow: {
      auto agent = agent_of();
      if (!agent) return send(failed(agent.error()));
      // The agent found by name is handed in together with the time of this call, which the row
      // needs to judge the agent's token.
      auto view = agent_view(session, *agent, now);
      if (!view) return send(failed(view.error()));
      // The counts are read from the view before it is moved into the answer in the next
      // statement.
      std::string message = fmt::format("{}: {}, {}.", shown(agent->name),
                                        counted(view->grants.size(), "command-run grant", "command-run grants"),
                                        counted(view->operations.size(), "operation", "operations"));
      return send(Response::success(std::move(message), std::move(*view)));
    }
    case CommandName::AgentAdd: {
      // A missing name is passed as empty text and refused or accepted by the session. No owner
      // check is needed here.
      auto made = session.register_agent(command.text("name").value_or(""));
      if (!made) return send(failed(made.error()));
      auto row = row_of(session, made->agent, now);
      // The answer's data is the only place the token goes. The message itself does not contain
      // it.
      return send(Response::success(
          fmt::format("{} is registered. Its token is shown once; save it now.", shown(made->agent.name)),
          owner::wire::TokenData{std::move(row), agent::wire::AgentSecret(std::move(made->token))}));
    }
    case CommandName::AgentConnect: {
      const std::string name(text::trim_white_space(command.text("name").value_or("")));
      auto agents = session.agents();
      if (!agents) return send(failed(agents.error()));
      for (const auto& a : *agents) {
        // Names are compared trimmed and in lower case, so "Build Bot" and "build bot" count as
        // the same agent. A revoked agent does not block its name.
        if (!a.revoked && lower(a.name) == lower(name)) {
          return send(Response::error(
              "agent_exists",
              fmt::format("An agent named \"{}\" exists already. Give it a new token with agent_rotate.", shown(name))));
        }
      }
      // Refused before the agent is registered, so a busy window leaves no agent behind.
      if (owner_dialog_) return send(Response::error("busy", std::string(kCheckOpen)));
      // Registered before the owner is asked, because the request and its proof name the agent by
      // the ID it gets here.
      auto made = session.register_agent(name);
      if (!made) return send(failed(made.error()));
      const auto id = made->agent.id;
      ask(req::ConnectAgent{made->agent.name, id, false}, [this, id](owner_check::OwnerProof proof) -> Response {
        auto token = owner.session.connect_agent(static_cast<std::int64_t>(id), false, std::move(proof));
        if (!token) return failed(token.error());
        // Read again by ID, so that the answer shows the agent as it is after the connection and
        // not as it was before the dialog.
        auto agent = resolve_agent(owner.session, std::to_string(id));
        if (!agent) return failed(agent.error());
        return Response::success(
            fmt::format("{} is connected. Its token is shown once; give it to the agent host now.", shown(agent->name)),
            owner::wire::TokenData{row_of(owner.session, *agent, deps_.clocks->unix_seconds()),
                                   agent::wire::AgentSecret(std::move(*token))});
      });
      return;
    }
    case CommandName::AgentAddRemote: {
      // The range is checked before the refusal, so 0 and 366 get the answer about the lifetime,
      // while 1 to 365 and a missing number get the one about remote access.
      const auto days = command.number("days").value_or(kRemoteDaysDefault);
      if (days < 1 || days > 365) return send(invalid("The token lifetime is 1 to 365 days."));
      // This build has no remote-access node, so remote access never runs.
      return send(Response::error("remote_off", std::string(kRemoteOff)));
    }
    case CommandName::AgentRevoke: {
      auto agent = agent_of();
      if (!agent) return send(failed(agent.error()));
      // Takes effect at once, without an owner check, so cutting an agent off never has to wait
      // for the dialog.
      if (auto done = session.revoke_agent(static_cast<std::int64_t>(agent->id)); !done) {
        return send(failed(done.error()));
      }
      return send(Response::success(fmt::format("{} is revoked. Its token no longer works.", shown(agent->name))));
    }
    case CommandName::AgentRotate: {
      auto agent = agent_of();
      if (!agent) return send(failed(agent.error()));
      // Only the ID goes into the callback. The agent is looked up again after the rotation for
      // its current name and row.
      const auto id = agent->id;
      ask(req::CommandLine{fmt::format("Give {} a new token. Its old token stops working.", shown(agent->name)),
                           act::NewAgentToken{id}, nullptr},
          [this, id](owner_check::OwnerProof proof) -> Response {
            auto token = owner.session.rotate_agent_token(static_cast<std::int64_t>(id), std::move(proof));
            if (!token) return failed(token.error());
            auto rotated = resolve_agent(owner.session, std::to_string(id));
            if (!rotated) return failed(rotated.error());
            return Response::success(
                fmt::format("{} has a new token. It is shown once; the old token no longer works.", shown(rotated->name)),
                owner::wire::TokenData{row_of(owner.session, *rotated, deps_.clocks->unix_seconds()),
                                       agent::wire::AgentSecret(std::move(*token))});
          });
      return;
    }
    case CommandName::AgentSeeAll: {
      auto agent = agent_of();
      if (!agent) return send(failed(agent.error()));
      const auto id = static_cast<std::int64_t>(agent->id);
      const std::string name = shown(agent->name);
      // A missing "on" counts as off. That direction narrows what the agent sees, so it runs at
      // once and without a proof; only switching it on asks the owner.
      if (!command.boolean("on").value_or(false)) {
        if (auto done = session.set_agent_sees_all(id, false, std::nullopt); !done) return send(failed(done.error()));
        return send(Response::success(fmt::format("{} sees only its listed credentials again.", name)));
      }
      ask(req::CommandLine{fmt::format("Let {} see the names of all credentials, never their values.", name),
                           act::SeeAllCredentials{agent->id}, nullptr},
          [this, id, name](owner_check::OwnerProof proof) {
            if (auto done = owner.session.set_agent_sees_all(id, true, std::move(proof)); !done) {
              return failed(done.error());
            }
            return Response::success(fmt::format("{} sees the names of all credentials, never their values.", name));
          });
      return;
    }
    case CommandName::TokenLifetime: {
      // Without a number the command only reads the present lifetime, and no owner check is
      // needed.
      const auto days = command.number("days");
      if (!days) {
        auto current = session.token_lifetime_days();
        if (!current) return send(failed(current.error()));
        return send(Response::success(fmt::format("Agent tokens last {} days.", *current),
                                      owner::wire::LifetimeData{*current}));
      }
      // The session takes the lifetime as text, as if typed in a form. The same text goes to the
      // early check, into the question and to the session, so all three judge one value.
      const std::string typed = std::to_string(*days);
      if (auto checked = store::parse_lifetime_days(typed); !checked) return send(failed(checked.error()));
      ask(req::CommandLine{fmt::format("Make new agent tokens last {} days.", typed), act::ChangeTokenLifetime{}, nullptr},
          [this, typed](owner_check::OwnerProof proof) {
            auto set = owner.session.set_token_lifetime_days(typed, std::move(proof));
            if (!set) return failed(set.error());
            // Reports the number the session returned, not the text that was typed.
            return Response::success(fmt::format("Agent tokens now last {} days.", *set));
          });
      return;
    }
    case CommandName::GrantSet: {
      auto agent = agent_of();
      if (!agent) return send(failed(agent.error()));
      std::vector<std::uint64_t> items;
      if (const auto* names = command.texts("items")) {
        // All names have to resolve before anything is asked. One unknown name refuses the whole
        // command, so the owner never confirms a shortened list.
        for (const auto& name : *names) {
          auto item = resolve_item(session, name);
          if (!item) return send(failed(item.error()));
          items.push_back(static_cast<std::uint64_t>(item->id));
        }
      }
      if (items.empty()) return send(invalid("Name at least one credential with --items. Nothing changed."));
      std::optional<std::string> folder;
      if (auto f = given(command.text("folder"))) folder = std::string(*f);
      // Only the verdict is used here. The callback passes the folder on as it was given.
      if (auto place = store::checked_place(folder); !place) return send(failed(place.error()));
      // Any answer other than Bouncer leaves the flag false, so the bouncer has to be asked for by
      // name.
      const bool bouncer = command.mode("mode") == owner::wire::GrantMode::Bouncer;
      const auto id = static_cast<std::int64_t>(agent->id);
      const std::string name = agent->name;
      ask(req::ChooseCredentials{name, items, agent->id},
          [this, id, items, folder, bouncer, name](owner_check::OwnerProof proof) {
            // The string view points into the callback's own copy of folder, which lives as long
            // as the call needs it.
            auto done = owner.session.set_exec_grants(id, items, folder ? std::optional<std::string_view>(*folder) : std::nullopt,
                                                      bouncer, std::move(proof));
            if (!done) return failed(done.error());
            return Response::success(fmt::format("{} can use {}. The bouncer decides each use.", shown(name),
                                                 counted(items.size(), "credential", "credentials")));
          });
      return;
    }
    case CommandName::GrantRemove: {
      auto agent = agent_of();
      if (!agent) return send(failed(agent.error()));
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // A single grant is taken away at once. Like the other removals it needs no proof.
      if (auto done = session.remove_exec_grant(static_cast<std::int64_t>(agent->id), item->id); !done) {
        return send(failed(done.error()));
      }
      return send(Response::success("The command-run grant is removed."));
    }
    case CommandName::GrantRule: {
      auto agent = agent_of();
      if (!agent) return send(failed(agent.error()));
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // Starts from an empty rule and not from the stored one. A member the command leaves out is
      // therefore reset, and a command without a rule clears all limits.
      vault::agents::ExecRule rule;
      if (const auto* input = command.rule("rule")) {
        rule.allowed_prefixes = input->allow;
        rule.forbidden_words = input->forbid;
        // The wire gives a duration and the rule stores a point in time: 2 hours from 1,000,000 is
        // 1,007,200. It counts from when the command arrived, not from when the owner confirms.
        if (input->expires_hours) rule.expires_at = now + std::uint64_t{*input->expires_hours} * 3600;
        rule.max_runs_per_hour = input->max_runs_per_hour;
        rule.instruction = input->instruction;
      }
      // Checked on the same object the callback will save, before the owner is asked, so a rule
      // over the limits never opens the dialog.
      if (!rule.normalized()) {
        return send(invalid("The rule is not valid. Use at most 32 entries of 128 characters, an instruction of at "
                            "most 1000 characters, and a run limit of 1 or more."));
      }
      const auto agent_id = agent->id;
      const auto item_id = static_cast<std::uint64_t>(item->id);
      ask(req::CommandLine{fmt::format("Change the rule of {} for \"{}\".", shown(agent->name), shown(item->title)),
                           act::ChangeAgentRule{agent_id, item_id}, nullptr},
          [this, agent_id, item_id, rule](owner_check::OwnerProof proof) {
            auto done = owner.session.set_exec_rule(static_cast<std::int64_t>(agent_id),
                                                    static_cast<std::int64_t>(item_id), rule, std::move(proof));
            if (!done) return failed(done.error());
            return Response::success("The rule is saved.");
          });
      return;
    }
    case CommandName::OperationAllow:
    case CommandName::OperationRemove: {
      auto agent = agent_of();
      if (!agent) return send(failed(agent.error()));
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      const std::string operation(command.text("operation").value_or(""));
      const auto agent_id = static_cast<std::int64_t>(agent->id);
      const auto item_id = item->id;
      // Removal leaves here, ahead of the name check and the owner check below, which belong to
      // allowing only.
      if (command.name() == CommandName::OperationRemove) {
        if (auto done = session.remove_operation(agent_id, item_id, operation); !done) return send(failed(done.error()));
        return send(Response::success("The operation is taken away from the agent."));
      }
      // The vault refuses such a name only after the check; the owner is not asked for it.
      if (!vault::agents::valid_operation(operation)) {
        // Uses the error the vault itself would give, mapped the same way, so the terminal sees
        // the same code and text as from a refusal by the vault.
        return send(failed(store::map_err(vault::VaultError(vault::VaultErrorKind::InvalidInput))));
      }
      // The question names the agent, the operation and the credential. The action covers the
      // agent and the item, and the callback uses the same operation text that was shown.
      ask(req::CommandLine{fmt::format("Let {} use the operation {} of \"{}\".", shown(agent->name), shown(operation),
                                       shown(item->title)),
                           act::ChangeAgentAccess{agent->id, static_cast<std::uint64_t>(item_id)}, nullptr},
          [this, agent_id, item_id, operation](owner_check::OwnerProof proof) {
            auto done = owner.session.allow_operation(agent_id, item_id, operation, std::move(proof));
            if (!done) return failed(done.error());
            return Response::success("The agent can use the operation. The bouncer decides each use.");
          });
      return;
    }
    case CommandName::RequestGrant: {
      // Without a number the ID is 0, and the lookup below decides, so no special case is needed.
      const auto id = command.number("request").value_or(0);
      auto requests = session.access_requests(false);
      if (!requests) return send(failed(requests.error()));
      const auto r = std::find_if(requests->begin(), requests->end(),
                                  [&](const auto& a) { return static_cast<std::uint64_t>(a.id) == id; });
      // No match is reported with the ID, while a request that exists but is closed gets a message
      // of its own below.
      if (r == requests->end()) return send(Response::error("not_found", fmt::format("No access request has the ID {}.", id)));
      // The session refuses a closed request before it looks at the proof, so the owner is
      // not asked to confirm a grant that cannot happen.
      if (r->state != vault::access::AccessRequestState::Open) {
        return send(Response::error("not_found", std::string(kRequestNotOpen)));
      }
      std::string folder(command.text("folder").value_or(""));
      const bool bouncer = command.mode("mode") == owner::wire::GrantMode::Bouncer;
      // An empty folder means a grant for any folder. A given one is checked here, and the place
      // for the proof is built from the checked path.
      auto place = store::checked_place(folder.empty() ? std::nullopt : std::optional<std::string_view>(folder));
      if (!place) return send(failed(place.error()));
      // The proof names the agent, item, place and mode exactly as the session writes them.
      const auto where = *place ? vault::agents::GrantPlace::project_dir(**place) : vault::agents::GrantPlace::any_folder();
      req::GrantOnThisMac shown_as{id, r->agent_name, r->item_title, folder, static_cast<std::uint64_t>(r->agent_id),
                                   static_cast<std::uint64_t>(r->item_id)};
      // The wording is borrowed from the request the window uses, but the action is built here,
      // because it must also carry the place and the mode. The mode is 1 for the bouncer and 0 for
      // asking.
      ask(req::CommandLine{owner_check::OwnerRequest(shown_as).describe(),
                           act::GrantExactRequest{shown_as.agent, shown_as.item, id, where,
                                                  static_cast<std::uint8_t>(bouncer ? 1 : 0)},
                           nullptr},
          [this, shown_as, bouncer](owner_check::OwnerProof proof) {
            // The view points into the callback's copy of shown_as, so it stays valid during the
            // session call.
            const std::optional<std::string_view> dir =
                shown_as.folder.empty() ? std::nullopt : std::optional<std::string_view>(shown_as.folder);
            auto done = owner.session.grant_access_request(static_cast<std::int64_t>(shown_as.record), dir, bouncer,
                                                           std::move(proof));
            if (!done) return failed(done.error());
            return Response::success(fmt::format("{} can use \"{}\". The bouncer decides each use.",
                                                 shown(shown_as.agent_name), shown(shown_as.item_name)));
          });
      return;
    }
    case CommandName::RequestDeny: {
      const auto id = command.number("request").value_or(0);
      // Denying gives nothing to the agent, so it needs no proof. An ID that is missing goes to
      // the session as 0.
      if (auto done = session.deny_access_request(static_cast<std::int64_t>(id)); !done) return send(failed(done.error()));
      return send(Response::success("The access request is denied."));
    }
    case CommandName::RunApprove:
    case CommandName::RunDeny: {
      // The queue belongs to the agent broker and is null while that is not running.
      auto* queue = approval_queue();
      if (!queue) return send(Response::error("broker_off", std::string(kNoBroker)));
      const auto id = command.number("run").value_or(0);
      // The list is kept in a local, because run is an iterator into it and is read until the case
      // ends.
      const auto pending = queue->pending();
      const auto run = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.id == id; });
      if (run == pending.end()) {
        return send(Response::error("not_found", fmt::format("No run with the ID {} waits for you.", id)));
      }
      if (command.name() == CommandName::RunDeny) {
        // The run can leave the queue after the list was taken. deny() then reports false, and the
        // answer is the same as for an unknown ID.
        if (!queue->deny(id)) return send(Response::error("not_found", fmt::format("No run with the ID {} waits for you.", id)));
        return send(Response::success("The run is denied. It did not start."));
      }
      const bool remember = command.boolean("remember").value_or(false);
      // Not every run can be turned into a pattern. The command refuses rather than quietly
      // approving once, because the owner asked for more than that.
      if (remember && !run->remember) {
        return send(invalid("This run cannot teach a pattern. Approve it once without --remember."));
      }
      // The action carries a copy of the run, and remembering is an action of its own. A proof for
      // allowing once therefore does not stand for a lasting permission.
      owner_check::OwnerAction action =
          remember ? owner_check::OwnerAction(act::RememberRun{*run}) : owner_check::OwnerAction(act::ApproveRun{*run});
      std::string text = remember ? fmt::format("Allow this run of {} and remember it, so that runs like it no longer "
                                                "ask you.", shown(run->agent))
                                  : fmt::format("Allow this run of {} once.", shown(run->agent));
      ask(req::CommandLine{std::move(text), std::move(action), nullptr},
          [this, run = *run, remember](owner_check::OwnerProof proof) {
            // Fetched again, because the broker may have stopped while the dialog was open.
            auto* approvals = approval_queue();
            if (!approvals) return Response::error("broker_off", std::string(kNoBroker));
            // The approval is tied to the digest the queue gives for this run at this moment, and
            // it uses the proof of the check that just ended.
            auto record = broker::approvals::owner_auth::approval_proof(proof, owner.session.slot(),
                                                                        approvals->request_digest(run.id), 0);
            if (auto done = approvals->approve(std::move(record)); !done) {
              return Response::error("not_approved", std::string(broker::approvals::message(done.error())));
            }
            return Response::success(remember ? "The run is allowed, and runs like it no longer ask you."
                                              : "The run is allowed once.");
          });
      return;
    }
    case CommandName::PatternRemove: {
      const auto id = command.number("pattern").value_or(0);
      // Forgetting a pattern makes runs ask again, so it tightens the rules and needs no proof.
      if (auto done = session.remove_pattern(static_cast<std::int64_t>(id)); !done) return send(failed(done.error()));
      return send(Response::success("The pattern is forgotten. Runs like it ask you again."));
    }
    case CommandName::DecisionExport: {
      ask(req::CommandLine{"Export every bouncer decision of this vault to the terminal that asked.",
                           act::ExportDecisions{}, nullptr},
          [this](owner_check::OwnerProof proof) -> Response {
            // The proof is exchanged for a guard, and the decisions are read through that guard,
            // so the export runs only on a vault the owner has just confirmed for it.
            auto guard = owner.session.unlocked_for(std::move(proof), act::ExportDecisions{});
            if (!guard) return failed(guard.error());
            auto lines = (*guard)->export_decisions_jsonl();
            if (!lines) return failed(store::map_err(lines.error()));
            return Response::success("The bouncer decisions, one JSON line each.",
                                     owner::wire::ExportData{std::move(*lines)});
          });
      return;
    }
    case CommandName::Backup: {
      const std::filesystem::path path(command.text("path").value_or(""));
      // The path is opened by the app, whose working directory is not the terminal's. A relative
      // path would lead to another place than the owner meant.
      if (!path.is_absolute()) return send(invalid("Use an absolute path for the backup file."));
      ask(req::Backup{path}, [this, path](owner_check::OwnerProof proof) {
        // The result is kept and looked at only after the clean-up below, since an early return on
        // a failed write would skip it.
        auto written = owner.session.backup_inner(path.string(), std::move(proof));
        // Whatever the result, a backup ends everything that relied on the unlocked vault.
        end_waiting_runs();
        erase_typed_secrets();
        // This also ends the session the command came from. The answer still reaches the terminal,
        // because it goes back through the ticket.
        cli.end_sessions();
        if (!written) return failed(written.error());
        return Response::success("The backup is written. The vault is locked, and the command-line session ended.");
      });
      return;
    }
    case CommandName::ChangePassphrase: {
      // No owner check opens for this command: the current passphrase travels with it and is
      // handed to the session.
      const SecretText* current = command.secret("current");
      const SecretText* fresh = command.secret("new");
      if (!current || !fresh) return send(invalid("Type the current and the new passphrase. Nothing changed."));
      // The session expects the new passphrase twice, as from a form with a repeat field. The
      // command carries it once, so the same text fills both places.
      if (auto done = session.change_passphrase(current->view(), fresh->view(), fresh->view()); !done) {
        return send(failed(done.error()));
      }
      return send(Response::success("The passphrase is changed. Use the new passphrase from now on."));
    }
    case CommandName::Restore: {
      const std::filesystem::path backup(command.text("backup").value_or(""));
      std::error_code ec;
      // The overload with an error code makes a path that cannot be examined count as "no file",
      // where the other one would throw.
      if (!backup.is_absolute() || !std::filesystem::is_regular_file(backup, ec)) {
        return send(invalid("Name an existing backup file with an absolute path."));
      }
      // The command restores nothing itself. It fills in the start screen's restore page and
      // raises the window, and the owner goes on from there with the backup's passphrase.
      start_fields.start_page = 3;
      start_fields.restore_source_input = backup.string();
      raise_window();
      ctx.repaint();
      // The restore page is on the start screen, which shows while the vault is locked.
      return send(Response::success(
          session.is_locked()
              ? std::string("The Tovrel window shows the restore page for this backup. Type the backup's passphrase "
                            "there.")
              : std::string("The Tovrel window's restore page holds this backup; it shows once the vault is locked. "
                            "Type the backup's passphrase there.")));
    }
    // Any command without a case ends here with an answer, so its ticket is not left waiting. The
    // label also keeps the compiler quiet about a new command name that has no case yet.
    default:
      return send(Response::error("not_available", "This command is not in this build of Tovrel yet. Nothing changed."));
  }
}

}  // namespace tovrel::desktop
