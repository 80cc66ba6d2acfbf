/*
 * Runs device and membership commands against the relay, handing a CliError back to the caller as
 * soon as a step fails. Enrolment is the path with state: it picks the team, tries to settle a key
 * left by an earlier attempt, and otherwise asks for a fresh enrolment with a member token. It
 * stores the key and a settings entry without device_id before the request goes out, so a later
 * run can find out whether a lost answer was a yes. The other commands go through one Client made
 * by execute. Confirming reads the pending list first, and leaving clears local data only after
 * the relay has accepted it.
 */
#include "relay/cli_team/devices.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "relay/cli_team/client.hpp"
#include "relay/cli_team/commands.hpp"
#include "relay/cli_team/devicekey.hpp"
#include "relay/cli_team/entry.hpp"
#include "relay/cli_team/onboarding.hpp"
#include "relay/cli_team/output.hpp"
#include "relay/cli_team/reply.hpp"
#include "relay/cli_team/signin.hpp"
#include "relay/records_api/enrolment.hpp"
#include "relay/records_api/joins.hpp"
#include "relay/records_api/links.hpp"
#include "relay/records_api/team.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::cli::devices {
namespace {

using C = args::Command;
using client::Client;
using client::Method;
using commands::clean;
using commands::fmt_time;
using commands::path_of;
using commands::print_list;
using commands::report;
using commands::role_word;
using tovrel::json::Json;

// The row function must give one cell per header in the same order, here seven of each. A device
// without last_seen_at shows "-" in the last column.
std::expected<void, CliError> device_list(const Client& relay) {
  auto list = relay.ok<std::vector<api::DeviceView>>(Method::Get, "/v1/devices");
  if (!list) return std::unexpected(std::move(list.error()));
  constexpr std::string_view kHeaders[] = {"ID", "MEMBER", "NAME", "CURRENT", "KEY HOLDER", "CREATED", "LAST SEEN"};
  return print_list(*list, kHeaders, [](const api::DeviceView& d) {
    return std::vector<std::string>{std::to_string(d.id),
                                    clean(d.member_name),
                                    clean(d.name),
                                    std::string(yes_no(d.current)),
                                    std::string(yes_no(d.key_holder)),
                                    fmt_time(d.created_at),
                                    d.last_seen_at ? fmt_time(*d.last_seen_at) : "-"};
  });
}

// The code alone goes out through output::secret and the instructions go to stderr, so redirecting
// stdout to a file saves just the code, which the new device then reads from its stdin. If the
// secret cannot be printed, as in JSON mode, the instructions are left out too.
std::expected<void, CliError> device_add(const Client& relay) {
  auto link = relay.ok<api::LinkCreated>(Method::Post, "/v1/devices/links");
  if (!link) return std::unexpected(std::move(link.error()));
  if (auto printed = output::secret(link->secret.view()); !printed) return printed;
  // as_typed gets the fixed text only; the relay origin is appended afterwards, so an origin that
  // contains the program's name is not rewritten.
  output::to_stderr(as_typed("Save the link code in a private file.\nOn the new device, run: tovrel-team device link "
                             "--relay ") +
                    clean(relay.origin()) + " < link-code-file\nThe link expires at " + fmt_time(link->expires_at) +
                    ". Compare the safety words before you confirm the device.\n");
  return {};
}

// Reads the same list that device_confirm searches, so the ID column holds the number that command
// takes.
std::expected<void, CliError> device_pending(const Client& relay) {
  auto list = relay.ok<std::vector<api::LinkView>>(Method::Get, "/v1/devices/links");
  if (!list) return std::unexpected(std::move(list.error()));
  constexpr std::string_view kHeaders[] = {"ID", "DEVICE", "CREATED", "EXPIRES"};
  return print_list(*list, kHeaders, [](const api::LinkView& l) {
    return std::vector<std::string>{std::to_string(l.id), clean(l.device_name), fmt_time(l.created_at),
                                    fmt_time(l.expires_at)};
  });
}

// The ID column is the number that confirm looks up, as both read /v1/joins. Headers and cells
// must stay in step, eight of each.
std::expected<void, CliError> joins(const Client& relay) {
  auto list = relay.ok<std::vector<api::JoinView>>(Method::Get, "/v1/joins");
  if (!list) return std::unexpected(std::move(list.error()));
  constexpr std::string_view kHeaders[] = {"ID", "NAME", "DEVICE", "ROLE", "SHARED", "GRANTS", "INVITED BY", "EXPIRES"};
  return print_list(*list, kHeaders, [](const api::JoinView& j) {
    std::string grants;
    // The separator goes before each grant except the first: {"a", "b"} becomes "a, b", and a join
    // without grants leaves the cell empty.
    for (const auto& g : j.grants) grants += (grants.empty() ? "" : ", ") + g;
    return std::vector<std::string>{
        std::to_string(j.id),          clean(j.name), clean(j.device_name), role_word(j.role),
        std::string(yes_no(j.shared)), clean(grants), clean(j.invited_by),  fmt_time(j.expires_at)};
  });
}

// The pending list is read first for two reasons: an id that is not in it ends as a usage error
// before any confirm request, and the device's name can be shown beside the safety words.
std::expected<void, CliError> device_confirm(const Client& relay, const C::DeviceConfirm& c) {
  auto list = relay.ok<std::vector<api::LinkView>>(Method::Get, "/v1/devices/links");
  if (!list) return std::unexpected(std::move(list.error()));
  auto it = std::find_if(list->begin(), list->end(), [&](const api::LinkView& l) { return l.id == c.id; });
  if (it == list->end()) {
    return std::unexpected(CliError::usage("There is no pending device link " + std::to_string(c.id) + "."));
  }
  // This is a statement and not a prompt: the confirm request follows without waiting for input,
  // so the user must have compared the words before running the command.
  output::line("Confirm device " + clean(it->device_name) + " with safety words: " + clean(c.words) + ".");
  auto body = commands::body(api::ConfirmRequest{c.words});
  if (!body) return std::unexpected(std::move(body.error()));
  auto device = relay.ok<api::DeviceView>(Method::Post, path_of("/v1/devices/links", c.id, "/confirm"), *body);
  if (!device) return std::unexpected(std::move(device.error()));
  // The structured result is recorded before the text line, and an error there ends the command
  // without the line.
  if (auto kept = output::result(*device); !kept) return kept;
  output::line("Confirmed device " + std::to_string(device->id) + " (" + clean(device->name) + ").");
  return {};
}

// The counterpart of device_confirm for a new member: it looks the id up in /v1/joins, shows name,
// device and safety words, then posts the words to the relay.
std::expected<void, CliError> confirm(const Client& relay, const C::Confirm& c) {
  auto list = relay.ok<std::vector<api::JoinView>>(Method::Get, "/v1/joins");
  if (!list) return std::unexpected(std::move(list.error()));
  auto it = std::find_if(list->begin(), list->end(), [&](const api::JoinView& j) { return j.id == c.id; });
  if (it == list->end()) {
    return std::unexpected(CliError::usage("There is no pending join " + std::to_string(c.id) + "."));
  }
  // The final message uses this name from the pending list; from the confirm answer only the two
  // ids are read.
  const std::string name = it->name;
  output::line("Confirm member " + clean(name) + " on device " + clean(it->device_name) +
               " with safety words: " + clean(c.words) + ".");
  auto body = commands::body(api::ConfirmRequest{c.words});
  if (!body) return std::unexpected(std::move(body.error()));
  auto confirmed = relay.ok<api::JoinConfirmed>(Method::Post, path_of("/v1/joins", c.id, "/confirm"), *body);
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  return report(Json{{"device_id", confirmed->device_id.value}, {"member_id", confirmed->member_id.value}},
                "Confirmed member " + clean(name) + " (" + confirmed->member_id.str() + ") with device " +
                    confirmed->device_id.str() + ".");
}

std::expected<void, CliError> leave(const Client& relay) {
  auto me = relay.ok<api::MeView>(Method::Get, "/v1/me");
  if (!me) return std::unexpected(std::move(me.error()));
  // The team id names the key and the settings to delete later. Without it the command stops while
  // the member is still in the team.
  if (!me->team_id) return std::unexpected(CliError::usage("The relay did not return a team id."));
  // Opening the key store and migrating older settings come before the POST, so a failure in
  // either leaves the membership as it was.
  auto store = devicekey::store();
  if (!store) return std::unexpected(std::move(store.error()));
  if (auto migrated = settings::migrate_legacy(); !migrated) return migrated;
  auto left = relay.ok<api::Created>(Method::Post, "/v1/leave");
  if (!left) return std::unexpected(std::move(left.error()));
  const ids::TeamId team = *me->team_id;
  // Local data goes only after the relay has accepted the leave; removing the key earlier would
  // cost a member who is still in the team this device's key. The key is filed under relay origin
  // and team, the settings and the recovery data under the team alone.
  if (auto removed = (*store)->remove(relay.origin(), team); !removed) return removed;
  if (auto removed = settings::remove_team(team); !removed) return removed;
  if (auto removed = onboarding::remove_recovery(team.text()); !removed) return removed;
  return report(Json{{"team_id", team.str()}}, "Left team " + clean(me->team) + " (" + team.str() + ").");
}

// Device enrolment: from a member token to a device key, or settling an enrolment whose
// answer was lost.
class Enrolment {
 public:
  // The options are held by reference and must outlive the object; execute uses a temporary within
  // one statement, which meets that. Use one object for one run, since run fills the members that
  // the later steps read.
  Enrolment(const settings::Settings& options, std::optional<std::string> name)
      : options_(options), name_(std::move(name)) {}

  // The steps build on each other: url_, store_, saved_ and selected_ must be set before
  // find_entry and settle_saved use them. A saved entry is settled before anything new is created,
  // so that an enrolment whose answer was lost does not lead to a second device.
  std::expected<void, CliError> run() {
    if (!options_.relay_url) return std::unexpected(CliError::usage(std::string(settings::kNoRelayUrl)));
    url_ = *options_.relay_url;
    auto store = devicekey::store();
    if (!store) return std::unexpected(std::move(store.error()));
    store_ = std::move(*store);
    auto saved = settings::list();
    if (!saved) return std::unexpected(std::move(saved.error()));
    saved_ = std::move(*saved);
    selected_ = options_.team;
    // An explicit team wins over the one named in the token. A token that does not parse is no
    // error here: selected_ stays empty and find_entry searches by relay URL instead.
    if (!selected_ && options_.token) {
      if (auto parsed = secret::parse_token(options_.token->view())) selected_ = parsed->team;
    }
    auto found = find_entry();
    if (!found) return std::unexpected(std::move(found.error()));
    // No entry leads straight to a fresh enrolment. With an entry, true means the device is
    // enrolled and saved, and false means go on to enrol, with kept_key_ set if a saved key can be
    // used again.
    if (*found) {
      auto settled = settle_saved(**found);
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (*settled) return {};
    }
    return enrol_fresh();
  }

 private:
  using Entry = std::pair<ids::TeamId, settings::TeamSettings>;

  // Returns null when nothing matches, which is not an error. The pointer refers into saved_, so
  // that vector must not change while it is in use.
  std::expected<const Entry*, CliError> find_entry() const {
    const Entry* found = nullptr;
    for (const Entry& entry : saved_) {
      // With a selected team the id alone decides, even for an entry that already has a device.
      // Without one, only an entry with no device_id on this relay counts as pending.
      const bool match =
          selected_ ? entry.first == *selected_ : !entry.second.device_id && entry.second.relay_url == url_;
      if (!match) continue;
      // A second match can occur only without a selected team, as the loop otherwise stops at the
      // first. Two pending teams on the same relay therefore need --team, while one is picked up
      // by itself.
      if (found) {
        return std::unexpected(
            CliError::usage("More than one team has a pending device. Use --team ID to select the team."));
      }
      found = &entry;
      if (selected_) break;
    }
    return found;
  }

  // True when the saved key turned out to be enrolled already.
  std::expected<bool, CliError> settle_saved(const Entry& entry) {
    const auto& [team, saved] = entry;
    // Only an explicit false stops here; an entry that has no value for safety_verified goes on.
    // Such a join must finish through its own resume command, which repeats the safety check.
    if (saved.safety_verified == false) {
      return std::unexpected(CliError::usage(
          "This key belongs to a join that needs a safety check. Use join --resume with the original code."));
    }
    // Reached only when a team was selected, since the search by relay skips entries that have a
    // device_id.
    if (saved.device_id) return std::unexpected(already(team));
    auto key = store_->load(url_, team);
    if (!key) return std::unexpected(std::move(key.error()));
    // An entry without a key remains when send has deleted the key after a refusal. There is
    // nothing to check with the relay, so the caller enrols anew.
    if (!*key) return false;
    // A pin saved with the team takes precedence over the one from this invocation, and it is
    // written back with the updated entry below.
    const auto pin = saved.pin ? saved.pin : options_.pin;
    // The client carries no member token: the saved key itself has to prove that the device is
    // enrolled.
    Client relay(url_, std::nullopt, settings::clone_secret(options_.edge_secret), pin);
    auto challenge = signin::challenge(relay, team, **key);
    if (!challenge) {
      const auto* api = challenge.error().api();
      // Exactly this answer is read as the relay not knowing the key, so the key is kept for
      // enrol_fresh to send again. Any other failure, such as a timeout or another status, says
      // nothing about the key and ends the run with key and settings untouched.
      if (api != nullptr && api->status == 401 && api->code == "unauthenticated") {
        kept_key_ = std::move(**key);
        kept_team_ = team;
        return false;
      }
      return std::unexpected(std::move(challenge.error()).into_cli());
    }
    auto granted = signin::sign_in_with_challenge(relay, team, **key, *challenge);
    if (!granted) return std::unexpected(std::move(granted.error()).into_cli());
    // The sign-in shows that the earlier enrolment did succeed, so the entry now gets the device
    // id that the lost answer would have brought. Relay URL, team and member name are refreshed
    // too.
    settings::TeamSettings updated{url_,
                                   granted->team,
                                   granted->member_name,
                                   granted->device_id.value,
                                   saved.safety_verified,
                                   std::nullopt,
                                   pin};
    if (auto written = settings::save_team(team, updated, false); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (auto kept = report(Json{{"device_id", granted->device_id.value}, {"team_id", team.str()}},
                           "Enrolled device " + granted->device_id.str() + " for team " + team.str() + ".");
        !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    return true;
  }

  // Shared by settle_saved and enrol_fresh, since a team can turn out to have a device either
  // before or after the member token is looked up.
  static CliError already(const ids::TeamId& team) {
    return CliError::usage("This machine already has a device for team " + team.str() +
                           ". Use another XDG_CONFIG_HOME.");
  }

  // Gets the team from the relay through the member token, then stores the key, then the settings
  // entry, and sends the request last. With that order an interruption at any later point leaves a
  // pending entry that find_entry can pick up.
  std::expected<void, CliError> enrol_fresh() {
    if (!options_.token) {
      return std::unexpected(
          CliError::usage(as_typed("No member token. Set TOVREL_TEAM_TOKEN, or run `tovrel-team init` or "
                                   "`tovrel-team join`.")));
    }
    Client member(url_, options_.token->clone(), settings::clone_secret(options_.edge_secret), options_.pin);
    auto me = member.ok<api::MeView>(Method::Get, "/v1/me");
    if (!me) return std::unexpected(std::move(me.error()));
    // Only the relay's answer tells what kind of principal the token stands for, so this check has
    // to follow the /v1/me call.
    if (me->kind == api::PrincipalKind::agent) {
      return std::unexpected(CliError::usage("Device enrollment needs a member token."));
    }
    if (!me->team_id) return std::unexpected(CliError::usage("The relay did not return a team id."));
    const ids::TeamId team = *me->team_id;
    // A team given by --team, or read from the token, must be the one the relay reports; otherwise
    // the key would be filed under the wrong team.
    if (selected_ && *selected_ != team)
      return std::unexpected(CliError::usage("The member token is for another team."));
    const Entry* pending = nullptr;
    // The search by relay passed over entries that have a device, so the team is checked again now
    // that its id is certain.
    for (const Entry& entry : saved_) {
      if (entry.first != team) continue;
      if (entry.second.device_id) return std::unexpected(already(team));
      pending = &entry;
    }
    auto name = onboarding::device_name(name_);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto key = choose_key(team); !key) return key;
    auto body = commands::body(api::DeviceEnroll{*name, kept_key_->public_key_b64()});
    if (!body) return std::unexpected(std::move(body.error()));
    // A pending entry is cloned so that its other saved fields survive. A new one starts without a
    // device_id, which is what marks it as pending.
    settings::TeamSettings entry =
        pending ? pending->second.clone()
                : settings::TeamSettings{url_,         me->team,     me->member_name, std::nullopt,
                                         std::nullopt, std::nullopt, options_.pin};
    if (auto written = settings::save_team(team, entry, false); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return send(member, team, std::move(entry), *body);
  }

  std::expected<void, CliError> choose_key(const ids::TeamId& team) {
    // The key was loaded for a particular team and must not be enrolled in another. They can
    // differ only when no team was selected and the pending entry found by relay belongs to a
    // different team than the token.
    if (kept_key_) {
      if (kept_team_ != team) return std::unexpected(CliError::usage("The saved key is for another team."));
      return {};
    }
    auto existing = store_->load(url_, team);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // A stored key that settle_saved has not checked with the relay may belong to an enrolled
    // device, so it is neither overwritten nor sent.
    if (*existing) {
      return std::unexpected(
          CliError::usage("Select the saved device key with --team ID, then run device enroll again."));
    }
    auto key = device::DeviceKey::generate();
    if (!key) return std::unexpected(CliError::relay("Cannot create the device key."));
    // Save the key before it is used: if the relay accepted a key that was lost here, this machine
    // could not sign in as that device.
    if (auto saved = store_->save(url_, team, *key); !saved) return saved;
    kept_key_ = std::move(*key);
    return {};
  }

  // Used when the outcome is unknown. Only the fixed hint goes through as_typed, so the error
  // message in front of it stays as it was.
  std::string kept_note(std::string message, const ids::TeamId& team) const {
    return message + as_typed(" The device key is saved. Run `tovrel-team device enroll` again") +
           " to check enrollment for team " + team.str() + ".";
  }

  // Removes the key but leaves the settings entry without a device_id. The next run finds that
  // entry, sees no key, and enrols with a new one.
  std::expected<void, CliError> forget_key(const ids::TeamId& team) const { return store_->remove(url_, team); }

  // Sorts the answer into three cases. Success stores the device id, a clear refusal deletes the
  // key, and an unclear outcome keeps the key so that another run can ask the relay.
  std::expected<void, CliError> send(const Client& member, const ids::TeamId& team, settings::TeamSettings entry,
                                     const std::string& body) {
    auto reply = member.raw(Method::Post, "/v1/devices/enroll", body, std::nullopt, client::kCallLimit);
    if (!reply) {
      // A failed call that still carries a status outside 200 to 299, say 403, is a refusal. With
      // no status, or with 200 and a failure afterwards, the relay may have enrolled the device,
      // so the key must stay.
      const bool refused = reply.error().status && (*reply.error().status < 200 || *reply.error().status > 299);
      if (refused) {
        if (auto removed = forget_key(team); !removed) return removed;
        return std::unexpected(CliError::relay(std::move(reply.error().message)));
      }
      return std::unexpected(CliError::relay(kept_note(std::move(reply.error().message), team)));
    }
    auto view = client::parse_reply<api::DeviceView>(reply->status, reply->body.view());
    const bool success_status = reply->status >= 200 && reply->status <= 299;
    if (success_status && view) {
      // The device now signs in with its key, so the member token is dropped from the entry in the
      // same write that adds the device id.
      entry.device_id = view->id;
      entry.member_token.reset();
      if (auto written = settings::save_team(team, entry, false); !written) {
        return std::unexpected(std::move(written.error()));
      }
      return report(Json{{"device_id", view->id}, {"team_id", team.str()}},
                    "Enrolled device " + std::to_string(view->id) + " (" + clean(view->name) + ") for team " + team.str() + ".");
    }
    // A success status whose body cannot be read as a device, and is no API error either, may
    // still mean that the device exists. The key is kept and the message tells the user to run the
    // command again.
    if (success_status && !view.error().api()) {
      CliError error = std::move(view.error()).into_cli();
      error.message = kept_note(std::move(error.message), team);
      return std::unexpected(std::move(error));
    }
    // What is left is an answer with a non-success status or an API error in its body, so the
    // relay did not accept the key.
    if (auto removed = forget_key(team); !removed) return removed;
    // A body that parses as a device under a non-success status carries no error text, so the
    // message is made from the status.
    if (view)
      return std::unexpected(CliError::relay("The relay answered with HTTP " + std::to_string(reply->status) + "."));
    return std::unexpected(std::move(view.error()).into_cli());
  }

  const settings::Settings& options_;
  std::optional<std::string> name_;
  std::string url_;
  std::unique_ptr<devicekey::KeyStore> store_;
  // Read once in run and not changed afterwards; the entry pointers in find_entry and enrol_fresh
  // point into it.
  std::vector<Entry> saved_;
  std::optional<ids::TeamId> selected_;
  // The key to enrol: either a saved one that the relay did not know, or the one choose_key has
  // just generated. Empty until one of the two happens.
  std::optional<device::DeviceKey> kept_key_;
  // Set only together with a saved key, for the team check in choose_key; a generated key leaves
  // it empty.
  std::optional<ids::TeamId> kept_team_;
};

}  // namespace

std::string_view yes_no(bool value) { return value ? "yes" : "no"; }

std::expected<void, CliError> execute(const settings::Settings& options, const args::Command& command) {
  // Enrolment comes before Client::member because it builds its own clients, one without a token
  // for the saved key and one with the member token.
  if (auto* enroll = command.as<C::DeviceEnroll>()) return Enrolment(options, enroll->name).run();
  // Keep this list in step with the branches below. Whatever passes it and matches no branch
  // reaches the final return and leaves the team, so a new command needs its own branch as well as
  // its place here.
  const bool handled = command.as<C::MemberRole>() || command.as<C::DeviceList>() || command.as<C::DeviceRevoke>() ||
                       command.as<C::DeviceKeyHolder>() || command.as<C::DeviceAdd>() ||
                       command.as<C::DevicePending>() || command.as<C::DeviceConfirm>() ||
                       command.as<C::DeviceRefuse>() || command.as<C::Joins>() || command.as<C::Confirm>() ||
                       command.as<C::Refuse>() || command.as<C::Leave>();
  if (!handled) return std::unexpected(CliError::usage("This is not a device or member command."));
  auto relay = Client::member(options);
  if (!relay) return std::unexpected(std::move(relay.error()));
  if (auto* role = command.as<C::MemberRole>()) {
    auto body = commands::body(api::RoleChange{role->role});
    if (!body) return std::unexpected(std::move(body.error()));
    auto member = relay->ok<api::MemberView>(Method::Put, path_of("/v1/members", role->id, "/role"), *body);
    if (!member) return std::unexpected(std::move(member.error()));
    if (auto kept = output::result(*member); !kept) return kept;
    output::line("Member " + clean(member->name) + " (" + member->id.str() + ") has role " + role_word(member->role) +
                 ".");
    return {};
  }
  if (command.as<C::DeviceList>()) return device_list(*relay);
  if (auto* revoke = command.as<C::DeviceRevoke>()) {
    auto done = relay->ok<api::Created>(Method::Delete, path_of("/v1/devices", revoke->id));
    if (!done) return std::unexpected(std::move(done.error()));
    return report(Json{{"id", revoke->id}}, "Revoked device " + std::to_string(revoke->id) + ".");
  }
  if (auto* holder = command.as<C::DeviceKeyHolder>()) {
    // The reminder must come before the request, while the user can still copy the file from the
    // present key holder. It goes to stderr and does not wait for an answer.
    output::to_stderr("Copy keys.json to the target device before you change the key holder.\n");
    auto device = relay->ok<api::DeviceView>(Method::Post, path_of("/v1/devices", holder->id, "/key-holder"));
    if (!device) return std::unexpected(std::move(device.error()));
    if (auto kept = output::result(*device); !kept) return kept;
    output::line("Device " + std::to_string(device->id) + " (" + clean(device->name) + ") is the key holder.");
    return {};
  }
  if (command.as<C::DeviceAdd>()) return device_add(*relay);
  if (command.as<C::DevicePending>()) return device_pending(*relay);
  if (auto* c = command.as<C::DeviceConfirm>()) return device_confirm(*relay, *c);
  if (auto* refuse = command.as<C::DeviceRefuse>()) {
    auto done = relay->ok<api::Created>(Method::Post, path_of("/v1/devices/links", refuse->id, "/refuse"));
    if (!done) return std::unexpected(std::move(done.error()));
    return report(Json{{"id", refuse->id}}, "Refused device link " + std::to_string(refuse->id) + ".");
  }
  if (command.as<C::Joins>()) return joins(*relay);
  if (auto* c = command.as<C::Confirm>()) return confirm(*relay, *c);
  if (auto* refuse = command.as<C::Refuse>()) {
    auto done = relay->ok<api::Created>(Method::Post, path_of("/v1/joins", refuse->id, "/refuse"));
    if (!done) return std::unexpected(std::move(done.error()));
    return report(Json{{"id", refuse->id}}, "Refused join " + std::to_string(refuse->id) + ".");
  }
  return leave(*relay);
}

}  // namespace tovrel_relay::cli::devices
