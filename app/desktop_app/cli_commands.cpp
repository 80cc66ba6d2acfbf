// The owner-wire commands about credentials: look one up, show it in full or change it.
// Each is answered through the owner session, at once or, where the session wants an owner
// proof, after the owner confirmed the command in the window's owner check. Input is checked
// before the owner is asked, so a mistyped command never uses up a check. The agent, grant,
// run and vault commands are in cli_agent_commands.cpp.
#include <algorithm>

#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/cli_commands.hpp"
#include "app/selection.hpp"
#include "common/http.hpp"
#include "browser/page_text.hpp"
#include "desktop/ui/item_screens/list_column.hpp"
#include "common/text.hpp"
#include "owner/store_session/agents.hpp"
#include "owner/store_session/declarations.hpp"
#include "owner/store_session/folder_placement.hpp"
#include "owner/store_session/item_reading.hpp"
#include "owner/store_session/one_time_codes.hpp"
#include "vault/access/access.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/providers/catalog.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop {
namespace {

using owner::wire::CommandName;
using owner::wire::Response;
namespace act = broker::approvals::owner_auth::act;
namespace req = owner_check::req;
namespace store = owner::owner_store;
using namespace cli_reply;

// Sent in two places: when a check is asked for while the session has no epoch, and when the vault
// locked between the request and the owner's answer to a login.
inline constexpr std::string_view kLoginLocked =
    "The vault is locked. Unlock it in the Tovrel window, then run the command again.";
// Both the default and the ceiling of ItemHistory: no limit gives 200, a limit of 20 gives 20, and
// a limit of 500 gives 200.
inline constexpr std::uint32_t kHistoryMost = 200;

// A change made from the command line to the credential the window shows closes its sheets
// and reloads it there, so no form keeps the old revision.
void reload_if_selected(DesktopApp& app, std::int64_t id) {
  // The window keeps its selection as text, so the id is compared in decimal form. With another
  // credential selected, or none, nothing is reloaded and the owner's place in the window is kept.
  if (app.selected_item() == std::to_string(id)) ui::items::select_item(app, static_cast<std::uint64_t>(id));
}

// Shared by ItemSetVariable, which refuses the whole command with it, and ItemBindVariables, which
// puts it in the reason of the one row that failed.
constexpr std::string_view kVariableNameRule =
    "Use A-Z, 0-9, and _ and start with a letter or _. System names such as PATH or DYLD_* are not permitted.";

// The secret field a variable binds when the owner names none: the first that is not a
// passkey's.
std::string first_bindable_field(const std::vector<std::string>& secrets) {
  // The order is that of the given list: for passkey_a, password, token the result is password. An
  // empty result means there is nothing to bind, and both callers test for it before they build a
  // request.
  for (const auto& name : secrets) {
    if (!name.starts_with("passkey_")) return name;
  }
  return {};
}

// ---- views ----

owner::wire::DeclarationView declaration_view(const store::DeclarationForm& form) {
  // The enums go out as the same words that apply_declaration reads back in. A form the owner has
  // not declared is marked as suggested, so the terminal can tell a proposal from a saved
  // declaration.
  owner::wire::DeclarationView view;
  view.project = form.project;
  view.environment = std::string(vault::agents::as_str(form.environment));
  view.risk = std::string(vault::agents::as_str(form.risk));
  view.scope = std::string(vault::agents::as_str(form.scope));
  view.reversibility = std::string(vault::agents::as_str(form.reversibility));
  view.provider = form.provider;
  view.suggested = !form.declared;
  return view;
}


// Gathers one credential from several separate session reads. The first read that fails ends the
// view with its error, so a caller gets a complete view or none. Hidden details are refused as
// vault_locked before anything else is read.
std::expected<owner::wire::ItemView, Error> item_view(store::OwnerSession& session, std::int64_t id) {
  auto details = session.details(id);
  if (!details) return to_error(details.error());
  if (details->hidden) return std::unexpected(Error{"vault_locked", details->notice});
  owner::wire::ItemView view;
  auto binding = session.env_binding(id);
  if (!binding) return to_error(binding.error());
  if (*binding) {
    // hosts() gives a pointer that is null for a delivery without a host list. The view then
    // carries an empty list, so the reader of the reply has no null case to handle.
    const auto* hosts = (*binding)->delivery.hosts();
    view.variable = owner::wire::VariableView{(*binding)->env_name, (*binding)->field,
                                              hosts ? *hosts : std::vector<std::string>{}};
  }
  auto form = session.declaration_form(id);
  if (!form) return to_error(form.error());
  view.declaration = declaration_view(*form);
  auto times = session.item_times();
  if (!times) return to_error(times.error());
  // The times come as one map for the whole vault. An item missing from it is no error: its three
  // times simply stay unset.
  if (auto t = times->find(id); t != times->end()) {
    // An unknown time stays unset, and a negative one becomes 0. Without the clamp, -1 would turn
    // into 18446744073709551615 in the unsigned field.
    const auto as_u64 = [](const std::optional<std::int64_t>& v) -> std::optional<std::uint64_t> {
      if (!v) return std::nullopt;
      return static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0));
    };
    view.added = as_u64(t->second.added_at);
    view.changed = as_u64(t->second.changed_at);
    view.used = as_u64(t->second.used_at);
  }
  auto secrets = session.secret_fields(id);
  if (!secrets) return to_error(secrets.error());
  // Only field names go into the view, and those starting with x_ are left out, so a credential
  // with password and x_1 lists just password. The names are moved out, so the list must not be
  // read after this loop.
  for (auto& name : *secrets) {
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
  // The id and the revision are signed in the session and unsigned on the wire, which is why they
  // are cast here and cast back wherever a command hands an id to the session.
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

// ---- credential input ----

// Where an item's one secret value goes in the form, by kind.
SecretText& secret_slot(store::SecretForm& form, vault::CredentialKind kind) {
  // Returns a reference into the form, so the caller assigns through it and the form must outlive
  // it. There is no default case, which lets the compiler warn when a new kind is added; Custom
  // leaves the switch and takes the last return.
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
  // A member that was not given leaves the draft as it is, while one given as an empty string
  // overwrites it. That is how an edit can clear the notes without touching the username.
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
  // The slot depends on the draft's category, so the category must be settled before this function
  // runs: ItemAdd sets it first, and ItemEdit refuses to change it. The input is const, so the
  // secret is cloned and not moved.
  if (input.secret) secret_slot(form, draft.category) = input.secret->clone();
  if (input.key_passphrase) form.passphrase = input.key_passphrase->clone();

  // The secret slots follow the details by position, so they are rebuilt after the edit.
  std::vector<std::optional<SecretText>> typed(draft.details.size());
  // Removals run before additions, so a label that is in both lists loses its old entry and comes
  // back as a new one at the end. Labels are compared trimmed and in lower case, and a label that
  // matches nothing is passed over.
  for (const auto& label : input.remove_details) {
    for (std::size_t i = 0; i < draft.details.size(); ++i) {
      if (lower(draft.details[i].label) != lower(label)) continue;
      // Both lists lose the same index, which keeps them in step: removing b from a, b, c leaves
      // a, c, and the slot for c moves from 2 to 1 in each. The loop stops there, since the
      // indexes have shifted.
      draft.details.erase(draft.details.begin() + static_cast<std::ptrdiff_t>(i));
      typed.erase(typed.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  for (const auto& detail : input.details) {
    // The size of the list stands for "not found". When it is still there after the search, an
    // empty detail and an empty slot are appended, and the same index then points at the new pair.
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
    // A hidden value travels only as secret text in the typed slot, and the draft's plain value is
    // cleared. Otherwise a detail that turns from visible to hidden would leave its old value
    // readable in the draft.
    if (detail.hidden) {
      into.value.clear();
      typed[at] = detail.value.clone();
    } else {
      // A visible value is the reverse: it lives in the draft, and both the link to a stored field
      // and the typed secret are dropped. The reset of the slot matters when the same input named
      // this label earlier as hidden.
      into.value = std::string(detail.value.view());
      into.stored_field.reset();
      typed[at].reset();
    }
  }
  // The count is checked after the whole edit, so an item at the limit can swap one detail for
  // another in a single command. It must also stay ahead of the copy below, because it bounds the
  // index into the form's slots.
  if (draft.details.size() > store::kMaxDetails) {
    return invalid(fmt::format("An item can have at most {} custom details.", store::kMaxDetails));
  }
  // The slots are cleared first, so a detail without a newly typed secret gets an empty slot and
  // not one left from another position.
  for (auto& slot : form.detail_values) slot.clear();
  for (std::size_t i = 0; i < typed.size(); ++i) {
    if (typed[i]) form.detail_values[i] = std::move(*typed[i]);
  }
  // The empty text is never sent. Callers look only at ok, send the response on when it is a
  // refusal, and otherwise go on with the edited draft and form.
  return Response::success("");
}

// Adds to the plain row the two facts that need reads of their own. A read that fails leaves its
// member at the default and does not fail the row, because the credential itself is already stored
// by then.
owner::wire::ItemRow item_row(store::OwnerSession& session, const store::OwnerSummary& summary) {
  owner::wire::ItemRow row = item_row_of(summary);
  if (auto archived = session.is_archived(summary.id)) row.archived = *archived;
  if (auto binding = session.env_binding(summary.id); binding && *binding) row.variable = (*binding)->env_name;
  return row;
}

// The declaration form with the given words put in; a word the form does not know refuses.
Response apply_declaration(const owner::wire::DeclarationInput& input, store::DeclarationForm& form) {
  namespace agents = vault::agents;
  // The form is changed in place, member by member, so a refusal further down can leave it half
  // edited. The caller must then drop it, as ItemSetDeclaration does by returning. A project given
  // as blanks becomes empty here and is refused there.
  if (input.project) form.project = std::string(text::trim_white_space(*input.project));
  if (input.environment) {
    // An unknown word refuses the command instead of falling back to a default, so a typing error
    // cannot quietly lower or raise what the owner is about to declare.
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
    // The word none and a blank both remove the provider, whereas leaving the member out keeps the
    // present one. Any other name is taken as it is; the caller looks it up in the catalog.
    if (p == "none" || p.empty()) {
      form.provider.reset();
    } else {
      form.provider = std::string(p);
    }
  }
  return Response::success("");
}

}  // namespace

namespace cli_reply {

Response failed(const store::ModelError& e) { return Response::error(std::string(e.code), e.message); }
Response failed(const Error& e) { return Response::error(e.code, e.message); }
Response invalid(std::string message) { return Response::error("invalid_input", std::move(message)); }
// Returns the error already wrapped, so a function with any expected type over Error can return it
// directly, as item_view does after each of its reads.
std::unexpected<Error> to_error(const store::ModelError& e) { return std::unexpected(Error{std::string(e.code), e.message}); }
std::string shown(std::string_view text) { return owner_check::page_text(text); }
std::string counted(std::size_t n, std::string_view one, std::string_view many) { return owner_check::counted(n, one, many); }
// Trims as well as lowers, so " API Url " and "api url" count as the same label in apply_input.
std::string lower(std::string_view text) { return text::to_lower(text::trim_white_space(text)); }

// Treats blank text like missing text, so a folder of only spaces means no folder. Text that
// passes is returned as it came, with its outer spaces.
std::optional<std::string_view> given(std::optional<std::string_view> text) {
  if (!text || text::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

}  // namespace cli_reply

// Matching is left to find_item, which works on a reduced copy of the session's list. The revision
// and the kind are carried along because callers use them: ItemDelete takes the revision as its
// default, and ItemSetConnector tests the kind.
Result<vault::ItemSummary> resolve_item(store::OwnerSession& session, std::string_view query) {
  auto found = session.search("");
  if (!found) return fail(std::string(found.error().code), found.error().message);
  std::vector<vault::ItemSummary> items;
  for (const auto& i : *found) items.push_back(vault::ItemSummary{i.name, i.id, i.revision, i.kind});
  return find_item(items, query);
}

// The agents' counterpart of resolve_item. The session's list can be passed to find_agent
// directly, with no reduced copy.
Result<vault::agents::AgentSummary> resolve_agent(store::OwnerSession& session, std::string_view query) {
  auto agents = session.agents();
  if (!agents) return fail(std::string(agents.error().code), agents.error().message);
  return find_agent(*agents, query);
}

// Fills what the summary already holds and reads nothing from the session, so it cannot fail. The
// archived flag and the variable are left at their defaults; item_row adds them.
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
  // The row is filled by position, so the order here must follow the members of RequestRow. Two
  // neighbouring numbers or texts in the wrong order would still compile.
  return owner::wire::RequestRow{static_cast<std::uint64_t>(r.id),      static_cast<std::uint64_t>(r.agent_id),
                                 r.agent_name,                          static_cast<std::uint64_t>(r.item_id),
                                 r.item_title,                          r.reason,
                                 r.cwd,                                 static_cast<std::uint64_t>(r.created_at),
                                 std::string(vault::access::state_text(r.state))};
}

// Opens the check and returns without waiting; the answer to the terminal comes later from finish.
// Each refusal before that sends its own reply through the ticket, which is why the ticket is
// moved into the pending reply only after the last of them.
void DesktopApp::ask_owner_for_cli(owner_check::OwnerRequest shown_as, owner_cli::CliPending::Finish finish,
                                   owner_cli::CliTicket ticket) {
  // The action is read first but judged after the lock test, so a locked vault is reported as
  // locked and not as something that could not be read.
  auto action = shown_as.action(owner.session);
  if (!owner.session.epoch()) {
    (void)ticket.send(Response::error("vault_locked", std::string(kLoginLocked)));
    return;
  }
  if (!action) {
    (void)ticket.send(Response::error("failed", "Tovrel could not read what to confirm. Nothing changed."));
    return;
  }
  // Only one check can be open. The emplace below would destroy a check already on screen together
  // with its pending reply, so a second command is told that the window is busy.
  if (owner_dialog_) {
    (void)ticket.send(Response::error("busy", std::string(kCheckOpen)));
    return;
  }
  // Whatever kind of request came in, the window gets a CommandLine request with that request's
  // text and action. This is what ties the check to the waiting terminal, and it replaces any
  // reply pointer the caller had put in.
  req::CommandLine request{shown_as.describe(), std::move(*action),
                           std::make_shared<owner_cli::CliPending>(std::move(ticket), std::move(finish))};
  owner_dialog_.emplace(owner_check::OwnerRequest(std::move(request)), owner_check::Behind::CommandLine);
  raise_window();
  repaint();
  // A command line never rides on an earlier check: the owner confirms this command.
  start_local_owner(broker::approvals::owner_auth::ReuseSource::Local, false);
}

// Closes a check whose terminal no longer waits for the answer, so the owner is not asked to
// confirm a command nobody will hear back from. A busy check is left to finish, and checks that
// did not come from a command line are not touched.
void DesktopApp::drop_stale_cli_check() {
  if (!owner_dialog_ || owner_dialog_->busy()) return;
  const auto* asked = owner_dialog_->request.get<req::CommandLine>();
  if (asked && asked->reply && !asked->reply->live()) close_owner_check();
}

// Each case either answers through send or hands the ticket to ask or to cli_agent_command. After
// ask the ticket has been moved away, so the case must return without sending anything more.
void DesktopApp::cli_command(owner::wire::Command& command, owner_cli::CliTicket ticket, WindowContext& ctx) {
  auto& session = owner.session;
  auto send = [&](Response r) { (void)ticket.send(std::move(r)); };
  // This helper captures by reference and is good only during this call. The finish function
  // outlives the call, so it must hold copies of the id, title or request, and reach the session
  // through this.
  auto ask = [&](owner_check::OwnerRequest shown_as, owner_cli::CliPending::Finish finish) {
    ask_owner_for_cli(std::move(shown_as), std::move(finish), std::move(ticket));
  };
  // Most commands name one credential or agent first.
  auto item_of = [&](std::string_view key = "item") { return resolve_item(session, command.text(key).value_or("")); };

  switch (command.name()) {
    case CommandName::Login: {
      // The null reply is only a placeholder, here and in the other CommandLine requests below:
      // ask_owner_for_cli builds the request anew and puts in the real pending reply.
      ask(req::CommandLine{"Start a command-line session for the tovrel command in a terminal. Until it ends, that "
                           "terminal can read this vault's credentials (never their values) and change them.",
                           act::StartCliSession{}, nullptr},
          [this](owner_check::OwnerProof proof) -> Response {
            {
              // The proof is spent on the same action the owner was shown. The guard is needed
              // only to establish that, and its block ends before the epoch is read and the
              // session is opened.
              auto guard = owner.session.unlocked_for(std::move(proof), act::StartCliSession{});
              if (!guard) return failed(guard.error());
            }
            // Read again because time has passed since the command came in and the vault may have
            // locked meanwhile. The new session is opened for this epoch, so it must be the
            // current one and not one remembered from before the check.
            const auto epoch = owner.session.epoch();
            if (!epoch) return Response::error("vault_locked", std::string(kLoginLocked));
            auto token = cli.open_session(*epoch, deps_.clocks->boot());
            if (!token) return failed(token.error());
            // The idle time is written out in the sentence but taken from kSessionIdle in the
            // data, so a change to the constant needs a change to the text as well.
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
      // Looked up before the owner is asked, so a credential without a usable code field is
      // refused without a check.
      auto field = store::cli_code_field(session.slot(), static_cast<std::uint64_t>(item->id));
      if (!field) return send(failed(field.error()));
      const bool copy = command.boolean("copy").value_or(false);
      const auto id = static_cast<std::uint64_t>(item->id);
      std::string text = copy ? fmt::format("Copy the current one-time code of \"{}\" for the command line. Tovrel "
                                            "clears the clipboard after at most 30 seconds if it still holds the code.",
                                            shown(item->title))
                              : fmt::format("Show the current one-time code of \"{}\" in the terminal that asked.",
                                            shown(item->title));
      // The action names the field and the id that copy_code is given after the check. Both are
      // captured by value, because the resolved item is gone when the owner answers.
      ask(req::CommandLine{std::move(text), act::CopyCode{*field, id}, nullptr},
          [this, id, field = *field, copy](owner_check::OwnerProof proof) -> Response {
            auto code = owner.session.copy_code(id, field, std::move(proof));
            if (!code) return failed(code.error());
            // For a copy, the digits go to the clipboard flow, which also makes the reply, along
            // with the epoch and the monotonic time. Only the other path puts the digits into the
            // answer to the terminal.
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
      // The secret may be missing. It is then passed on as empty text, and add_detected decides
      // what to answer.
      const SecretText* text = command.secret("secret");
      std::optional<std::string> folder;
      // The folder is settled before anything is added, so a wrong path refuses the command with
      // no credential stored. It is created only when the command says so.
      if (auto path = given(command.text("folder"))) {
        auto found = session.folder_by_path(*path, command.boolean("create_folder").value_or(false));
        if (!found) return send(failed(found.error()));
        folder = std::move(*found);
      }
      // One text can yield several credentials, so the result is a list and the reply has a row
      // for each.
      auto added = session.add_detected(text ? text->view() : std::string_view(),
                                        folder ? std::optional<std::string_view>(*folder) : std::nullopt);
      if (!added) return send(failed(added.error()));
      auto lines = session.added_credentials(*added);
      if (!lines) return send(failed(lines.error()));
      owner::wire::AddedData data;
      for (const auto& a : *lines) {
        std::string where;
        // The separator goes in only once there is text before it: Work and Mail become "Work /
        // Mail", and a single part stays as it is.
        for (const auto& part : a.folder) where += (where.empty() ? "" : " / ") + part;
        data.items.push_back(owner::wire::AddedRow{static_cast<std::uint64_t>(a.id), a.name, a.kind, a.variable,
                                                   std::string(vault::agents::as_str(a.environment)), where, a.line()});
      }
      // Counted before the data is moved into the response, since the arguments of one call may be
      // evaluated in any order.
      const std::size_t n = data.items.size();
      return send(Response::success(fmt::format("Added {}.", counted(n, "credential", "credentials")), std::move(data)));
    }
    case CommandName::ItemShow: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      auto view = item_view(session, item->id);
      if (!view) return send(failed(view.error()));
      std::string fields;
      for (const auto& f : view->secret_fields) fields += (fields.empty() ? "" : ", ") + f;
      // The message is finished in its own statement before the view is moved into the response,
      // because it reads the view's name, id and revision. It lists field names only.
      std::string message = fmt::format("\"{}\" ({}, ID {}, revision {}). Secret fields: {}. Values stay in the vault.",
                                        shown(view->name), vault::kind_text(view->kind), view->id, view->revision,
                                        fields.empty() ? std::string("none") : fields);
      return send(Response::success(std::move(message), std::move(*view)));
    }
    case CommandName::ItemAdd: {
      const auto* input = command.item("item");
      owner::model::ItemDraft draft;
      // Set before apply_input, which picks the form slot for the secret by this category. Without
      // a given kind the draft's default category decides.
      if (input && input->kind) draft.category = *input->kind;
      store::SecretForm form;
      if (input) {
        if (auto applied = apply_input(*input, draft, form); !applied.ok) return send(std::move(applied));
      }
      auto added = session.add_in_folder(draft, form, std::nullopt);
      // The typed secrets are wiped before the result is looked at, so the form is emptied whether
      // the add worked or failed.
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
      // The edit starts from the stored credential, so members the command leaves out keep their
      // values. Hidden details are refused above, because a draft made from them would not hold
      // the real ones.
      auto draft = details->to_draft();
      store::SecretForm form;
      if (const auto* changes = command.item("changes")) {
        // Naming the present kind again is accepted; only a different one is refused. A new kind
        // would send the secret to another slot of the form.
        if (changes->kind && *changes->kind != draft.category) {
          return send(Response::error("category_locked",
                                      "The item category cannot change. Delete the item and add a new one."));
        }
        if (auto applied = apply_input(*changes, draft, form); !applied.ok) return send(std::move(applied));
      }
      // A caller that names a revision has the edit judged against what it last saw. Without one,
      // the revision read a few lines above is used.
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
      // The default is the revision found by resolve_item in this same command, so a caller who
      // does not track revisions can still delete.
      const auto revision = command.number("revision").value_or(static_cast<std::uint64_t>(item->revision));
      if (auto done = session.delete_item(item->id, revision); !done) return send(failed(done.error()));
      return send(Response::success(fmt::format("\"{}\" is deleted.", shown(item->title))));
    }
    case CommandName::ItemArchive: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      if (auto done = session.archive(item->id); !done) return send(failed(done.error()));
      return send(Response::success(fmt::format("\"{}\" is archived. Agents cannot use it.", shown(item->title))));
    }
    case CommandName::ItemUnarchive: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      const auto id = item->id;
      const std::string title = item->title;
      // Archiving takes effect at once, but bringing a credential back makes it usable again and
      // therefore needs the owner's proof.
      ask(req::Unarchive{title, static_cast<std::uint64_t>(id)}, [this, id, title](owner_check::OwnerProof proof) {
        if (auto done = owner.session.unarchive(id, std::move(proof)); !done) return failed(done.error());
        return Response::success(fmt::format("\"{}\" is back from the archive.", shown(title)));
      });
      return;
    }
    case CommandName::ItemHistory: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // The minimum is taken in 64 bits and only then narrowed. Narrowed first, a limit of
      // 5000000000 would wrap to 705032704 before it was compared.
      const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(command.number("limit").value_or(kHistoryMost), kHistoryMost));
      auto events = session.item_events(item->id, limit);
      if (!events) return send(failed(events.error()));
      owner::wire::EventsData data;
      for (const auto& e : *events) {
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
      // A field named by the owner is passed on as given. Only when there is none is the first
      // bindable one chosen, and a credential without one is refused before the check.
      std::string field(command.text("field").value_or(""));
      if (field.empty()) {
        auto secrets = session.secret_fields(item->id);
        if (!secrets) return send(failed(secrets.error()));
        field = first_bindable_field(*secrets);
        if (field.empty()) return send(invalid("This credential has no secret field to bind. Nothing changed."));
      }
      // An empty host list is treated like a missing one, so the request has a single form for "no
      // hosts given".
      std::optional<std::vector<std::string>> hosts;
      if (const auto* list = command.texts("hosts"); list && !list->empty()) hosts = *list;
      // The session checks these too, but only after the owner has confirmed.
      const auto variable = text::trim_white_space(command.text("name").value_or(""));
      // A blank name and the credential's own default name go through without this check; any
      // other name must pass it.
      if (!variable.empty() && variable != vault::agents::default_env_name(item->id) &&
          !vault::agents::checked_env_name(variable)) {
        return send(invalid(std::string(kVariableNameRule)));
      }
      req::SetVariable request{std::string(command.text("name").value_or("")), field, hosts,
                               static_cast<std::uint64_t>(item->id)};
      // The whole request is copied into the finish function, so what is stored after the check is
      // exactly what the owner was shown.
      ask(request, [this, request](owner_check::OwnerProof proof) {
        auto done = owner.session.set_env_binding(static_cast<std::int64_t>(request.item), request.variable,
                                                  request.field, request.hosts, std::move(proof));
        if (!done) return failed(done.error());
        reload_if_selected(*this, static_cast<std::int64_t>(request.item));
        return Response::success("The environment variable is set.");
      });
      return;
    }
    case CommandName::ItemClearVariable: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      // Taking a binding away only reduces what agents can reach, so it is done at once without an
      // owner check.
      if (auto done = session.clear_env_binding(item->id); !done) return send(failed(done.error()));
      reload_if_selected(*this, item->id);
      return send(Response::success(
          "The environment variable binding is removed, and with it every command-run grant of the credential."));
    }
    case CommandName::ItemBindVariables: {
      // Each binding is checked on its own; the owner confirms the ones that can be stored.
      std::vector<owner::wire::BindingRow> rows;
      std::vector<vault::agents::EnvBinding> wanted;
      if (const auto* list = command.variables("variables")) {
        for (const auto& v : *list) {
          // Each row starts unbound with an empty reason. A reason filled in here marks the row as
          // refused, and the matching loop after the check relies on that to skip it.
          owner::wire::BindingRow row{v.item_id, v.name, false, ""};
          const auto id = static_cast<std::int64_t>(v.item_id);
          auto secrets = session.secret_fields(id);
          auto name = vault::agents::checked_env_name(v.name);
          const std::string field = secrets ? first_bindable_field(*secrets) : std::string();
          if (!secrets) {
            row.reason = secrets.error().message;
          } else if (field.empty()) {
            row.reason = "This credential has no secret field to bind.";
          } else if (!name) {
            row.reason = std::string(kVariableNameRule);
          } else {
            wanted.push_back(vault::agents::EnvBinding{id, *name, field, vault::agents::EnvDelivery::value()});
          }
          rows.push_back(std::move(row));
        }
      }
      // Captures nothing, so the same function serves the immediate answer and, as a copy, the one
      // given after the check.
      const auto answer = [](std::vector<owner::wire::BindingRow> results) {
        const auto bound = std::count_if(results.begin(), results.end(), [](const auto& r) { return r.bound; });
        return Response::success(fmt::format("Bound {} of {}.", bound, counted(results.size(), "variable", "variables")),
                                 owner::wire::BindingsData{std::move(results)});
      };
      // When no binding can be stored there is nothing to confirm, so the rows go back with their
      // reasons and no check is opened.
      if (wanted.empty()) return send(answer(std::move(rows)));
      const owner_check::OwnerAction action = act::BindVariables{wanted};
      ask(req::CommandLine{fmt::format("Give agent runs {}.", counted(wanted.size(), "environment variable",
                                                                       "environment variables")),
                           action, nullptr},
          [this, action, wanted, rows, answer](owner_check::OwnerProof proof) mutable {
            // One proof covers the whole list, and the guard is held through the loop. The action
            // is the same object that was shown, so the list confirmed and the list stored agree.
            auto guard = owner.session.unlocked_for(std::move(proof), action);
            if (!guard) return failed(guard.error());
            for (const auto& b : wanted) {
              for (auto& row : rows) {
                // Finds the row for a stored binding by item and name, passing over refused rows
                // and rows already bound. If the same pair is listed twice, the first binding
                // settles the first row and the second binding goes on to the next.
                if (static_cast<std::int64_t>(row.item_id) != b.item_id || row.name != b.env_name || !row.reason.empty() ||
                    row.bound) {
                  continue;
                }
                // A failure is written into its own row and the loop continues, so one binding
                // that cannot be stored does not hold back the others.
                auto stored = (*guard)->set_env_binding_with(b.item_id, b.env_name, b.field, std::nullopt);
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
      // Starts from the form the session gives, saved or suggested, and lays the given words over
      // it. A command that names only the risk thus keeps the other members.
      auto form = session.declaration_form(item->id);
      if (!form) return send(failed(form.error()));
      if (const auto* input = command.declaration("declaration")) {
        if (auto applied = apply_declaration(*input, *form); !applied.ok) return send(std::move(applied));
      }
      // As the session checks, but before the owner is asked.
      if (text::trim_white_space(form->project).empty()) return send(invalid("Type the project name."));
      // Tests the finished form and not just the input, so a provider that was already in the form
      // is checked too.
      if (form->provider && vault::providers::find(*form->provider) == nullptr) {
        return send(invalid("The provider is not known."));
      }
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
      // Parsed only to refuse a bad address before the owner is asked; the parsed result is not
      // kept, and the session is given the request's own text.
      if (auto url = http::parse_destination(text::trim_white_space(request.address)); !url) {
        return send(invalid(url.error()));
      }
      // The kind comes from the item found above, so this test needs no further read and also
      // stays ahead of the check.
      if (item->kind != vault::CredentialKind::ApiKey) return send(invalid("This connector needs an API key item."));
      ask(request, [this, request](owner_check::OwnerProof proof) {
        // The profile is fixed here and cannot be chosen from the command line; the address is the
        // only part the command supplies.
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
      if (auto done = session.clear_connector(item->id); !done) return send(failed(done.error()));
      reload_if_selected(*this, item->id);
      return send(Response::success("The connector is removed, and with it every operation agents had on it."));
    }
    case CommandName::ItemConfirmReview: {
      auto item = item_of();
      if (!item) return send(failed(item.error()));
      const auto id = item->id;
      // The request holds the id unsigned for the window, while the finish function keeps the
      // session's signed one.
      ask(req::ConfirmReview{static_cast<std::uint64_t>(id)}, [this, id](owner_check::OwnerProof proof) {
        if (auto done = owner.session.confirm_review(id, std::move(proof)); !done) return failed(done.error());
        return Response::success("The agent settings of this credential are confirmed.");
      });
      return;
    }
    // Takes every command without a case above, so the ticket is handed over and must be answered
    // there. Because of this default the compiler gives no warning when a new command name has no
    // case.
    default:
      return cli_agent_command(command, std::move(ticket), ctx);
  }
}

}  // namespace tovrel::desktop
