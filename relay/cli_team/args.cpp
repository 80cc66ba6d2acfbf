/*
 * Turns the arguments of the team CLI into one typed Command, or into a CliError that holds the
 * message for the user. Control enters at parse, which pulls out a global `--team`, hands the
 * remaining words to parse_command and wraps the result in ForTeam when a team was selected.
 * parse_command picks a handler by the first word. A typical handler passes its known option names
 * to scan, checks the number of plain words through positional, then reads typed values from the
 * Scan. Errors travel back as std::expected values, and the first failed check decides the
 * message.
 */
#include "relay/cli_team/args.hpp"

#include <algorithm>
#include <charconv>

#include "relay/cli_team/entry.hpp"
#include "relay/device/safety_words.hpp"

namespace tovrel_relay::cli::args {
namespace {

using namespace std::string_view_literals;
using Names = std::initializer_list<std::string_view>;

// Usage texts below start after the program name, because usage_of puts this prefix in front of
// them.
constexpr std::string_view kUsagePrefix = "Usage: tovrel-team ";
// no_args does not know which command it is parsing, so this text says COMMAND instead of a real
// name.
constexpr std::string_view kNoArgsUsage = "COMMAND [--json]";
// Shown both when the `--` delimiter is absent and when a plain word stands before it.
constexpr std::string_view kRunUsage =
    "run --items 1,2 --purpose TEXT [--request TEXT] [--ttl SECS] [--wait SECS] [--cwd DIR] -- CMD ARGS...";
constexpr std::string_view kHostUsage = "host [--dialog] [--ask-all] [--auto-limit N]";
constexpr std::string_view kConfirmUsage = "confirm ID --words \"W1 W2\"";
constexpr std::string_view kDeviceConfirmUsage = "device confirm ID --words \"W1 W2\"";

// Pass the text without the program name, or the name would appear twice in the message.
CliError usage_of(std::string_view usage) { return CliError::usage(as_typed(kUsagePrefix) + std::string(usage)); }

// Lets callers write the option names as braced lists. The spans point into those temporary lists,
// which live until the call ends; that is enough because scan compares against them and keeps none
// of them.
std::expected<Scan, CliError> scan_names(Args args, Names valued, Names switches) {
  return scan(args, std::span(valued.begin(), valued.size()), std::span(switches.begin(), switches.size()));
}

// A fixed set of six ASCII characters, so the result does not depend on the locale and a byte of a
// multi-byte UTF-8 character never counts as a space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Empty text is blank too, since all_of is true for an empty range.
bool blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_space); }

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// An optional "+" and decimal digits within the type's range.
template <class N>
std::optional<N> whole_number(std::string_view text) {
  // std::from_chars does not accept a plus sign, so one is removed first. "+5" gives 5, while
  // "++5" still fails the digit check on the second plus.
  if (text.starts_with('+')) text.remove_prefix(1);
  // The emptiness test is needed because all_of accepts an empty range; it refuses both "" and a
  // lone "+". The digit test refuses signs, spaces and decimal points.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  N value = 0;
  // Overflow comes back as an error code here rather than as a wrapped value: "4294967296" does
  // not fit a 32-bit number and gives nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps three outcomes apart. An absent option is a success that holds an empty optional, a valid
// one is a success with the number, and a malformed, overflowing or repeated one is an error. Zero
// is valid here, unlike in parse_id.
template <class N>
std::expected<std::optional<N>, CliError> number(const Scan& scan, std::string_view name) {
  auto text = scan.one(name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<N>();
  auto value = whole_number<N>(**text);
  if (!value) {
    return std::unexpected(CliError::usage(std::string(name) + " must be a whole number, not `" + **text + "`."));
  }
  return std::optional<N>(*value);
}

// Every comma-separated id of the values, in order; a repeat is `repeated`.
std::expected<std::vector<std::uint64_t>, CliError> id_list(const std::vector<std::string>& values,
                                                            std::string_view label, std::string_view repeated) {
  // The ids stay in the order typed, across values as well as within one: "1,2" followed by "3"
  // gives 1, 2, 3. With no values the list is empty and that is a success.
  std::vector<std::uint64_t> ids;
  for (const std::string& value : values) {
    std::string_view rest = value;
    // Each pass takes the text up to the next comma. For "4, 7" the first pass parses "4" and
    // leaves " 7", and the second trims that to "7" and finds no comma.
    while (true) {
      const auto comma = rest.find(',');
      // Without a comma, substr(0, npos) takes the whole remainder. An empty entry, as in "1,,2"
      // or after the last comma of "1,", reaches parse_id as "" and is refused.
      auto id = parse_id(label, trim(rest.substr(0, comma)));
      if (!id) return std::unexpected(std::move(id.error()));
      // Compares numbers and not text, so "7,07" counts as a repeat.
      if (std::find(ids.begin(), ids.end(), *id) != ids.end())
        return std::unexpected(CliError::usage(std::string(repeated)));
      ids.push_back(*id);
      // This test must come before remove_prefix, because npos + 1 wraps to 0 and the same text
      // would be parsed again.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return ids;
}

// For an option that must be given exactly once and hold a positive number. The name comes without
// dashes, as scan stores it, and the dashes are added back for the error label.
std::expected<std::uint64_t, CliError> required_id(const Scan& scan, std::string_view name) {
  auto text = scan.required(name);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_id("--" + std::string(name), *text);
}

// A command of the form "WORD" with no arguments but "--json=...", which is refused.
template <class T>
std::expected<Command, CliError> bare(Args args) {
  // no_args accepts the plain `--json` switch, but the result T{} carries no trace of it.
  if (auto ok = no_args(args); !ok) return std::unexpected(std::move(ok.error()));
  return Command(T{});
}

// A command that takes nothing at all.
template <class T>
std::expected<Command, CliError> nothing(Args args, std::string_view usage) {
  // Both name lists are empty, so `--json` is an unknown option here, in contrast to bare.
  auto scanned = scan_names(args, {}, {});
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (auto plain = scanned->positional(0, usage); !plain) return std::unexpected(std::move(plain.error()));
  return Command(T{});
}

// For commands whose whole input is one positive ID. T must be constructible from that number in
// braces.
template <class T>
std::expected<Command, CliError> with_id(Args args, std::string_view usage) {
  auto id = id_argument(args, usage);
  if (!id) return std::unexpected(std::move(id.error()));
  return Command(T{*id});
}

// For commands that take an ID and the safety words. T receives the number first and the words
// second, in the order of the pair that confirmation returns.
template <class T>
std::expected<Command, CliError> confirmed(Args args, std::string_view usage) {
  auto confirm = confirmation(args, usage);
  if (!confirm) return std::unexpected(std::move(confirm.error()));
  return Command(T{confirm->first, std::move(confirm->second)});
}

// A plain word gives the usage text, while a missing `--relay` gives the message from required.
std::expected<Command, CliError> init(Args args) {
  constexpr std::string_view kUsage = "init --relay URL";
  auto s = scan_names(args, {"relay"}, {});
  // The error is moved into a fresh std::unexpected because the Scan result and the function's
  // result are std::expected types with different value types. The handlers below repeat this step
  // for each failing call.
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto plain = s->positional(0, kUsage); !plain) return std::unexpected(std::move(plain.error()));
  auto relay = s->required("relay");
  if (!relay) return std::unexpected(std::move(relay.error()));
  return Command(Command::Init{std::move(*relay)});
}

// The `--team` read here is the name of the new team and not a selection. It arrives here only
// because parse sends a line that begins with `create` straight to parse_command.
std::expected<Command, CliError> create(Args args) {
  constexpr std::string_view kUsage = "create --relay URL --team NAME --name NAME";
  auto s = scan_names(args, {"relay", "team", "name", "device"}, {});
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto plain = s->positional(0, kUsage); !plain) return std::unexpected(std::move(plain.error()));
  Command::Create out;
  // Reads the three required options in this order, so with several missing the first one listed
  // is reported. The first pair fixes the element type of the list, and the braced entries after
  // it convert to that type.
  for (auto [name, slot] : {std::pair{"relay"sv, &out.relay}, {"team"sv, &out.team}, {"name"sv, &out.name}}) {
    auto value = s->required(name);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot = std::move(*value);
  }
  // Optional: without `--device` the field stays an empty optional.
  auto device = s->one("device");
  if (!device) return std::unexpected(std::move(device.error()));
  out.device = std::move(*device);
  return Command(std::move(out));
}

// Starts a join or, with `--resume`, continues one. The rules for `--relay`, `--device` and
// `--resume` are shared with `device link` through enrollment_options, and only the rule for
// `--name` is added here.
std::expected<Command, CliError> join(Args args) {
  constexpr std::string_view kUsage = "join [--relay URL] [--name NAME] [--device NAME] [--no-wait] | join --resume";
  auto s = scan_names(args, {"relay", "name", "device"}, {"no-wait", "resume"});
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto plain = s->positional(0, kUsage); !plain) return std::unexpected(std::move(plain.error()));
  // false leaves `--relay` optional; when it is absent, the command carries an empty optional
  // instead of failing.
  auto enrol = enrollment_options(*s, false);
  if (!enrol) return std::unexpected(std::move(enrol.error()));
  auto name = s->one("name");
  if (!name) return std::unexpected(std::move(name.error()));
  if (*name && enrol->resume) return std::unexpected(CliError::usage("Option --name cannot be used with --resume."));
  // The fields are filled by position. The last two are both bool, so swapping them would still
  // compile and would exchange no-wait and resume.
  return Command(Command::Join{std::move(enrol->relay), std::move(enrol->device), std::move(*name),
                               s->has_switch("no-wait"), enrol->resume});
}

// Every option may be absent. The role then keeps the default that Command::Invite gives it, the
// grant list is empty, and hours and name are empty optionals.
std::expected<Command, CliError> invite(Args args) {
  constexpr std::string_view kUsage =
      "invite [--role member|manager|owner] [--hours N] [--name NAME] [--grant ID]... [--shared]";
  auto s = scan_names(args, {"role", "hours", "name", "grant"}, {"shared"});
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto plain = s->positional(0, kUsage); !plain) return std::unexpected(std::move(plain.error()));
  Command::Invite out;
  auto role = s->one("role");
  if (!role) return std::unexpected(std::move(role.error()));
  if (*role) {
    auto parsed = parse_role(**role);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.role = *parsed;
  }
  out.shared = s->has_switch("shared");
  // Tested after `--role` has been read, so the order in which the user types the two options does
  // not matter. Without `--role` the default role is what gets compared.
  if (out.shared && out.role != api::Role::member) {
    return std::unexpected(CliError::usage("Option --shared needs role member."));
  }
  // `--grant` may be repeated and each value may hold several ids, so `--grant 1,2 --grant 3`
  // gives 1, 2, 3. An id repeated across two options is refused as well.
  auto grants = id_list(s->all("grant"), "--grant entry", "Option --grant has a repeated ID.");
  if (!grants) return std::unexpected(std::move(grants.error()));
  out.grants = std::move(*grants);
  auto hours = s->num32("hours");
  if (!hours) return std::unexpected(std::move(hours.error()));
  out.hours = *hours;
  auto name = s->one("name");
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  return Command(std::move(out));
}

// The second word picks the action, and the words after it are parsed as their own argument list.
// An absent or unknown second word gives the usage of the whole group.
std::expected<Command, CliError> member(Args args) {
  constexpr std::string_view kGroup = "member revoke ID | member role ID ROLE";
  if (args.empty()) return std::unexpected(usage_of(kGroup));
  const auto rest = args.subspan(1);
  if (args[0] == "revoke") return with_id<Command::MemberRevoke>(rest, "member revoke ID");
  if (args[0] != "role") return std::unexpected(usage_of(kGroup));
  constexpr std::string_view kUsage = "member role ID ROLE";
  auto s = scan_names(rest, {}, {});
  if (!s) return std::unexpected(std::move(s.error()));
  // Both plain words are needed, so `member role 7` alone gives the usage text. The ID is checked
  // before the role, and a line with both wrong reports the ID.
  auto plain = s->positional(2, kUsage);
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto id = parse_id("ID", (*plain)[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  auto role = parse_role((*plain)[1]);
  if (!role) return std::unexpected(std::move(role.error()));
  return Command(Command::MemberRole{*id, *role});
}

// `create` and `policy` take the same policy options and differ in their one plain word: a free
// name for the first, a numeric ID for the second.
std::expected<Command, CliError> collection(Args args) {
  constexpr std::string_view kGroup = "collection create|list|policy ...";
  if (args.empty()) return std::unexpected(usage_of(kGroup));
  const auto rest = args.subspan(1);
  if (args[0] == "list") return bare<Command::CollectionList>(rest);
  const bool creating = args[0] == "create";
  // `list` has returned already, so from here on a word that is not `create` must be `policy`.
  if (!creating && args[0] != "policy") return std::unexpected(usage_of(kGroup));
  const std::string_view usage =
      creating ? "collection create NAME [policy flags]" : "collection policy ID [policy flags]";
  auto s =
      scan_names(rest, {"mode", "allow-prefix", "forbid", "max-runs-per-hour", "instruction", "rule-expires-at"}, {});
  if (!s) return std::unexpected(std::move(s.error()));
  auto plain = s->positional(1, usage);
  if (!plain) return std::unexpected(std::move(plain.error()));
  if (creating) {
    auto flags = policy_flags(*s);
    if (!flags) return std::unexpected(std::move(flags.error()));
    return Command(Command::CollectionCreate{(*plain)[0], std::move(*flags)});
  }
  // Only `policy` reaches this point. `collection create 7` takes "7" as a name, while `collection
  // policy 7` needs it to be a number.
  auto id = parse_id("ID", (*plain)[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  auto flags = policy_flags(*s);
  if (!flags) return std::unexpected(std::move(flags.error()));
  return Command(Command::CollectionPolicy{*id, std::move(*flags)});
}

// The usage text lists the four required options; the others may be left out. This parser takes no
// option for the item's value.
std::expected<Command, CliError> item_add(Args args) {
  constexpr std::string_view kUsage = "item add --collection ID --name NAME --env ENV_NAME --environment ENV";
  auto s = scan_names(
      args, {"collection", "name", "env", "environment", "provider", "host", "risk", "scope", "reversibility"},
      {"allow-broad-host"});
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto plain = s->positional(0, kUsage); !plain) return std::unexpected(std::move(plain.error()));
  ItemAddArgs out;
  auto collection = required_id(*s, "collection");
  if (!collection) return std::unexpected(std::move(collection.error()));
  out.collection = *collection;
  // `--env` and `--environment` are separate options that fill separate fields. scan matches whole
  // names, so the shorter one is never taken as an abbreviation of the longer.
  for (auto [name, slot] : {std::pair{"name"sv, &out.name}, {"env"sv, &out.env}, {"environment"sv, &out.environment}}) {
    auto value = s->required(name);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot = std::move(*value);
  }
  auto provider = s->one("provider");
  if (!provider) return std::unexpected(std::move(provider.error()));
  out.provider = std::move(*provider);
  // `--host` may be repeated and the values stay in the order typed. They are not split at commas,
  // so each host needs its own option.
  out.hosts = s->all("host");
  // These three are optional and kept as typed; no list of permitted words is applied here.
  for (auto [name, slot] :
       {std::pair{"risk"sv, &out.risk}, {"scope"sv, &out.scope}, {"reversibility"sv, &out.reversibility}}) {
    auto value = s->one(name);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot = std::move(*value);
  }
  out.allow_broad_host = s->has_switch("allow-broad-host");
  return Command(Command::ItemAdd{std::move(out)});
}

// `--json` is accepted, but the command does not record it.
std::expected<Command, CliError> item_list(Args args) {
  auto s = scan_names(args, {"collection"}, {"json"});
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto plain = s->positional(0, "item list [--collection ID]"); !plain)
    return std::unexpected(std::move(plain.error()));
  auto text = s->one("collection");
  if (!text) return std::unexpected(std::move(text.error()));
  Command::ItemList out;
  // An absent `--collection` leaves the field at its default, while a given one must be a positive
  // ID: `--collection 0` is an error.
  if (*text) {
    auto id = parse_id("--collection", **text);
    if (!id) return std::unexpected(std::move(id.error()));
    out.collection = *id;
  }
  return Command(out);
}

std::expected<Command, CliError> grant(Args args) {
  auto s = scan_names(args, {"collection", "member"}, {});
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto plain = s->positional(0, "grant --collection ID --member ID"); !plain) {
    return std::unexpected(std::move(plain.error()));
  }
  auto collection = required_id(*s, "collection");
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto member_id = required_id(*s, "member");
  if (!member_id) return std::unexpected(std::move(member_id.error()));
  return Command(Command::Grant{*collection, *member_id});
}

// Takes the ID as an option, unlike the revoke actions of member, device and agent, which take it
// as a plain word.
std::expected<Command, CliError> revoke(Args args) {
  auto s = scan_names(args, {"grant"}, {});
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto plain = s->positional(0, "revoke --grant ID"); !plain) return std::unexpected(std::move(plain.error()));
  auto id = required_id(*s, "grant");
  if (!id) return std::unexpected(std::move(id.error()));
  return Command(Command::RevokeGrant{*id});
}

// Shared by `approve` and `deny`: `deny 12 --reason late` gives T{12, "late"}. Without `--reason`
// the second field is an empty optional.
template <class T>
std::expected<Command, CliError> decision(Args args, std::string_view usage) {
  auto s = scan_names(args, {"reason"}, {});
  if (!s) return std::unexpected(std::move(s.error()));
  auto plain = s->positional(1, usage);
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto id = parse_id("RUN_ID", (*plain)[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  auto reason = s->one("reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  return Command(T{*id, std::move(*reason)});
}

std::expected<Command, CliError> audit(Args args) {
  auto s = scan_names(args, {"after", "limit"}, {"json"});
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto plain = s->positional(0, "audit [--after ID] [--limit N] [--json]"); !plain) {
    return std::unexpected(std::move(plain.error()));
  }
  // Read as a plain number and not through parse_id, so `--after 0` is accepted.
  auto after = s->num64("after");
  if (!after) return std::unexpected(std::move(after.error()));
  auto limit = s->num32("limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  return Command(Command::Audit{*after, *limit});
}

// Splits the line at the delimiter, parses the left part as options and keeps the right part
// untouched as the child command.
std::expected<Command, CliError> run(Args args) {
  // The first `--` is the delimiter and later ones belong to the child: `run ... -- ls -- x` gives
  // the command "ls", "--", "x". The split must come before scan, which refuses a `--` of its own.
  const auto delimiter = std::find(args.begin(), args.end(), "--");
  if (delimiter == args.end()) return std::unexpected(usage_of(kRunUsage));
  if (delimiter + 1 == args.end()) return std::unexpected(CliError::usage("Give the command after `--`."));
  auto s = scan_names(Args(args.begin(), delimiter), {"items", "purpose", "request", "ttl", "wait", "cwd"}, {});
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto plain = s->positional(0, kRunUsage); !plain) return std::unexpected(std::move(plain.error()));
  RunArgs out;
  auto items = s->required("items");
  if (!items) return std::unexpected(std::move(items.error()));
  // required has already refused a second `--items`, so the list holds one value and several ids
  // have to be joined by commas.
  auto ids = id_list({*items}, "--items entry", "--items has a repeated id.");
  if (!ids) return std::unexpected(std::move(ids.error()));
  out.items = std::move(*ids);
  auto purpose = s->required("purpose");
  if (!purpose) return std::unexpected(std::move(purpose.error()));
  // required checks that the option is present and not what it holds, so `--purpose=` or a value
  // of spaces gets this far and is stopped here.
  if (blank(*purpose)) return std::unexpected(CliError::usage("--purpose must not be empty."));
  out.purpose = std::move(*purpose);
  auto request = s->one("request");
  if (!request) return std::unexpected(std::move(request.error()));
  out.request = std::move(*request);
  auto ttl = s->num64("ttl");
  if (!ttl) return std::unexpected(std::move(ttl.error()));
  out.ttl = *ttl;
  auto wait = s->num64("wait");
  if (!wait) return std::unexpected(std::move(wait.error()));
  out.wait = *wait;
  auto cwd = s->one("cwd");
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  out.cwd = std::move(*cwd);
  // Copied word for word, so options of the child such as `--json` are never read as options of
  // this program. The check above guarantees at least one word.
  out.command.assign(delimiter + 1, args.end());
  return Command(Command::Run{std::move(out)});
}

// The commands that a "--team" option may not select a team for.
bool takes_no_team(const Command& command) {
  // With `--resume` a join may name a team and without it not; the same holds for `device link`
  // below. The test looks at the command itself, so it has to run before parse wraps it in
  // ForTeam.
  if (auto* join = command.as<Command::Join>()) return !join->resume;
  if (auto* link = command.as<Command::DeviceLink>()) return !link->resume;
  // A command that is not named in this function accepts `--team`. A new command that must refuse
  // it has to be added here. `create` needs no entry, because on the path that calls this function
  // its own `--team` has been taken away and it fails as missing.
  return command.as<Command::Help>() || command.as<Command::Version>() || command.as<Command::Init>() ||
         command.as<Command::TeamList>() || command.as<Command::TeamUse>() || command.as<Command::Access>() ||
         command.as<Command::Run>() || command.as<Command::Mcp>();
}

}  // namespace

// Builds a complete policy from the flags and leaves the flags themselves unchanged.
api::Policy PolicyFlags::into_policy() const {
  api::Policy policy;
  // Without `--mode` the policy becomes bouncer, so the result does not show whether the user left
  // the flag out or typed `--mode bouncer`. The same goes for an absent and an empty instruction
  // below.
  policy.mode = mode.value_or(api::PolicyMode::bouncer);
  policy.rule.allowed_prefixes = allow_prefix;
  policy.rule.forbidden_words = forbid;
  policy.rule.max_runs_per_hour = max_runs_per_hour;
  policy.rule.instruction = instruction.value_or("");
  policy.rule.expires_at = rule_expires_at;
  return policy;
}

// ForTeam contains a Command, so a Command cannot hold it directly without containing itself. The
// pointer breaks that cycle and owns the wrapped command.
Command::Command(ForTeam value) : kind(std::make_unique<ForTeam>(std::move(value))) {}

// Gives the command under the team selection, for code that does not care about the team. The
// reference points into this object and is valid only while this object lives.
const Command& Command::inner() const {
  // The recursion removes nested wrappers too, although parse adds at most one.
  if (auto* wrapper = as<std::unique_ptr<ForTeam>>()) return (*wrapper)->command.inner();
  return *this;
}

// Null means that no team was selected. Otherwise the pointer refers to text owned by this
// command, so do not keep it longer than the command.
const std::string* Command::team() const {
  if (auto* wrapper = as<std::unique_ptr<ForTeam>>()) return &(*wrapper)->team;
  return nullptr;
}

// Requires an exact number of plain words and gives them in the order typed. Callers can index the
// result up to count - 1 without a further check. It is a view into this Scan, which has to stay
// alive while it is used.
std::expected<std::span<const std::string>, CliError> Scan::positional(std::size_t count,
                                                                       std::string_view usage) const {
  if (positionals.size() != count) return std::unexpected(usage_of(usage));
  return std::span<const std::string>(positionals);
}

// Reads an option that may appear at most once. The loop goes on after the first match so that a
// second one is found and reported instead of quietly winning or losing.
std::expected<std::optional<std::string>, CliError> Scan::one(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : options) {
    if (key != name) continue;
    if (found) return std::unexpected(CliError::usage("Option --" + std::string(name) + " is given twice."));
    found = value;
  }
  return found;
}

// Like one, but absence is an error. An empty value such as `--name=` still counts as given.
std::expected<std::string, CliError> Scan::required(std::string_view name) const {
  auto value = one(name);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(CliError::usage("Option --" + std::string(name) + " is required."));
  return std::move(**value);
}

// A switch typed twice is stored twice and simply reads as present.
bool Scan::has_switch(std::string_view name) const {
  return std::find(switches.begin(), switches.end(), name) != switches.end();
}

// Accepts 0 to 4294967295; a larger number is an error and is not cut down to fit.
std::expected<std::optional<std::uint32_t>, CliError> Scan::num32(std::string_view name) const {
  return number<std::uint32_t>(*this, name);
}

std::expected<std::optional<std::uint64_t>, CliError> Scan::num64(std::string_view name) const {
  return number<std::uint64_t>(*this, name);
}

// For options that may be repeated. Values come back in the order typed, duplicates included, and
// the list is empty when the option is absent.
std::vector<std::string> Scan::all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : options) {
    if (key == name) values.push_back(value);
  }
  return values;
}

// Sorts arguments into options with values, switches and plain words, which may be mixed in any
// order. An option must be in one of the two name lists, or the scan fails. It does not check
// repeats or required options; the methods of Scan do that when a value is read.
std::expected<Scan, CliError> scan(Args args, std::span<const std::string_view> valued,
                                   std::span<const std::string_view> switches) {
  const auto listed = [](std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  Scan out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() >= 2 && arg.starts_with("--")) {
      // A handler reached through parse sees a `--` only if the user typed one for a command other
      // than `run`, because run cuts its list off before the delimiter.
      if (arg == "--") return std::unexpected(CliError::usage("Unexpected `--`. Only `run` takes a command after it."));
      // The first equals sign ends the name, so later ones belong to the value: `--reason=a=b`
      // gives the value "a=b".
      const auto equals = arg.find('=');
      // Takes the name without its dashes. In `--ttl=60` the equals sign is at index 5, so 5 - 2 =
      // 3 characters are taken from index 2, which is "ttl".
      const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      std::optional<std::string> inline_value;
      if (equals != std::string::npos) inline_value = arg.substr(equals + 1);
      if (listed(switches, name)) {
        if (inline_value) return std::unexpected(CliError::usage("Option --" + name + " takes no value."));
        out.switches.push_back(name);
      } else if (listed(valued, name)) {
        if (inline_value) {
          out.options.emplace_back(name, std::move(*inline_value));
        } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
          // Takes the next argument as the value and moves the index past it, so it is not read
          // again as a plain word. The test above refuses a next argument that starts with `--`;
          // such a value has to be written as `--reason=--text`. A single dash passes.
          out.options.emplace_back(name, args[++i]);
        } else {
          return std::unexpected(CliError::usage("Option --" + name + " needs a value."));
        }
      } else {
        return std::unexpected(CliError::usage("Unknown option --" + name + "."));
      }
    } else if (arg.size() >= 2 && arg.starts_with('-')) {
      // There are no short options at this level; `-h` and `-V` are matched in parse_command when
      // they are the first word.
      return std::unexpected(CliError::usage("Unknown option " + arg + "."));
    } else {
      // A lone "-" and an empty argument also count as plain words.
      out.positionals.push_back(arg);
    }
  }
  return out;
}

// IDs are positive, so zero is refused along with malformed and overflowing text. The label names
// the argument in the message, for example "RUN_ID" or "--collection".
std::expected<std::uint64_t, CliError> parse_id(std::string_view label, std::string_view text) {
  auto value = whole_number<std::uint64_t>(text);
  if (!value || *value == 0) {
    return std::unexpected(
        CliError::usage(std::string(label) + " must be a positive whole number, not `" + std::string(text) + "`."));
  }
  return *value;
}

// The match is exact and case-sensitive: "Owner" is refused.
std::expected<api::Role, CliError> parse_role(std::string_view text) {
  if (text == "owner") return api::Role::owner;
  if (text == "manager") return api::Role::manager;
  if (text == "member") return api::Role::member;
  return std::unexpected(CliError::usage("Role must be member, manager, or owner, not `" + std::string(text) + "`."));
}

// Takes one plain word and no options at all; even `--json` is refused as unknown.
std::expected<std::uint64_t, CliError> id_argument(Args args, std::string_view usage) {
  auto s = scan_names(args, {}, {});
  if (!s) return std::unexpected(std::move(s.error()));
  auto plain = s->positional(1, usage);
  if (!plain) return std::unexpected(std::move(plain.error()));
  return parse_id("ID", (*plain)[0]);
}

// Checks the form of a confirmation: one positive ID and the expected number of words. It does not
// compare the words with anything.
std::expected<std::pair<std::uint64_t, std::string>, CliError> confirmation(Args args, std::string_view usage) {
  auto s = scan_names(args, {"words"}, {});
  if (!s) return std::unexpected(std::move(s.error()));
  auto plain = s->positional(1, usage);
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto id = parse_id("ID", (*plain)[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  auto words = s->required("words");
  if (!words) return std::unexpected(std::move(words.error()));
  // Counts runs of characters between spaces. Repeated, leading and trailing spaces do not change
  // the result: "  a b  c " counts as 3.
  std::size_t count = 0;
  for (std::size_t i = 0; i < words->size();) {
    while (i < words->size() && is_space((*words)[i])) ++i;
    // Stops at trailing spaces, which would otherwise be counted as one more word.
    if (i == words->size()) break;
    ++count;
    while (i < words->size() && !is_space((*words)[i])) ++i;
  }
  // Six words, as every side shows them: two would let a relay grind a key of its own that
  // shows the same words.
  if (count != device::kSafetyWordCount) {
    return std::unexpected(CliError::usage("Option --words needs six safety words."));
  }
  // The words are returned exactly as typed, with their original spacing and letter case.
  return std::pair{*id, std::move(*words)};
}

// Accepts an empty list or the plain `--json` switch. A form with a value, such as `--json=x`,
// fails inside scan because switches take none.
std::expected<void, CliError> no_args(Args args) {
  auto s = scan_names(args, {}, {"json"});
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto plain = s->positional(0, kNoArgsUsage); !plain) return std::unexpected(std::move(plain.error()));
  return {};
}

// A join link names its relay; a device-link code does not, so `device link` needs --relay.
std::expected<Enrollment, CliError> enrollment_options(const Scan& scan, bool relay_required) {
  Enrollment out;
  out.resume = scan.has_switch("resume");
  auto relay = scan.one("relay");
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto device_name = scan.one("device");
  if (!device_name) return std::unexpected(std::move(device_name.error()));
  // A resumed enrollment is exempt, because `--relay` is not allowed together with `--resume` at
  // all. Without this exemption `device link --resume` could never succeed.
  if (relay_required && !out.resume && !*relay) return std::unexpected(CliError::usage("Option --relay is required."));
  if (out.resume && (*relay || *device_name)) {
    return std::unexpected(CliError::usage("Options --relay and --device cannot be used with --resume."));
  }
  out.relay = std::move(*relay);
  out.device = std::move(*device_name);
  return out;
}

// Collects the flags as typed and leaves absent ones empty. Defaults are filled in later by
// PolicyFlags::into_policy, so up to that point an absent mode can be told from a chosen one.
std::expected<PolicyFlags, CliError> policy_flags(const Scan& scan) {
  PolicyFlags out;
  auto mode = scan.one("mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (*mode) {
    if (**mode == "ask") {
      out.mode = api::PolicyMode::ask;
    } else if (**mode == "bouncer") {
      out.mode = api::PolicyMode::bouncer;
    } else {
      return std::unexpected(CliError::usage("--mode must be ask or bouncer, not `" + **mode + "`."));
    }
  }
  // Repeated options add up, and commas are not separators: `--forbid a,b` is one entry "a,b",
  // while `--forbid a --forbid b` gives two.
  out.allow_prefix = scan.all("allow-prefix");
  out.forbid = scan.all("forbid");
  auto max = scan.num32("max-runs-per-hour");
  if (!max) return std::unexpected(std::move(max.error()));
  out.max_runs_per_hour = *max;
  auto instruction = scan.one("instruction");
  if (!instruction) return std::unexpected(std::move(instruction.error()));
  out.instruction = std::move(*instruction);
  // Any number that fits 64 bits is accepted; it is not compared with the current time.
  auto expires = scan.num64("rule-expires-at");
  if (!expires) return std::unexpected(std::move(expires.error()));
  out.rule_expires_at = *expires;
  return out;
}

// Handles the `team` command group, which is separate from the global `--team` option that parse
// removes beforehand.
std::expected<Command, CliError> team(Args args) {
  constexpr std::string_view kGroup = "team list | team use ID";
  if (args.empty()) return std::unexpected(usage_of(kGroup));
  const auto rest = args.subspan(1);
  if (args[0] == "list") return bare<Command::TeamList>(rest);
  if (args[0] != "use") return std::unexpected(usage_of(kGroup));
  auto s = scan_names(rest, {}, {});
  if (!s) return std::unexpected(std::move(s.error()));
  auto plain = s->positional(1, "team use ID");
  if (!plain) return std::unexpected(std::move(plain.error()));
  // Team IDs are text and not numbers, so parse_id does not apply. An argument of "" or spaces
  // passes the count check above and has to be refused here.
  if (blank((*plain)[0])) return std::unexpected(CliError::usage("Team ID must not be empty."));
  return Command(Command::TeamUse{(*plain)[0]});
}

std::expected<Command, CliError> item(Args args) {
  constexpr std::string_view kGroup = "item add|list|archive ...";
  if (args.empty()) return std::unexpected(usage_of(kGroup));
  const auto rest = args.subspan(1);
  if (args[0] == "add") return item_add(rest);
  if (args[0] == "list") return item_list(rest);
  if (args[0] == "archive") return with_id<Command::ItemArchive>(rest, "item archive ID");
  return std::unexpected(usage_of(kGroup));
}

// Picks the device action by the second word. Most actions go to a shared helper; `enroll` and
// `link` have options of their own and are parsed in place.
std::expected<Command, CliError> device(Args args) {
  constexpr std::string_view kGroup = "device enroll|list|revoke|key-holder|add|link|pending|confirm|refuse ...";
  if (args.empty()) return std::unexpected(usage_of(kGroup));
  const std::string& word = args[0];
  const auto rest = args.subspan(1);
  if (word == "enroll") {
    auto s = scan_names(rest, {"name"}, {});
    if (!s) return std::unexpected(std::move(s.error()));
    if (auto plain = s->positional(0, "device enroll [--name NAME]"); !plain) {
      return std::unexpected(std::move(plain.error()));
    }
    auto name = s->one("name");
    if (!name) return std::unexpected(std::move(name.error()));
    return Command(Command::DeviceEnroll{std::move(*name)});
  }
  if (word == "list") return bare<Command::DeviceList>(rest);
  if (word == "revoke") return with_id<Command::DeviceRevoke>(rest, "device revoke ID");
  if (word == "key-holder") return with_id<Command::DeviceKeyHolder>(rest, "device key-holder ID");
  // Uses nothing and not bare, so `device add --json` is refused, as the help text says for
  // commands that issue one-time secrets.
  if (word == "add") return nothing<Command::DeviceAdd>(rest, "device add");
  if (word == "link") {
    constexpr std::string_view kUsage = "device link --relay URL [--device NAME] [--no-wait] | device link --resume";
    auto s = scan_names(rest, {"relay", "device"}, {"no-wait", "resume"});
    if (!s) return std::unexpected(std::move(s.error()));
    if (auto plain = s->positional(0, kUsage); !plain) return std::unexpected(std::move(plain.error()));
    // true makes `--relay` compulsory unless `--resume` is given.
    auto enrol = enrollment_options(*s, true);
    if (!enrol) return std::unexpected(std::move(enrol.error()));
    return Command(Command::DeviceLink{std::move(enrol->relay), std::move(enrol->device), s->has_switch("no-wait"),
                                       enrol->resume});
  }
  if (word == "pending") return bare<Command::DevicePending>(rest);
  if (word == "confirm") return confirmed<Command::DeviceConfirm>(rest, kDeviceConfirmUsage);
  if (word == "refuse") return with_id<Command::DeviceRefuse>(rest, "device refuse ID");
  return std::unexpected(usage_of(kGroup));
}

std::expected<Command, CliError> agent(Args args) {
  constexpr std::string_view kGroup = "agent create|list|revoke ...";
  if (args.empty()) return std::unexpected(usage_of(kGroup));
  const auto rest = args.subspan(1);
  if (args[0] == "list") return bare<Command::AgentList>(rest);
  if (args[0] == "revoke") return with_id<Command::AgentRevoke>(rest, "agent revoke ID");
  if (args[0] != "create") return std::unexpected(usage_of(kGroup));
  // `--json` is not in the lists, so `agent create` refuses it while `agent list` accepts it.
  auto s = scan_names(rest, {"days"}, {});
  if (!s) return std::unexpected(std::move(s.error()));
  auto plain = s->positional(1, "agent create NAME [--days N]");
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto days = s->num32("days");
  if (!days) return std::unexpected(std::move(days.error()));
  return Command(Command::AgentCreate{(*plain)[0], *days});
}

// Without a second word this is the host command itself, which takes options only. The actions are
// recognised only directly after `host`: in `host --ask-all install` the last word is a stray
// plain word and gives the usage text.
std::expected<Command, CliError> host(Args args) {
  if (!args.empty() && args[0] == "install") {
    // `--dialog` is not in the list, so `host install --dialog` fails as an unknown option.
    auto s = scan_names(args.subspan(1), {"auto-limit"}, {"ask-all"});
    if (!s) return std::unexpected(std::move(s.error()));
    if (auto plain = s->positional(0, "host install [--ask-all] [--auto-limit N]"); !plain) {
      return std::unexpected(std::move(plain.error()));
    }
    auto limit = s->num32("auto-limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    return Command(Command::HostInstall{s->has_switch("ask-all"), *limit});
  }
  if (!args.empty() && args[0] == "uninstall")
    return nothing<Command::HostUninstall>(args.subspan(1), "host uninstall");
  if (!args.empty() && args[0] == "status") return nothing<Command::HostStatus>(args.subspan(1), "host status");
  auto s = scan_names(args, {"auto-limit"}, {"ask-all", "dialog"});
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto plain = s->positional(0, kHostUsage); !plain) return std::unexpected(std::move(plain.error()));
  auto limit = s->num32("auto-limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  // Filled by position with two bool values side by side. The dialog switch comes first, whereas
  // HostInstall starts with ask-all.
  return Command(Command::Host{s->has_switch("dialog"), s->has_switch("ask-all"), *limit});
}

// Picks the handler by the first word and gives it the words after that. It expects a list from
// which parse has already removed a global `--team`; one left in would be an unknown option for
// commands other than `create`.
std::expected<Command, CliError> parse_command(Args args) {
  if (args.empty()) return std::unexpected(CliError::usage("No command."));
  const std::string& word = args[0];
  const auto rest = args.subspan(1);
  // The dashed forms must be matched here, because scan knows no such options. They work only as
  // the first word, and whatever follows them is ignored.
  if (word == "help" || word == "-h" || word == "--help") return Command(Command::Help{});
  if (word == "version" || word == "-V" || word == "--version") return Command(Command::Version{});
  if (word == "init") return init(rest);
  if (word == "create") return create(rest);
  if (word == "join") return join(rest);
  if (word == "me") return bare<Command::Me>(rest);
  if (word == "invite") return invite(rest);
  if (word == "invites") return bare<Command::Invites>(rest);
  if (word == "members") return bare<Command::Members>(rest);
  if (word == "member") return member(rest);
  if (word == "device") return device(rest);
  if (word == "joins") return bare<Command::Joins>(rest);
  if (word == "confirm") return confirmed<Command::Confirm>(rest, kConfirmUsage);
  if (word == "refuse") return with_id<Command::Refuse>(rest, "refuse ID");
  if (word == "leave") return nothing<Command::Leave>(rest, "leave");
  if (word == "team") return team(rest);
  if (word == "collection") return collection(rest);
  if (word == "item") return item(rest);
  if (word == "grant") return grant(rest);
  if (word == "grants") return bare<Command::Grants>(rest);
  if (word == "revoke") return revoke(rest);
  if (word == "agent") return agent(rest);
  if (word == "pending") return bare<Command::Pending>(rest);
  if (word == "approve") return decision<Command::Approve>(rest, "approve RUN_ID [--reason TEXT]");
  if (word == "deny") return decision<Command::Deny>(rest, "deny RUN_ID [--reason TEXT]");
  if (word == "audit") return audit(rest);
  if (word == "access") return bare<Command::Access>(rest);
  if (word == "run") return run(rest);
  if (word == "mcp") return nothing<Command::Mcp>(rest, "mcp");
  if (word == "host") return host(rest);
  return std::unexpected(CliError::usage("Unknown command `" + word + "`."));
}

// Entry point for a whole command line. `--team` may stand before or after the command word, so it
// is removed first and the command is parsed from what is left.
std::expected<Command, CliError> parse(Args args) {
  // `create` has a "--team" of its own: the new team's name.
  if (!args.empty() && args[0] == "create") return parse_command(args);
  // Arguments other than the global `--team` and its value, in their original order.
  std::vector<std::string> kept;
  std::optional<std::string> selected;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // From the delimiter on, the words belong to the child command. They are kept with the `--`
      // itself, which run needs, and a `--team` among them is left alone.
      kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::optional<std::string> value;
    if (arg.starts_with("--team=")) {
      // The prefix `--team=` has 7 characters, so `--team=abc` gives "abc". An empty remainder is
      // refused by the blank check below.
      value = arg.substr(7);
    } else if (arg == "--team") {
      if (i + 1 == args.size()) return std::unexpected(CliError::usage("Option --team needs a value."));
      // Takes the next argument whatever it is, even `--` or another option. The check for a
      // leading dash below then refuses it, so an option is not swallowed as a team ID.
      value = args[++i];
    } else {
      kept.push_back(arg);
      continue;
    }
    if (selected) return std::unexpected(CliError::usage("Option --team is given twice."));
    // Stricter than scan, which lets a value begin with a single dash.
    if (blank(*value) || value->starts_with('-')) {
      return std::unexpected(CliError::usage("Option --team needs a team ID."));
    }
    selected = std::move(value);
  }
  // The kept list ends with this function, so a parsed Command must not hold views into its
  // arguments.
  auto command = parse_command(kept);
  // An error in the command itself is reported before the question whether it may take `--team`.
  // Without a selection the command is returned unwrapped, and Command::team then gives null.
  if (!command || !selected) return command;
  if (takes_no_team(*command)) {
    return std::unexpected(CliError::usage("Option --team selects a team for a member command."));
  }
  // The wrapper keeps the command unchanged next to the chosen ID. Readers get at the two through
  // Command::inner and Command::team.
  return Command(Command::ForTeam{std::move(*selected), std::move(*command)});
}

// Adjacent literals join into one string, so each line needs its own "\n". This text is
// independent of the usage strings and option lists above: a changed option has to be updated in
// the handler's scan lists, in its usage text and here.
const std::string_view kHelp =
    "tovrel-team: the CLI of the Tovrel team relay\n"
    "\n"
    "Setup\n"
    "  create --relay URL --team NAME --name NAME [--device NAME]\n"
    "                                read a team code of the operator from stdin, make a new\n"
    "                                team with you as its owner, save settings. On a self-hosted\n"
    "                                node the code is the one in the link of `tovrel pair`: from\n"
    "                                tovrel_tcd_ up to \"&pin=\" (the pin goes in TOVREL_RELAY_PIN)\n"
    "  join [--relay URL] [--name NAME] [--device NAME] [--no-wait]\n"
    "                                read an invite link from stdin (it names the relay and its\n"
    "                                pin; a bare code needs --relay), wait for confirmation\n"
    "  join --resume                wait for a previous join\n"
    "  me                            who am I\n"
    "\n"
    "Team (owner or manager)\n"
    "  invite [--role member|manager|owner] [--hours N] [--name NAME]\n"
    "         [--grant ID]... [--shared]   print a one-time invite link\n"
    "  invites | joins | confirm ID --words \"W1 W2\" | refuse ID\n"
    "  members | member revoke ID | member role ID ROLE\n"
    "  leave | team list | team use ID\n"
    "  collection create NAME [policy flags] | collection list | collection policy ID [policy flags]\n"
    "      policy flags: --mode ask|bouncer  --allow-prefix P  --forbid WORD\n"
    "                    --max-runs-per-hour N  --instruction TEXT  --rule-expires-at UNIX\n"
    "  item add --collection ID --name NAME --env ENV_NAME --environment ENV\n"
    "           [--provider P] [--host H]... [--risk R] [--scope S] [--reversibility R]\n"
    "           [--allow-broad-host]\n"
    "           (the value comes from stdin and is sealed here; its key goes to keys.json on\n"
    "            this machine and never to the relay; a host covers its subdomains too)\n"
    "  item list [--collection ID] | item archive ID\n"
    "  grant --collection ID --member ID | grants | revoke --grant ID\n"
    "  pending | deny RUN_ID [--reason TEXT]\n"
    "  audit [--after ID] [--limit N] [--json]\n"
    "\n"
    "Devices\n"
    "  device enroll [--name NAME]   change from a member token to a device key\n"
    "  device list | device revoke ID | device key-holder ID\n"
    "  device add                   print a one-time link code\n"
    "  device link --relay URL [--device NAME] [--no-wait]\n"
    "                                read a link code from stdin, wait for confirmation\n"
    "  device link --resume          wait for a previous link\n"
    "  device pending | device confirm ID --words \"W1 W2\" | device refuse ID\n"
    "\n"
    "Owner's machine (the key-holder device; keys.json lives here, back it up)\n"
    "  host [--ask-all] [--auto-limit N] [--dialog]\n"
    "      keep the item keys and decide each run. A known safe run with a non-production\n"
    "      item starts at once (at most N per item per hour, default 30). Other runs need\n"
    "      approval on the terminal or in a desktop dialog (--dialog).\n"
    "  host install [--ask-all] [--auto-limit N]\n"
    "      install and start the user service with desktop dialogs at login\n"
    "  host uninstall                stop and remove the user service\n"
    "  host status                   show the user service status\n"
    "      --ask-all asks for each run. The host must be online for any run to start.\n"
    "\n"
    "Members\n"
    "  agent create NAME [--days N]  print an agent token once\n"
    "  agent list | agent revoke ID\n"
    "\n"
    "Agents (TOVREL_TOKEN)\n"
    "  access                        list the items I may use\n"
    "  run --items 1,2 --purpose TEXT [--request TEXT] [--ttl SECS] [--wait SECS]\n"
    "      [--cwd DIR] -- CMD ARGS...   ask for a run, then run the command\n"
    "  mcp                           stdio MCP adapter\n"
    "\n"
    "Compatibility (legacy relays only)\n"
    "  init --relay URL              import a legacy member token; current setup uses create/join\n"
    "  approve RUN_ID                unavailable: the key-holder `host` decides runs\n"
    "  Existing device recovery: device link --resume or device enroll to check saved enrollment\n"
    "\n"
    "Finite commands take --json before the child delimiter: one success/error envelope on stdout,\n"
    "progress on stderr. Lists and mutations use the same envelope. Commands that issue one-time\n"
    "secrets (invite, agent create, device add) require plain mode and reject --json.\n"
    "For run --json, child output is suppressed and its exit code is preserved.\n"
    "MCP and foreground host use streaming protocols and cannot be wrapped with --json.\n"
    "Member commands take --team ID.\n"
    "Environment: TOVREL_RELAY_URL, TOVREL_RELAY_PIN (the pin of a relay with its own certificate, as\n"
    "`tovrel status` on a self-hosted node prints it), TOVREL_TEAM, TOVREL_TEAM_TOKEN, TOVREL_TOKEN,\n"
    "TOVREL_EDGE_SECRET, TOVREL_TEAM_KEY_STORE (file: device keys in private files, not the Secret Service).\n"
    "Secrets are read from stdin, never from arguments.\n"
    "Exit codes: 0 ok (or the child's code), 2 usage, 3 run denied or timed out, 4 relay or network error.\n";

}  // namespace tovrel_relay::cli::args
