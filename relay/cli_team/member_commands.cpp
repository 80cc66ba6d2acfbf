/*
 * Routes a parsed team command to its handler and turns the outcome into exit code 0 or a
 * CliError. `execute_for` settles the team selection first, then handles commands that need no
 * loaded settings, offers the rest to `runs_command`, and only then loads settings for
 * `member_command`. That function picks the credential and sends one request per administration
 * command through a Client. Handlers share a shape: build a body or path, call `ok<T>` for a typed
 * reply, return early on error, then print either JSON or terminal text.
 */
#include "relay/cli_team/member_commands.hpp"

#include <string_view>
#include <vector>

#include "relay/cli_team/commands.hpp"
#include "relay/cli_team/devicekey.hpp"
#include "relay/cli_team/devices.hpp"
#include "relay/cli_team/entry.hpp"
#include "relay/cli_team/onboarding.hpp"
#include "relay/cli_team/output.hpp"
#include "relay/cli_team/reply.hpp"
#include "relay/cli_team/runs_commands.hpp"
#include "relay/records_api/agents.hpp"
#include "relay/records_api/audit_access.hpp"
#include "relay/records_api/items.hpp"

namespace tovrel_relay::cli::commands {
namespace {

using C = args::Command;
using client::Client;
using client::Method;
using tovrel::json::Json;

// Adapts calls that yield only success or an error to the exit code type the handlers return.
// Success is always 0; a nonzero code is never made here, so a failure has to travel as the
// CliError, which is moved out rather than copied.
std::expected<std::int32_t, CliError> done(std::expected<void, CliError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return 0;
}

// Reads saved settings only and sends nothing to a relay, so it works offline. The JSON form
// carries `device_id`, which the table leaves out, while the table marks the current team, which
// the JSON leaves out.
std::expected<std::int32_t, CliError> team_list() {
  auto saved = settings::saved_teams();
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (output::enabled()) {
    Json list = Json::array();
    for (const auto& [id, entry] : saved->teams) {
      // A team without a device still gets the `device_id` key, with null as its value, so a
      // reader of the JSON finds the same keys in every entry.
      list.push_back({{"device_id", entry.device_id ? Json(*entry.device_id) : Json(nullptr)},
                      {"id", id.str()},
                      {"member", entry.member},
                      {"relay_url", entry.relay_url},
                      {"team", entry.team}});
    }
    return done(print_json(list));
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& [id, entry] : saved->teams) {
    rows.push_back(
        {saved->current == id ? "*" : "", id.str(), clean(entry.team), clean(entry.member), clean(entry.relay_url)});
  }
  constexpr std::string_view kHeaders[] = {"CURRENT", "ID", "TEAM", "MEMBER", "RELAY"};
  table(kHeaders, rows);
  return 0;
}

// The id is parsed before `set_current` runs, so malformed text ends in a usage error and the
// saved selection stays as it was. The report prints the parsed form of the id rather than the
// typed text.
std::expected<std::int32_t, CliError> team_use(const std::string& text) {
  auto id = ids::TeamId::parse(text);
  if (!id) return std::unexpected(CliError::usage("The team id is not valid."));
  if (auto set = settings::set_current(text); !set) return std::unexpected(std::move(set.error()));
  return done(report(Json{{"team_id", id->str()}}, "Current team: " + id->str() + "."));
}

std::expected<std::int32_t, CliError> me(const settings::Settings& settings) {
  // The condition groups as (device_id or token) ? member : agent. A member credential therefore
  // wins when both kinds are present, and the agent token is used only when the settings hold
  // neither a device nor a member token.
  auto relay = settings.device_id || settings.token ? Client::member(settings) : agent_client(settings);
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto view = relay->ok<api::MeView>(Method::Get, "/v1/me");
  if (!view) return std::unexpected(std::move(view.error()));
  if (output::enabled()) return done(print_json(*view));
  const std::string head = "team " + clean(view->team) + team_id_note(*view) + ": ";
  // Both agent fields must be present for the agent wording; a reply with just one of them is
  // printed as a plain member. The agent line still names the member it belongs to, but shows the
  // agent's id, not the member's.
  if (view->agent_id && view->agent_name) {
    output::line(head + "agent " + clean(*view->agent_name) + " (id " + view->agent_id->str() + ") of member " +
                 clean(view->member_name) + " (" + role_word(view->role) + ")");
  } else {
    output::line(head + "member " + clean(view->member_name) + " (id " + view->member_id.str() + ", " +
                 role_word(view->role) + ")");
  }
  return 0;
}

// Uses the agent token even when a member credential is loaded, unlike `me`, because the answer
// describes what one agent may reach. Without an agent token the command stops in `agent_client`,
// before a request is sent.
std::expected<std::int32_t, CliError> access(const settings::Settings& settings) {
  auto relay = agent_client(settings);
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto view = relay->ok<api::AccessView>(Method::Get, "/v1/access");
  if (!view) return std::unexpected(std::move(view.error()));
  if (output::enabled()) return done(print_json(*view));
  output::line("agent " + clean(view->agent) + " of member " + clean(view->member));
  std::vector<std::vector<std::string>> rows;
  for (const auto& item : view->items) {
    // The hosts are joined into one cell before cleaning, so an item stays on one table row
    // however many hosts it has: two hosts a and b become "a,b".
    rows.push_back({item.item_id.str(), clean(item.collection), clean(item.item_name), clean(item.env_name),
                    clean(item.environment), clean(joined(item.hosts, ",")), clean(item.approval)});
  }
  constexpr std::string_view kHeaders[] = {"ID", "COLLECTION", "NAME", "ENV", "ENVIRONMENT", "HOSTS", "APPROVAL"};
  table(kHeaders, rows);
  if (!view->note.empty()) output::line(clean(view->note));
  return 0;
}

// The relay may leave the expiry out of an `Issued` reply; "?" then stands in the message, so the
// secret is still delivered with a readable note.
std::string expiry(const std::optional<std::uint64_t>& at) { return at ? fmt_time(*at) : "?"; }

// Creates the invite on the relay, then prints a link shaped as ORIGIN/join#CODE, or
// ORIGIN/join#CODE&pin=PIN when the client has a pin. The explanatory note is written to stderr,
// and only after the link was printed successfully.
std::expected<std::int32_t, CliError> invite(const Client& relay, const C::Invite& c) {
  api::InviteRequest request{c.role, c.hours, c.name, {}, c.shared};
  // The grants arrive as plain numbers, while the request holds typed ids, so they are converted
  // one by one into the list left empty above. With no grants the list simply stays empty.
  for (std::uint64_t id : c.grants) request.grants.emplace_back(id);
  // The `commands::` qualifier is needed: inside its own initializer the name `body` already means
  // the new variable, which would hide the function. The same holds in the other handlers that
  // build a body.
  auto body = commands::body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto issued = relay.ok<api::Issued>(Method::Post, "/v1/invites", *body);
  if (!issued) return std::unexpected(std::move(issued.error()));
  // The code sits behind "#", in the URL fragment, which browsers do not send to the server, so it
  // stays out of the page request. The link is built in a SecretText because it contains the code.
  tovrel::SecretText link(relay.origin() + "/join#");
  link.append(issued->secret.view());
  // A node's own certificate is trusted by its pin only, so the link hands the pin on.
  if (relay.pin()) link.append("&pin=" + relay.pin()->text());
  if (auto printed = output::secret(link.view()); !printed) return std::unexpected(std::move(printed.error()));
  output::to_stderr("Invite " + std::to_string(issued->id) + " for role " + role_word(c.role) + ", expires " +
                    expiry(issued->expires_at) + ". The code works once. Send it over a private channel.\n");
  return 0;
}

// The token exists in readable form only in this one reply, so it is printed before anything else.
// If that print fails, the error is returned and the stderr note, which tells the user to store
// the token, is not written.
std::expected<std::int32_t, CliError> agent_create(const Client& relay, const C::AgentCreate& c) {
  auto body = commands::body(api::AgentCreate{c.name, c.days});
  if (!body) return std::unexpected(std::move(body.error()));
  auto issued = relay.ok<api::Issued>(Method::Post, "/v1/agents", *body);
  if (!issued) return std::unexpected(std::move(issued.error()));
  if (auto printed = output::secret(issued->secret.view()); !printed) {
    return std::unexpected(std::move(printed.error()));
  }
  output::to_stderr("Agent " + clean(c.name) + " (id " + std::to_string(issued->id) + "), expires " +
                    expiry(issued->expires_at) + ". The token is shown once. Set it as TOVREL_TOKEN.\n");
  return 0;
}

// A DELETE that answers `Created`, reported as "{verb} {id}."
std::expected<std::int32_t, CliError> removal(const Client& relay, std::string_view base, std::uint64_t id,
                                              std::string_view verb) {
  auto removed = relay.ok<api::Created>(Method::Delete, path_of(base, id));
  if (!removed) return std::unexpected(std::move(removed.error()));
  // The number reported is the id in the relay's reply, not the one typed. With verb "Revoked
  // member" and a reply id of 7 the text reads "Revoked member 7."
  return done(report(Json{{"id", removed->id}}, std::string(verb) + " " + std::to_string(removed->id) + "."));
}

std::expected<std::int32_t, CliError> collection_create(const Client& relay, const C::CollectionCreate& c) {
  auto body = commands::body(api::CollectionCreate{c.name, c.policy.into_policy()});
  if (!body) return std::unexpected(std::move(body.error()));
  auto created = relay.ok<api::Created>(Method::Post, "/v1/collections", *body);
  if (!created) return std::unexpected(std::move(created.error()));
  // The terminal text is the bare id with no words or full stop, which lets a script pass it
  // straight to a later command. Creating a grant reports the same way.
  return done(report(Json{{"id", created->id}}, std::to_string(created->id)));
}

// Sends the policy as the whole request body and describes the policy found in the reply, so the
// user reads what the relay now holds rather than an echo of the options.
std::expected<std::int32_t, CliError> collection_policy(const Client& relay, const C::CollectionPolicy& c) {
  auto body = commands::body(c.policy.into_policy());
  if (!body) return std::unexpected(std::move(body.error()));
  auto view = relay.ok<api::CollectionView>(Method::Put, path_of("/v1/collections", c.id, "/policy"), *body);
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto kept = output::result(*view); !kept) return std::unexpected(std::move(kept.error()));
  output::line("Collection " + view->id.str() + " (" + clean(view->name) + "): " + policy_words(view->policy));
  return 0;
}

// Builds the query from the options that were given; with none, the path has no "?" at all. For
// after 10 and limit 5 the path is "/v1/audit?after=10&limit=5". The tests ask whether an option
// is present, so an explicit 0 is still sent.
std::expected<std::int32_t, CliError> audit(const Client& relay, const C::Audit& c) {
  std::vector<std::string> query;
  if (c.after) query.push_back("after=" + std::to_string(*c.after));
  if (c.limit) query.push_back("limit=" + std::to_string(*c.limit));
  const std::string path = query.empty() ? "/v1/audit" : "/v1/audit?" + joined(query, "&");
  auto entries = relay.ok<std::vector<api::AuditEntry>>(Method::Get, path);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (output::enabled()) return done(print_json(*entries));
  for (const auto& e : *entries) {
    // Each entry takes one output line: id, time, actor, action, the run when there is one, then
    // the detail dumped as single-line JSON.
    output::line(std::to_string(e.id) + " " + fmt_time(e.at) + " " + clean(e.actor) + " " + clean(e.action) +
                 (e.run_id ? " run " + e.run_id->str() : "") + " " + clean(tovrel::json::dump_line(e.detail)));
  }
  return 0;
}

// Picks the endpoint, reply type and columns for a list command. In each branch the header order
// must match the order of the cells the lambda returns, since the two are tied only by position.
std::expected<std::int32_t, CliError> lists(const Client& relay, const C& command) {
  if (command.as<C::Invites>()) {
    auto list = relay.ok<api::InviteList>(Method::Get, "/v1/invites");
    if (!list) return std::unexpected(std::move(list.error()));
    constexpr std::string_view kHeaders[] = {"ID", "ROLE", "EXPIRES", "STATE"};
    return done(print_list(*list, kHeaders, [](const api::InviteView& v) {
      // STATE depends on `used_by` alone; whether the invite has run out is to be read from the
      // EXPIRES column.
      return std::vector<std::string>{v.id.str(), role_word(v.role), fmt_time(v.expires_at),
                                      v.used_by ? "used by member " + v.used_by->str() : "unused"};
    }));
  }
  if (command.as<C::Members>()) {
    auto list = relay.ok<api::MemberList>(Method::Get, "/v1/members");
    if (!list) return std::unexpected(std::move(list.error()));
    constexpr std::string_view kHeaders[] = {"ID", "NAME", "ROLE", "STATE"};
    return done(print_list(*list, kHeaders, [](const api::MemberView& v) {
      return std::vector<std::string>{v.id.str(), clean(v.name), role_word(v.role), v.revoked ? "revoked" : "active"};
    }));
  }
  if (command.as<C::CollectionList>()) {
    auto list = relay.ok<std::vector<api::CollectionView>>(Method::Get, "/v1/collections");
    if (!list) return std::unexpected(std::move(list.error()));
    constexpr std::string_view kHeaders[] = {"ID", "NAME", "ITEMS", "POLICY"};
    return done(print_list(*list, kHeaders, [](const api::CollectionView& v) {
      return std::vector<std::string>{v.id.str(), clean(v.name), std::to_string(v.item_count), policy_words(v.policy)};
    }));
  }
  if (auto* items = command.as<C::ItemList>()) {
    const std::string path =
        items->collection ? "/v1/items?collection=" + std::to_string(*items->collection) : "/v1/items";
    auto list = relay.ok<std::vector<api::ItemView>>(Method::Get, path);
    if (!list) return std::unexpected(std::move(list.error()));
    constexpr std::string_view kHeaders[] = {"ID", "COLLECTION", "NAME", "ENV", "ENVIRONMENT", "HOSTS"};
    return done(print_list(*list, kHeaders, [](const api::ItemView& v) {
      return std::vector<std::string>{v.id.str(),        clean(v.collection),  clean(v.name),
                                      clean(v.env_name), clean(v.environment), clean(joined(v.hosts, ","))};
    }));
  }
  if (command.as<C::Grants>()) {
    auto list = relay.ok<std::vector<api::GrantView>>(Method::Get, "/v1/grants");
    if (!list) return std::unexpected(std::move(list.error()));
    constexpr std::string_view kHeaders[] = {"ID", "COLLECTION", "MEMBER", "SINCE"};
    return done(print_list(*list, kHeaders, [](const api::GrantView& v) {
      return std::vector<std::string>{v.id.str(), clean(v.collection) + " (" + v.collection_id.str() + ")",
                                      clean(v.member) + " (" + v.member_id.str() + ")", fmt_time(v.created_at)};
    }));
  }
  // No test guards this last case: of the commands `member_command` lets through, only AgentList
  // is left here. A new list command needs its own branch above, or it would print the agents.
  auto list = relay.ok<std::vector<api::AgentView>>(Method::Get, "/v1/agents");
  if (!list) return std::unexpected(std::move(list.error()));
  constexpr std::string_view kHeaders[] = {"ID", "NAME", "MEMBER", "EXPIRES", "STATE"};
  return done(print_list(*list, kHeaders, [](const api::AgentView& v) {
    return std::vector<std::string>{v.id.str(), clean(v.name), v.member_id.str(), fmt_time(v.expires_at),
                                    v.revoked ? "revoked" : "active"};
  }));
}

}  // namespace

// The mode always comes first, so the result is never empty; the other parts appear only when set.
// Bouncer mode with forbidden words rm and dd gives "mode bouncer, forbid rm|dd". The joined text
// is cleaned once at the end, so callers print it without cleaning it again.
std::string policy_words(const api::Policy& policy) {
  std::vector<std::string> parts = {policy.mode == api::PolicyMode::ask ? "mode ask" : "mode bouncer"};
  if (!policy.rule.allowed_prefixes.empty()) parts.push_back("allow " + joined(policy.rule.allowed_prefixes, "|"));
  if (!policy.rule.forbidden_words.empty()) parts.push_back("forbid " + joined(policy.rule.forbidden_words, "|"));
  if (policy.rule.max_runs_per_hour) parts.push_back("max " + std::to_string(*policy.rule.max_runs_per_hour) + "/hour");
  if (policy.rule.expires_at) parts.push_back("until " + fmt_time(*policy.rule.expires_at));
  return clean(joined(parts, ", "));
}

// The leading space belongs to the note, so callers append it directly to the team name and get no
// stray space when the id is absent.
std::string team_id_note(const api::MeView& me) { return me.team_id ? " (" + me.team_id->str() + ")" : ""; }

std::expected<Client, CliError> agent_client(const settings::Settings& settings) {
  if (!settings.relay_url) return std::unexpected(CliError::usage(std::string(settings::kNoRelayUrl)));
  if (!settings.agent_token) return std::unexpected(CliError::usage("No agent token. Set TOVREL_TOKEN."));
  // The settings are const and stay with the caller, so the secrets are cloned to give the client
  // its own copies. The pin goes along too, so agent requests use the same certificate pin as the
  // settings name.
  return Client(*settings.relay_url, settings.agent_token->clone(), settings::clone_secret(settings.edge_secret),
                settings.pin);
}

// Checks the token against the relay before saving anything. The order matters: the relay's reply
// supplies the team id, and that id is the key for both the device key lookup and the settings
// entry. Every failure before `save_team` leaves the saved settings unchanged.
std::expected<std::int32_t, CliError> init(std::string_view relay_text) {
  auto url = settings::normalize_url(relay_text);
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = read_secret("the member token", as_typed("tovrel-team init --relay URL < owner-token-file"));
  if (!token) return std::unexpected(std::move(token.error()));
  // Decided from the prefix alone, before the token is sent anywhere.
  if (token->view().starts_with(settings::kAccessTokenPrefix)) {
    return std::unexpected(CliError::usage(
        "Access tokens cannot be saved. Use a device key to sign in, or supply a legacy member token."));
  }
  auto pin = settings::env_pin();
  if (!pin) return std::unexpected(std::move(pin.error()));
  // `execute_for` calls `init` before loading settings, so the edge secret and the pin come from
  // the environment here. The client receives a clone because the token is needed again for the
  // saved entry.
  Client relay(*url, token->clone(), settings::env_secret("TOVREL_EDGE_SECRET"), *pin);
  auto me = relay.ok<api::MeView>(Method::Get, "/v1/me");
  if (!me) return std::unexpected(std::move(me.error()));
  // Only the relay's answer tells an agent token from a member token here, so this test has to
  // wait for the `/v1/me` reply.
  if (me->kind == api::PrincipalKind::agent) {
    return std::unexpected(CliError::usage("That is an agent token. `init` needs a member token."));
  }
  if (!me->team_id)
    return std::unexpected(CliError::usage("The relay did not return a team id. Update the relay first."));
  // A device for the team can show up in two places, the key store and the saved settings, and
  // either one stops the import with this same error. It is kept in a const value and copied into
  // the result because two returns use it.
  const CliError known = CliError::usage("This machine already has a device for that team. Use `team use ID`.");
  auto store = devicekey::store();
  if (!store) return std::unexpected(std::move(store.error()));
  auto key = (*store)->load(*url, *me->team_id);
  if (!key) return std::unexpected(std::move(key.error()));
  if (*key) return std::unexpected(known);
  auto saved = settings::list();
  if (!saved) return std::unexpected(std::move(saved.error()));
  for (const auto& [id, entry] : *saved) {
    // An entry for the same team without a device id does not stop the import; in that case the
    // run goes on to `save_team` for that team id.
    if (id == *me->team_id && entry.device_id) return std::unexpected(known);
  }
  // The fields are filled by position, so a change to the order in TeamSettings must be repeated
  // here. The URL, token and pin are the ones the `/v1/me` request just succeeded with.
  const settings::TeamSettings entry{*url,         me->team,       me->member_name, std::nullopt,
                                     std::nullopt, token->clone(), *pin};
  auto path = settings::save_team(*me->team_id, entry, false);
  if (!path) return std::unexpected(std::move(path.error()));
  return done(report(
      Json{{"member_id", me->member_id.value}, {"settings_file", path->string()}, {"team_id", me->team_id->str()}},
      "Saved settings for " + clean(me->member_name) + " (" + role_word(me->role) + ") of team " + clean(me->team) +
          " in " + path->string() + "."));
}

// Chooses the credential by command group. Device and join commands go to `devices::execute` with
// the raw settings, `me` and `access` choose their own client, and the rest share one member
// client created after the command is known to belong here.
std::expected<std::int32_t, CliError> member_command(const settings::Settings& settings, const args::Command& command) {
  const bool device_command =
      command.as<C::MemberRole>() || command.as<C::DeviceEnroll>() || command.as<C::DeviceList>() ||
      command.as<C::DeviceRevoke>() || command.as<C::DeviceKeyHolder>() || command.as<C::DeviceAdd>() ||
      command.as<C::DevicePending>() || command.as<C::DeviceConfirm>() || command.as<C::DeviceRefuse>() ||
      command.as<C::Joins>() || command.as<C::Confirm>() || command.as<C::Refuse>() || command.as<C::Leave>();
  if (device_command) return done(devices::execute(settings, command));
  if (command.as<C::Me>()) return me(settings);
  if (command.as<C::Access>()) return access(settings);
  // Checked before the member client is made, so a command that does not belong here gets a usage
  // error instead of a complaint about credentials. Keep this list in step with the branches below
  // and in `lists`: a command missing here is refused, and one added only here would end up as the
  // agent list.
  const bool known = command.as<C::Invite>() || command.as<C::Invites>() || command.as<C::Members>() ||
                     command.as<C::MemberRevoke>() || command.as<C::CollectionCreate>() ||
                     command.as<C::CollectionList>() || command.as<C::CollectionPolicy>() ||
                     command.as<C::ItemList>() || command.as<C::ItemArchive>() || command.as<C::Grant>() ||
                     command.as<C::Grants>() || command.as<C::RevokeGrant>() || command.as<C::AgentCreate>() ||
                     command.as<C::AgentList>() || command.as<C::AgentRevoke>() || command.as<C::Audit>();
  if (!known) return std::unexpected(CliError::usage("This command cannot run as a member command."));
  auto relay = Client::member(settings);
  if (!relay) return std::unexpected(std::move(relay.error()));
  if (auto* c = command.as<C::Invite>()) return invite(*relay, *c);
  if (auto* c = command.as<C::MemberRevoke>()) return removal(*relay, "/v1/members", c->id, "Revoked member");
  if (auto* c = command.as<C::CollectionCreate>()) return collection_create(*relay, *c);
  if (auto* c = command.as<C::CollectionPolicy>()) return collection_policy(*relay, *c);
  if (auto* c = command.as<C::ItemArchive>()) return removal(*relay, "/v1/items", c->id, "Archived item");
  if (auto* c = command.as<C::Grant>()) {
    // The two plain numbers are wrapped in their own id types, which shows which one is the
    // collection and which the member.
    auto body = commands::body(api::GrantCreate{ids::CollectionId(c->collection), ids::MemberId(c->member)});
    if (!body) return std::unexpected(std::move(body.error()));
    auto created = relay->ok<api::Created>(Method::Post, "/v1/grants", *body);
    if (!created) return std::unexpected(std::move(created.error()));
    return done(report(Json{{"id", created->id}}, std::to_string(created->id)));
  }
  if (auto* c = command.as<C::RevokeGrant>()) return removal(*relay, "/v1/grants", c->grant, "Revoked grant");
  if (auto* c = command.as<C::AgentCreate>()) return agent_create(*relay, *c);
  if (auto* c = command.as<C::AgentRevoke>()) return removal(*relay, "/v1/agents", c->id, "Revoked agent");
  if (auto* c = command.as<C::Audit>()) return audit(*relay, *c);
  return lists(*relay, command);
}

// Tests run from the least dependent command to the most dependent. Help, version, init, create,
// join and the saved-team commands must come before `load_for`, because they have to work on a
// machine where no team settings exist yet.
std::expected<std::int32_t, CliError> execute_for(const args::Command& command, std::optional<std::string> team) {
  if (const std::string* selected = command.team()) {
    // Unwraps the command inside the team selection and starts over with that team in place of the
    // `team` argument. If selections were nested, the innermost would win.
    return execute_for(command.as<std::unique_ptr<C::ForTeam>>()->get()->command, *selected);
  }
  if (command.as<C::Help>()) {
    const std::string help = as_typed(args::kHelp);
    if (auto kept = output::result(Json{{"help", help}}); !kept) return std::unexpected(std::move(kept.error()));
    // With JSON output on, the readable help moves to stderr, so stdout is not mixed with plain
    // text.
    output::enabled() ? output::to_stderr(help) : output::to_stdout(help);
    return 0;
  }
  if (command.as<C::Version>())
    return done(report(Json{{"version", kVersion}}, "tovrel-team " + std::string(kVersion)));
  if (auto* c = command.as<C::Init>()) return init(c->relay);
  if (auto* c = command.as<C::Create>()) return done(onboarding::create(c->relay, c->team, c->name, c->device));
  if (auto* c = command.as<C::Join>()) {
    // The selected team is handed on as given, without loading its settings, since joining may be
    // what creates them.
    return done(onboarding::join({c->relay, c->name, c->device, c->no_wait, c->resume, team, false}));
  }
  if (auto* c = command.as<C::DeviceLink>()) {
    // Shares the join path with the command above, but passes no member name and sets the last
    // flag to true.
    return done(onboarding::join({c->relay, std::nullopt, c->device, c->no_wait, c->resume, team, true}));
  }
  if (command.as<C::TeamList>()) return team_list();
  if (auto* c = command.as<C::TeamUse>()) return team_use(c->team);
  // Items, run decisions, agent runs, the MCP forwarder and the owner's host.
  if (auto routed = runs_command(command, team)) return std::move(*routed);
  auto loaded = settings::load_for(team);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return member_command(*loaded, command);
}

}  // namespace tovrel_relay::cli::commands
