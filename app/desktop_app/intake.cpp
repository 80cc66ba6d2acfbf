#include <map>

#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/cli_commands.hpp"
#include "app/selection.hpp"
#include "owner/store_session/declarations.hpp"
#include "vault/access/access.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/providers/catalog.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop {
namespace {

using owner::wire::CommandName;
using owner::wire::Response;

inline constexpr std::string_view kBadVersion =
    "This tovrel command line does not match the app. Use the tovrel program of the same Tovrel.app.";
inline constexpr std::string_view kSessionRequired =
    "Start a session first: eval \"$(tovrel login)\". A session ends after 30 idle minutes and when the vault locks.";

// The service as the credential's page names it: its own "service" value, else the name of
// the provider its declaration gives.
std::string shown_service(owner::owner_store::OwnerSession& session, const owner::owner_store::OwnerSummary& item) {
  if (!item.service.empty()) return item.service;
  auto provider = session.with_vault([&](vault::Vault& v) { return v.declaration_provider(item.id); });
  if (!provider || !*provider || !**provider) return {};
  const vault::providers::Provider* p = vault::providers::find(***provider);
  return p ? p->label : std::string();
}

// The credentials that match the query, the archived ones or the others.
Response item_list(owner::owner_store::OwnerSession& session, std::string_view query, bool archived) {
  auto found = session.search(query);
  if (!found) return Response::error(std::string(found.error().code), found.error().message);
  auto archive = session.archived();
  if (!archive) return Response::error(std::string(archive.error().code), archive.error().message);
  auto bound = session.env_bound_items();
  if (!bound) return Response::error(std::string(bound.error().code), bound.error().message);
  std::map<std::int64_t, std::string> variables;
  for (auto& b : *bound) variables.emplace(b.item_id, std::move(b.variable));
  owner::wire::ItemsData data;
  for (const auto& item : *found) {
    if (archive->contains(item.id) != archived) continue;
    owner::wire::ItemRow row = item_row_of(item);
    row.service = shown_service(session, item);
    row.archived = archived;
    if (auto v = variables.find(item.id); v != variables.end()) row.variable = v->second;
    data.items.push_back(std::move(row));
  }
  const std::size_t n = data.items.size();
  std::string message = n == 1 ? std::string("1 credential matches.") : fmt::format("{} credentials match.", n);
  return Response::success(std::move(message), std::move(data));
}

// Every agent, revoked ones too, in the vault's order.
Response agent_list(owner::owner_store::OwnerSession& session, std::uint64_t now_seconds) {
  auto agents = session.agents();
  if (!agents) return Response::error(std::string(agents.error().code), agents.error().message);
  owner::wire::AgentsData data;
  {
    auto guard = session.unlocked();
    if (!guard) return Response::error(std::string(guard.error().code), guard.error().message);
    for (const auto& agent : *agents) {
      // An agent that is not restricted to some items sees every credential's name.
      auto visible = (*guard)->visible_items_for_agent(static_cast<std::int64_t>(agent.id));
      if (!visible) return Response::error("storage", "Tovrel could not read the agents. Nothing changed.");
      data.agents.push_back(agent_row(agent, !agent.revoked && !visible->has_value(), now_seconds));
    }
  }
  const std::size_t n = data.agents.size();
  std::string message = n == 1 ? std::string("1 agent.") : fmt::format("{} agents.", n);
  return Response::success(std::move(message), std::move(data));
}

// Remembered run patterns with the state the owner reads.
Response pattern_list(owner::owner_store::OwnerSession& session, std::uint64_t now_seconds) {
  auto patterns = session.patterns();
  if (!patterns) return Response::error(std::string(patterns.error().code), patterns.error().message);
  owner::wire::PatternsData data;
  for (const auto& p : *patterns) {
    data.patterns.push_back(owner::wire::PatternRow{
        p.id, p.display, owner::wire::pattern_state(p.blocked, p.approvals, p.last_used_at, now_seconds), p.approvals,
        p.uses, p.last_used_at});
  }
  const std::size_t n = data.patterns.size();
  std::string message =
      n == 1 ? std::string("1 remembered pattern.") : fmt::format("{} remembered patterns.", n);
  return Response::success(std::move(message), std::move(data));
}

template <class T>
Response failure(const owner::owner_store::ModelResult<T>& r) {
  return Response::error(std::string(r.error().code), r.error().message);
}

// The agents' access requests: the open ones, or all of them.
Response request_list(owner::owner_store::OwnerSession& session, bool all) {
  auto requests = session.access_requests(!all);
  if (!requests) return failure(requests);
  owner::wire::RequestsData data;
  for (const auto& r : *requests) {
    data.requests.push_back(request_row(r));
  }
  const std::size_t n = data.requests.size();
  std::string message = n == 1 ? std::string("1 access request.") : fmt::format("{} access requests.", n);
  return Response::success(std::move(message), std::move(data));
}

// The activity log, newest first, of the named agent and credential when given.
inline constexpr std::uint32_t kActivityMost = 500;
Response activity(owner::owner_store::OwnerSession& session, const owner::wire::Command& command) {
  std::optional<std::string> agent_name, item_name;
  if (auto query = command.text("agent")) {
    auto agent = resolve_agent(session, *query);
    if (!agent) return Response::error(agent.error().code, agent.error().message);
    agent_name = agent->name;
  }
  if (auto query = command.text("item")) {
    auto item = resolve_item(session, *query);
    if (!item) return Response::error(item.error().code, item.error().message);
    item_name = item->title;
  }
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(command.number("limit").value_or(kActivityMost),
                                                                       kActivityMost));
  auto entries = session.activity(kActivityMost);
  if (!entries) return failure(entries);
  owner::wire::ActivityData data;
  for (const auto& e : *entries) {
    if (data.entries.size() >= limit) break;
    if ((agent_name && e.agent != *agent_name) || (item_name && e.item != *item_name)) continue;
    data.entries.push_back(owner::wire::ActivityRow{static_cast<std::uint64_t>(e.id), static_cast<std::uint64_t>(e.at),
                                                    e.agent, e.item, e.operation,
                                                    std::string(vault::agents::as_str(e.decision)), e.reason});
  }
  const std::size_t n = data.entries.size();
  std::string message = n == 1 ? std::string("1 activity entry.") : fmt::format("{} activity entries.", n);
  return Response::success(std::move(message), std::move(data));
}

// The runs that wait for the owner, oldest question first as the queue keeps them.
Response run_list(const broker::approvals::ApprovalQueue* queue) {
  owner::wire::RunsData data;
  if (queue) {
    for (const auto& [run, age] : queue->pending_with_age()) {
      data.runs.push_back(owner::wire::RunRow{
          run.id, run.agent, run.command, run.cwd, run.env_names, run.purpose, run.risk, run.user_request,
          run.request_source, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count()),
          run.remember.has_value()});
    }
  }
  const std::size_t n = data.runs.size();
  std::string message = n == 1 ? std::string("1 run waits for you.") : fmt::format("{} runs wait for you.", n);
  return Response::success(std::move(message), std::move(data));
}

bool needs_session(CommandName name) {
  return name != CommandName::Status && name != CommandName::Login && name != CommandName::Lock &&
         name != CommandName::Show;
}

}  // namespace

Response DesktopApp::status_answer(const std::optional<SecretText>& session) {
  owner::wire::StatusView view;
  view.version = TOVREL_VERSION;
  std::string text;
  if (!vault_open()) {
    view.vault = owner::wire::VaultState::None;
    text = "Tovrel is running. No vault is open.";
  } else if (owner.session.is_locked()) {
    view.vault = owner::wire::VaultState::Locked;
    text = "Tovrel is running. The vault is locked.";
  } else {
    view.vault = owner::wire::VaultState::Unlocked;
    text = "Tovrel is running. The vault is unlocked.";
  }
  view.vault_path = open_vault_path();
  if (const auto* running = std::get_if<BrokerRunning>(&broker)) {
    view.broker = "running";
    view.broker_socket = running->handle->socket_path().string();
  } else if (const auto* failed = std::get_if<BrokerFailed>(&broker)) {
    view.broker = failed->message;
  } else {
    view.broker = "not started";
  }
  view.touch_id = flows.touch_id_helper.kind == owner_check::TouchIdHelper::Kind::Works;
  view.session = session && cli.session_valid(session, owner.session.epoch(), deps_.clocks->boot());
  if (view.session && view.vault == owner::wire::VaultState::Unlocked) {
    auto requests = owner.session.access_requests(true);
    auto review = owner.session.items_needing_review();
    if (requests && review) {
      view.waiting_runs = waiting_runs().size();
      view.open_requests = requests->size();
      view.items_to_review = review->size();
    }
  }
  return Response::success(std::move(text), std::move(view));
}

void DesktopApp::take_owner_requests(WindowContext& ctx) {
  drop_stale_cli_check();
  if (!cli.requests) return;
  while (auto envelope = cli.requests->try_receive()) answer_owner_request(std::move(*envelope), ctx);
}

void DesktopApp::answer_owner_request(owner::socket::OwnerEnvelope envelope, WindowContext& ctx) {
  owner_cli::CliTicket ticket(std::move(envelope.reply));
  auto& request = envelope.request;
  const CommandName name = request.command.name();
  if (request.v != owner::wire::kWireVersion) {
    (void)ticket.send(Response::error("bad_version", std::string(kBadVersion)));
  } else if (needs_session(name) &&
             !cli.session_valid(request.session, owner.session.epoch(), deps_.clocks->boot())) {
    (void)ticket.send(Response::error("session_required", std::string(kSessionRequired)));
  } else {
    switch (name) {
      case CommandName::Status:
        (void)ticket.send(status_answer(request.session));
        break;
      case CommandName::Lock:
        lock_vault(ctx);
        if (owner.session.is_locked()) {
          (void)ticket.send(Response::success("The vault is locked. Item details are hidden."));
        } else {
          (void)ticket.send(Response::error("storage", status_text));
        }
        break;
      case CommandName::Show:
        ctx.repaint();
        (void)ticket.send(Response::success("The Tovrel window is open."));
        break;
      case CommandName::Logout:
        if (request.session) (void)cli.close_session(*request.session);
        (void)ticket.send(Response::success("The command-line session ended."));
        break;
      case CommandName::ItemList:
        (void)ticket.send(item_list(owner.session, request.command.text("query").value_or(""),
                                    request.command.boolean("archived").value_or(false)));
        break;
      case CommandName::AgentList:
        (void)ticket.send(agent_list(owner.session, deps_.clocks->unix_seconds()));
        break;
      case CommandName::PatternList:
        (void)ticket.send(pattern_list(owner.session, deps_.clocks->unix_seconds()));
        break;
      case CommandName::RequestList:
        (void)ticket.send(request_list(owner.session, request.command.boolean("all").value_or(false)));
        break;
      case CommandName::Activity:
        (void)ticket.send(activity(owner.session, request.command));
        break;
      case CommandName::RunList:
        (void)ticket.send(run_list(approval_queue()));
        break;
      default:
        cli_command(request.command, std::move(ticket), ctx);
        break;
    }
  }
  // The session token is wiped whatever the outcome.
  request.session.reset();
}

}  // namespace tovrel::desktop
