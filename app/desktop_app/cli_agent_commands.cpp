// The owner-wire commands about agents, their grants and requests, waiting runs and the vault
// itself (backup, passphrase, restore), answered as the credential commands in cli_commands.cpp
// are: at once, or after the owner confirmed the command in the window's owner check.
#include <map>

#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/cli_commands.hpp"
#include "app/selection.hpp"
#include "broker/approval_queue/queue.hpp"
#include "common/text.hpp"
#include "owner/store_session/agents.hpp"
#include "owner/store_session/folder_placement.hpp"
#include "vault/access/access.hpp"
#include "vault/agent_records/grants.hpp"

namespace tovrel::desktop {
namespace {

using owner::wire::CommandName;
using owner::wire::Response;
namespace act = broker::approvals::owner_auth::act;
namespace req = owner_check::req;
namespace store = owner::owner_store;
using namespace cli_reply;

inline constexpr std::string_view kNoBroker = "The agent broker is not running. Nothing was approved.";
inline constexpr std::string_view kRemoteOff =
    "Remote access is not running on this computer, so no remote agent can be added. Nothing changed.";
inline constexpr std::string_view kRequestNotOpen = "The request is not open any more.";
inline constexpr std::uint32_t kRemoteDaysDefault = 90;

owner::wire::AgentRow row_of(store::OwnerSession& session, const vault::agents::AgentSummary& agent,
                             std::uint64_t now) {
  auto sees = session.agent_sees_all(static_cast<std::int64_t>(agent.id));
  return agent_row(agent, sees && *sees, now);
}

std::expected<owner::wire::AgentView, Error> agent_view(store::OwnerSession& session,
                                                        const vault::agents::AgentSummary& agent, std::uint64_t now) {
  auto found = session.search("");
  if (!found) return to_error(found.error());
  std::map<std::uint64_t, std::string> titles;
  for (const auto& i : *found) titles.emplace(static_cast<std::uint64_t>(i.id), i.name);
  const auto title = [&](std::uint64_t id) {
    auto t = titles.find(id);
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
    if (const auto* dir = std::get_if<vault::agents::GrantPlace::ProjectDir>(&g.place.where)) row.folder = dir->path;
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
    if (r.agent_id == id) view.requests.push_back(request_row(r));
  }
  view.agent = row_of(session, agent, now);
  return view;
}

}  // namespace

void DesktopApp::cli_agent_command(owner::wire::Command& command, owner_cli::CliTicket ticket, WindowContext& ctx) {
  auto& session = owner.session;
  const std::uint64_t now = deps_.clocks->unix_seconds();
  auto send = [&](Response r) { (void)ticket.send(std::move(r)); };
  auto ask = [&](owner_check::OwnerRequest shown_as, owner_cli::CliPending::Finish finish) {
    ask_owner_for_cli(std::move(shown_as), std::move(finish), std::move(ticket));
  };
  // Most commands name one credential or agent first.
  auto item_of = [&](std::string_view key = "item") { return resolve_item(session, command.text(key).value_or("")); };
  auto agent_of = [&] { return resolve_agent(session, command.text("agent").value_or("")); };

  switch (command.name()) {
    case CommandName::AgentShow: {
      auto agent = agent_of();
      if (!agent) return send(failed(agent.error()));
      auto view = agent_view(session, *agent, now);
      if (!view) return send(failed(view.error()));
      std::string message = fmt::format("{}: {}, {}.", shown(agent->name),
                                        counted(view->grants.size(), "command-run grant", "command-run grants"),
                                        counted(view->operations.size(), "operation", "operations"));
      return send(Response::success(std::move(message), std::move(*view)));
    }
    case CommandName::AgentAdd: {
      auto made = session.register_agent(command.text("name").value_or(""));
      if (!made) return send(failed(made.error()));
      auto row = row_of(session, made->agent, now);
      return send(Response::success(
          fmt::format("{} is registered. Its token is shown once; save it now.", shown(made->agent.name)),
          owner::wire::TokenData{std::move(row), agent::wire::AgentSecret(std::move(made->token))}));
    }
    case CommandName::AgentConnect: {
      const std::string name(text::trim_white_space(command.text("name").value_or("")));
      auto agents = session.agents();
      if (!agents) return send(failed(agents.error()));
      for (const auto& a : *agents) {
        if (!a.revoked && lower(a.name) == lower(name)) {
          return send(Response::error(
              "agent_exists",
              fmt::format("An agent named \"{}\" exists already. Give it a new token with agent_rotate.", shown(name))));
        }
      }
      if (name.empty()) return send(invalid("Type a name for the agent."));
      if (owner_dialog_) return send(Response::error("busy", std::string(kCheckOpen)));
      // Registered only once the owner check passed: a cancelled, refused or timed-out check
      // leaves no agent behind.
      ask(req::ConnectAgent{name, 0, false, true}, [this, name](owner_check::OwnerProof proof) -> Response {
        auto made = owner.session.connect_new_agent(name, false, std::move(proof));
        if (!made) return failed(made.error());
        auto agent = resolve_agent(owner.session, std::to_string(made->agent.id));
        if (!agent) return failed(agent.error());
        return Response::success(
            fmt::format("{} is connected. Its token is shown once; give it to the agent host now.", shown(agent->name)),
            owner::wire::TokenData{row_of(owner.session, *agent, deps_.clocks->unix_seconds()),
                                   agent::wire::AgentSecret(std::move(made->token))});
      });
      return;
    }
    case CommandName::AgentAddRemote: {
      const auto asked = command.number("days").value_or(kRemoteDaysDefault);
      if (asked < 1 || asked > 365) return send(invalid("The token lifetime is 1 to 365 days."));
      const auto days = static_cast<std::uint32_t>(asked);
      // The node is not started from here: a start waits on Tailscale, and this runs on
      // the window's thread.
      if (!node_host || !node_host->node()->is_running()) {
        return send(Response::error("remote_off", std::string(kRemoteOff)));
      }
      const std::string name(text::trim_white_space(command.text("name").value_or("")));
      ask(req::CommandLine{fmt::format("Add the remote agent {} with a token for {} days.", shown(name), days),
                           act::AddRemoteAgent{name, days}, nullptr},
          [this, name, days](owner_check::OwnerProof proof) -> Response {
            auto added = complete_add_remote_agent(name, days, std::move(proof));
            if (!added) return Response::error(added.error().first, added.error().second);
            auto agent = resolve_agent(owner.session, std::to_string(added->id));
            if (!agent) return failed(agent.error());
            return Response::success(
                fmt::format("{} is added. Its token is shown once; give it and the MCP address to the agent now.",
                            shown(added->name)),
                owner::wire::RemoteTokenData{row_of(owner.session, *agent, deps_.clocks->unix_seconds()),
                                             agent::wire::AgentSecret(std::move(added->token)), added->mcp_url});
          });
      return;
    }
    case CommandName::AgentRevoke: {
      auto agent = agent_of();
      if (!agent) return send(failed(agent.error()));
      if (auto done = session.revoke_agent(static_cast<std::int64_t>(agent->id)); !done) {
        return send(failed(done.error()));
      }
      return send(Response::success(fmt::format("{} is revoked. Its token no longer works.", shown(agent->name))));
    }
    case CommandName::AgentRotate: {
      auto agent = agent_of();
      if (!agent) return send(failed(agent.error()));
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
      const auto days = command.number("days");
      if (!days) {
        auto current = session.token_lifetime_days();
        if (!current) return send(failed(current.error()));
        return send(Response::success(fmt::format("Agent tokens last {} days.", *current),
                                      owner::wire::LifetimeData{*current}));
      }
      const std::string typed = std::to_string(*days);
      if (auto checked = store::parse_lifetime_days(typed); !checked) return send(failed(checked.error()));
      ask(req::CommandLine{fmt::format("Make new agent tokens last {} days.", typed), act::ChangeTokenLifetime{}, nullptr},
          [this, typed](owner_check::OwnerProof proof) {
            auto set = owner.session.set_token_lifetime_days(typed, std::move(proof));
            if (!set) return failed(set.error());
            return Response::success(fmt::format("Agent tokens now last {} days.", *set));
          });
      return;
    }
    case CommandName::GrantSet: {
      auto agent = agent_of();
      if (!agent) return send(failed(agent.error()));
      std::vector<std::uint64_t> items;
      if (const auto* names = command.texts("items")) {
        for (const auto& name : *names) {
          auto item = resolve_item(session, name);
          if (!item) return send(failed(item.error()));
          items.push_back(static_cast<std::uint64_t>(item->id));
        }
      }
      if (items.empty()) return send(invalid("Name at least one credential with --items. Nothing changed."));
      std::optional<std::string> folder;
      if (auto f = given(command.text("folder"))) folder = std::string(*f);
      if (auto place = store::checked_place(folder); !place) return send(failed(place.error()));
      const bool bouncer = command.mode("mode") == owner::wire::GrantMode::Bouncer;
      const auto id = static_cast<std::int64_t>(agent->id);
      const std::string name = agent->name;
      ask(req::ChooseCredentials{name, items, agent->id},
          [this, id, items, folder, bouncer, name](owner_check::OwnerProof proof) {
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
      vault::agents::ExecRule rule;
      if (const auto* input = command.rule("rule")) {
        rule.allowed_prefixes = input->allow;
        rule.forbidden_words = input->forbid;
        if (input->expires_hours) rule.expires_at = now + std::uint64_t{*input->expires_hours} * 3600;
        rule.max_runs_per_hour = input->max_runs_per_hour;
        rule.instruction = input->instruction;
      }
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
      if (command.name() == CommandName::OperationRemove) {
        if (auto done = session.remove_operation(agent_id, item_id, operation); !done) return send(failed(done.error()));
        return send(Response::success("The operation is taken away from the agent."));
      }
      // The vault refuses such a name only after the check; the owner is not asked for it.
      if (!vault::agents::valid_operation(operation)) {
        return send(failed(store::map_err(vault::VaultError(vault::VaultErrorKind::InvalidInput))));
      }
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
      const auto id = command.number("request").value_or(0);
      auto requests = session.access_requests(false);
      if (!requests) return send(failed(requests.error()));
      const auto r = std::find_if(requests->begin(), requests->end(),
                                  [&](const auto& a) { return static_cast<std::uint64_t>(a.id) == id; });
      if (r == requests->end()) return send(Response::error("not_found", fmt::format("No access request has the ID {}.", id)));
      // The session refuses a closed request before it looks at the proof, so the owner is
      // not asked to confirm a grant that cannot happen.
      if (r->state != vault::access::AccessRequestState::Open) {
        return send(Response::error("not_found", std::string(kRequestNotOpen)));
      }
      std::string folder(command.text("folder").value_or(""));
      const bool bouncer = command.mode("mode") == owner::wire::GrantMode::Bouncer;
      auto place = store::checked_place(folder.empty() ? std::nullopt : std::optional<std::string_view>(folder));
      if (!place) return send(failed(place.error()));
      // The proof names the agent, item, place and mode exactly as the session writes them.
      const auto where = *place ? vault::agents::GrantPlace::project_dir(**place) : vault::agents::GrantPlace::any_folder();
      req::GrantOnThisMac shown_as{id, r->agent_name, r->item_title, folder, static_cast<std::uint64_t>(r->agent_id),
                                   static_cast<std::uint64_t>(r->item_id)};
      ask(req::CommandLine{owner_check::OwnerRequest(shown_as).describe(),
                           act::GrantExactRequest{shown_as.agent, shown_as.item, id, where,
                                                  static_cast<std::uint8_t>(bouncer ? 1 : 0)},
                           nullptr},
          [this, shown_as, bouncer](owner_check::OwnerProof proof) {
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
      if (auto done = session.deny_access_request(static_cast<std::int64_t>(id)); !done) return send(failed(done.error()));
      return send(Response::success("The access request is denied."));
    }
    case CommandName::RunApprove:
    case CommandName::RunDeny: {
      auto* queue = approval_queue();
      if (!queue) return send(Response::error("broker_off", std::string(kNoBroker)));
      const auto id = command.number("run").value_or(0);
      const auto pending = queue->pending();
      const auto run = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.id == id; });
      if (run == pending.end()) {
        return send(Response::error("not_found", fmt::format("No run with the ID {} waits for you.", id)));
      }
      if (command.name() == CommandName::RunDeny) {
        if (!queue->deny(id)) return send(Response::error("not_found", fmt::format("No run with the ID {} waits for you.", id)));
        return send(Response::success("The run is denied. It did not start."));
      }
      const bool remember = command.boolean("remember").value_or(false);
      if (remember && !run->remember) {
        return send(invalid("This run cannot teach a pattern. Approve it once without --remember."));
      }
      owner_check::OwnerAction action =
          remember ? owner_check::OwnerAction(act::RememberRun{*run}) : owner_check::OwnerAction(act::ApproveRun{*run});
      std::string text = remember ? fmt::format("Allow this run of {} and remember it, so that runs like it no longer "
                                                "ask you.", shown(run->agent))
                                  : fmt::format("Allow this run of {} once.", shown(run->agent));
      ask(req::CommandLine{std::move(text), std::move(action), nullptr},
          [this, run = *run, remember](owner_check::OwnerProof proof) {
            auto* approvals = approval_queue();
            if (!approvals) return Response::error("broker_off", std::string(kNoBroker));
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
      if (auto done = session.remove_pattern(static_cast<std::int64_t>(id)); !done) return send(failed(done.error()));
      return send(Response::success("The pattern is forgotten. Runs like it ask you again."));
    }
    case CommandName::DecisionExport: {
      ask(req::CommandLine{"Export every bouncer decision of this vault to the terminal that asked.",
                           act::ExportDecisions{}, nullptr},
          [this](owner_check::OwnerProof proof) -> Response {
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
      if (!path.is_absolute()) return send(invalid("Use an absolute path for the backup file."));
      ask(req::Backup{path}, [this, path](owner_check::OwnerProof proof) {
        auto written = owner.session.backup_inner(path.string(), std::move(proof));
        // Whatever the result, a backup ends everything that relied on the unlocked vault.
        end_waiting_runs();
        erase_typed_secrets();
        cli.end_sessions();
        if (!written) return failed(written.error());
        return Response::success("The backup is written. The vault is locked, and the command-line session ended.");
      });
      return;
    }
    case CommandName::ChangePassphrase: {
      const SecretText* current = command.secret("current");
      const SecretText* fresh = command.secret("new");
      if (!current || !fresh) return send(invalid("Type the current and the new passphrase. Nothing changed."));
      if (auto done = session.change_passphrase(current->view(), fresh->view(), fresh->view()); !done) {
        return send(failed(done.error()));
      }
      return send(Response::success("The passphrase is changed. Use the new passphrase from now on."));
    }
    case CommandName::Restore: {
      const std::filesystem::path backup(command.text("backup").value_or(""));
      std::error_code ec;
      if (!backup.is_absolute() || !std::filesystem::is_regular_file(backup, ec)) {
        return send(invalid("Name an existing backup file with an absolute path."));
      }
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
    default:
      return send(Response::error("not_available", "This command is not in this build of Tovrel yet. Nothing changed."));
  }
}

}  // namespace tovrel::desktop