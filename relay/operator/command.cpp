/*
 * Converts operator commands between JSON text and the Command variant, and runs the accept loop
 * of their socket. Reading goes from strict parsing through the check of the name to read_variant,
 * where small field readers return the first error and nothing is built from a partly valid
 * object. Writing goes the other way and takes the name from the variant's index, so kNames and
 * Command must stay in step.
 */
#include "relay/operator/command.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "common/json.hpp"

namespace tovrel_relay::server::operator_commands {
namespace {

using tovrel::json::Json;
using tovrel::json::OrderedJson;

// The order must match the alternatives of Command, since write_command looks names up by index:
// Delete is alternative 7 and kNames[7] is "delete". A new name also needs its own branch in
// read_variant, or it would be read as connect_sweep.
constexpr std::array<std::string_view, 12> kNames = {"team_code", "node_code", "teams",  "readiness", "limits",
                                                     "suspend",   "resume",    "delete", "backup",    "connect_sweep",
                                                     "group_create", "groups"};

std::unexpected<tovrel::Error> not_a_command(std::string message) {
  return tovrel::fail("invalid_request", std::move(message));
}

// Only "command" and the variant's own fields.
tovrel::Status only_members(const Json& object, std::initializer_list<std::string_view> fields) {
  // Stops at the first unknown member. Missing members are not noticed here; the field readers
  // report those.
  for (const auto& [key, value] : object.items()) {
    if (key == "command") continue;
    if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
      return not_a_command("The command has a member it does not know: " + key + ".");
    }
  }
  return {};
}

tovrel::Result<std::uint64_t> required_u64(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return not_a_command(std::string("The command lacks \"") + name + "\".");
  auto value = tovrel::json::RecordReader::read_u64(*found);
  // The reader's own error is replaced by one that names the field, which tells the operator what
  // to correct.
  if (!value) return not_a_command(std::string("\"") + name + "\" must be an unsigned integer.");
  return *value;
}

// `absent` is the value for a missing member; nullopt makes the member required. An explicit null
// is not treated as missing and is refused as not boolean.
tovrel::Result<bool> read_bool(const Json& object, const char* name, std::optional<bool> absent) {
  const auto found = object.find(name);
  if (found == object.end()) {
    if (absent) return *absent;
    return not_a_command(std::string("The command lacks \"") + name + "\".");
  }
  if (!found->is_boolean()) return not_a_command(std::string("\"") + name + "\" must be true or false.");
  return found->get<bool>();
}

// Checks presence and type only; an empty string passes.
tovrel::Result<std::string> required_text(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return not_a_command(std::string("The command lacks \"") + name + "\".");
  if (!found->is_string()) return not_a_command(std::string("\"") + name + "\" must be a string.");
  return found->get<std::string>();
}

tovrel::Result<ids::TeamId> required_team(const Json& object) {
  const auto found = object.find("team");
  if (found == object.end()) return not_a_command("The command lacks \"team\".");
  // The format of the id is judged by the ids module, and its error reaches the caller unchanged.
  return ids::team_id_from_json(*found);
}

// T must be constructible from a team id alone, as Suspend and Resume are.
template <class T>
tovrel::Result<Command> team_command(const Json& object) {
  if (auto ok = only_members(object, {"team"}); !ok) return std::unexpected(ok.error());
  auto team = required_team(object);
  if (!team) return std::unexpected(team.error());
  return Command(T{std::move(*team)});
}

// Expects a name already found in kNames: whatever no branch takes is read as connect_sweep at the
// end.
tovrel::Result<Command> read_variant(const Json& object, std::string_view name) {
  if (name == "team_code" || name == "node_code") {
    const char* field = name == "team_code" ? "hours" : "minutes";
    // Runs before the field is read, so a wrong member is reported by name.
    // {"command":"team_code","minutes":5} is refused for "minutes", not for lacking "hours".
    if (auto ok = only_members(object, {field}); !ok) return std::unexpected(ok.error());
    auto n = required_u64(object, field);
    if (!n) return std::unexpected(n.error());
    return name == "team_code" ? Command(TeamCode{*n}) : Command(NodeCode{*n});
  }
  if (name == "teams" || name == "readiness" || name == "backup" || name == "groups") {
    // Without fields there is nothing to misspell: other members are ignored.
    if (name == "teams") return Command(Teams{});
    if (name == "groups") return Command(Groups{});
    return name == "readiness" ? Command(Readiness{}) : Command(Backup{});
  }
  if (name == "limits") {
    if (auto ok = only_members(object, {"team", "set"}); !ok) return std::unexpected(ok.error());
    auto team = required_team(object);
    if (!team) return std::unexpected(team.error());
    Limits limits{std::move(*team), std::nullopt};
    // A missing "set" and a null one mean the same and leave limits.set empty; write_command
    // writes the null form.
    if (const auto set = object.find("set"); set != object.end() && !set->is_null()) {
      auto update = directory::TeamLimitsUpdate::from_json(*set);
      if (!update) return std::unexpected(update.error());
      limits.set = std::move(*update);
    }
    return Command(std::move(limits));
  }
  if (name == "suspend") return team_command<Suspend>(object);
  if (name == "resume") return team_command<Resume>(object);
  if (name == "delete") {
    if (auto ok = only_members(object, {"team", "free_connect_key"}); !ok) return std::unexpected(ok.error());
    auto team = required_team(object);
    if (!team) return std::unexpected(team.error());
    // A missing free_connect_key means false, which lets write_command leave it out unless it is
    // true.
    auto free = read_bool(object, "free_connect_key", false);
    if (!free) return std::unexpected(free.error());
    return Command(Delete{std::move(*team), *free});
  }
  if (name == "group_create") {
    if (auto ok = only_members(object, {"owner", "kind"}); !ok) return std::unexpected(ok.error());
    auto owner = required_text(object, "owner");
    if (!owner) return std::unexpected(owner.error());
    auto kind = required_text(object, "kind");
    if (!kind) return std::unexpected(kind.error());
    return Command(GroupCreate{std::move(*owner), std::move(*kind)});
  }
  // Only connect_sweep is left here. All three members are required, dry_run included, so the
  // operator must say outright whether the sweep is a trial.
  if (auto ok = only_members(object, {"idle_days", "delete_days", "dry_run"}); !ok) return std::unexpected(ok.error());
  auto idle = required_u64(object, "idle_days");
  if (!idle) return std::unexpected(idle.error());
  auto del = required_u64(object, "delete_days");
  if (!del) return std::unexpected(del.error());
  auto dry = read_bool(object, "dry_run", std::nullopt);
  if (!dry) return std::unexpected(dry.error());
  return Command(ConnectSweep{*idle, *del, *dry});
}

}  // namespace

tovrel::Result<Command> read_command(std::string_view text) {
  auto parsed = tovrel::json::parse_strict(text);  // a repeated member is refused here
  if (!parsed) return std::unexpected(parsed.error());
  // Checked before the lookup so that an array or a bare value gets its own message.
  if (!parsed->is_object()) return not_a_command("A command is a JSON object.");
  const auto tag = parsed->find("command");
  if (tag == parsed->end() || !tag->is_string()) return not_a_command("The command lacks \"command\".");
  const std::string name = tag->get<std::string>();
  // This check has to come before read_variant, whose last branch does not look at the name.
  if (std::find(kNames.begin(), kNames.end(), name) == kNames.end()) return not_a_command("The command is not known.");
  return read_variant(*parsed, name);
}

// OrderedJson keeps the order of insertion, so setting "command" before the visit puts it first in
// the line. NodeCode{15} becomes {"command":"node_code","minutes":15} and a line feed.
std::string write_command(const Command& command) {
  OrderedJson out;
  out["command"] = kNames[command.index()];
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // Alternatives without a branch write their name alone, which is right for Teams,
        // Readiness, Backup and Groups. A new alternative with fields would still compile without
        // a branch, but its fields would be lost.
        if constexpr (std::is_same_v<T, TeamCode>) {
          out["hours"] = c.hours;
        } else if constexpr (std::is_same_v<T, NodeCode>) {
          out["minutes"] = c.minutes;
        } else if constexpr (std::is_same_v<T, Limits>) {
          out["team"] = c.team.str();
          out["set"] = c.set ? c.set->to_json() : OrderedJson(nullptr);
        } else if constexpr (std::is_same_v<T, Suspend> || std::is_same_v<T, Resume>) {
          out["team"] = c.team.str();
        } else if constexpr (std::is_same_v<T, Delete>) {
          out["team"] = c.team.str();
          if (c.free_connect_key) out["free_connect_key"] = true;
        } else if constexpr (std::is_same_v<T, ConnectSweep>) {
          out["idle_days"] = c.idle_days;
          out["delete_days"] = c.delete_days;
          out["dry_run"] = c.dry_run;
        } else if constexpr (std::is_same_v<T, GroupCreate>) {
          out["owner"] = c.owner;
          out["kind"] = c.kind;
        }
      },
      command);
  // dump() without an indent stays on one line and escapes line feeds inside strings, so the one
  // added here is the only one.
  return out.dump() + "\n";
}

void run_operator_listener(int listener, const std::filesystem::path& path,
                           const std::function<void(tovrel::files::UniqueFd)>& serve, const std::atomic<bool>& stop) {
  // `stop` is looked at only between connections: an idle loop notices it after at most about one
  // kAcceptPause, a busy one only when `serve` returns. A blocking listener could hold the loop in
  // accept4 and delay the stop without limit.
  while (!stop.load()) {
    // SOCK_CLOEXEC keeps the connection from leaking into programs the process starts. On Linux
    // the accepted socket does not inherit the listener's non-blocking mode, so reads in `serve`
    // may block.
    tovrel::files::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      // Nothing waiting (the listener does not block) or a failed accept: both wait and retry.
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    // Ownership of the connection passes to `serve`, which runs on this thread; further operators
    // wait in the listen queue meanwhile.
    serve(std::move(conn));
  }
  // The next start removes a stale socket, so a failure here is left to it.
  (void)::unlink(path.c_str());
}

}  // namespace tovrel_relay::server::operator_commands
