/*
 * Turns the text of a rule pack into a typed record and checks the finished record. Text goes
 * through parse first, which yields a JSON object of the supported schema version;
 * read_builtin_pack or read_local_pack then fills a struct from that object through a
 * RecordReader. The readers look at the shape of the data, while names, duplicate ids and
 * conditions are left to the check functions, which return the first failing message or nothing.
 * The only shared state is constant tables, and the role names must stay in step with the Role
 * enum.
 */
#include "broker/packs/pack_file.hpp"

#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "common/json_bounded.hpp"

namespace tovrel::broker::packs {
namespace {

using Json = nlohmann::json;

// The position is the enum value: `output` is 0 and `command_runner` is 12. role_name and
// role_from_name both rely on it, so a new role goes into the same place in both lists and raises
// kRoleCount. Too few names would still compile and leave empty ones at the end.
constexpr std::array<std::string_view, kRoleCount> kRoleNames = {
    "output", "encoder", "network", "http_client", "heredoc_code", "heredoc_sql", "file_writer",
    "script_runner", "task_runner", "usage", "no_dry_run", "project_code", "command_runner"};

// These are the thirteen keys that read_builtin_pack reads, five of them through read_common. Keep
// the list and the reads in step.
constexpr std::array<std::string_view, 13> kBuiltinKeys = {
    "schema_version", "pack_version", "tool", "description", "programs", "roles", "known_hosts",
    "rules", "exemptions", "safe", "project_commands", "writes", "access_reads"};
// The five common keys and `rules`; the keys that could relax a check are left out.
constexpr std::array<std::string_view, 6> kLocalKeys = {"schema_version", "pack_version", "tool",
                                                        "description", "programs", "rules"};

namespace jr = json::data_file;
using jr::invalid_type;
constexpr auto read_texts = jr::texts;

// Stops at the first element that `one` rejects and drops the rules read so far. An empty array
// gives an empty list, not an error.
template <class Rule>
Read<std::vector<Rule>> read_rules(const Json& v, Read<Rule> (*one)(const Json&)) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<Rule> out;
  for (const auto& e : v) {
    auto r = one(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// The pointer leads into `object` and is good only while that object lives unchanged. A key with a
// null value still gives a pointer; only a missing key gives nullptr.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The result is keyed by Role, so later loops go through roles in enum order, whatever the order
// in the file. One unknown role name fails the whole read.
Read<std::map<Role, std::vector<std::string>>> read_roles(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<Role, std::vector<std::string>> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto role = role_from_name(it.key());
    if (!role) return std::unexpected(jr::unknown_variant(it.key(), kRoleNames));
    auto list = read_texts(it.value());
    if (!list) return std::unexpected(list.error());
    out[*role] = std::move(*list);
  }
  return out;
}

// Plain ASCII ranges keep the result independent of the locale, which std::islower would not.
bool tool_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// The length is in bytes: 64 pass, 65 fail. Tool names and rule ids share this rule.
bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), tool_char);
}

}  // namespace

const std::vector<std::string> kPackFlags = {"secret_output", "data_loss",      "irreversible",   "production",
                                             "real_recipient", "remote_code",   "remote_access",  "system_change",
                                             "new_dependency", "privilege",     "hook_channel",   "ask_owner"};

// The index is not checked, so `role` must be one of the enum's values. The view points to static
// text.
std::string_view role_name(Role role) { return kRoleNames[static_cast<std::size_t>(role)]; }

// The comparison is exact, case included: `usage` gives a role, `Usage` gives nullopt.
std::optional<Role> role_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
    if (kRoleNames[i] == name) return static_cast<Role>(i);
  }
  return std::nullopt;
}

// `file` is used only to label errors. The version is settled here, before any typed reading of
// the other keys.
PackResult<Json> parse(std::string_view file, std::string_view text) {
  auto parsed = json::parse_keeping_later(text);
  if (!parsed) return std::unexpected(PackError::make(file, fmt::format("not valid JSON: {}", parsed.error().message)));
  Json value = std::move(*parsed);
  if (!value.is_object()) return std::unexpected(PackError::make(file, "a pack is a JSON object"));
  const Json* version = member(value, "schema_version");
  // The library stores 1 as unsigned, -1 as signed and 1.0 as floating point, so 1 passes while
  // -1, 1.0 and the text "1" are refused.
  if (version == nullptr || !(version->is_number_unsigned() || (version->is_number_integer() && version->get<std::int64_t>() >= 0))) {
    return std::unexpected(PackError::make(file, "`schema_version` is missing or not a number"));
  }
  // Reading by stored type keeps a huge unsigned number intact, so it reaches the
  // unsupported-version message with its real value.
  const std::uint64_t v = version->is_number_unsigned() ? version->get<std::uint64_t>()
                                                        : static_cast<std::uint64_t>(version->get<std::int64_t>());
  if (v != kPackSchemaVersion) {
    return std::unexpected(PackError::make(
        file, fmt::format("schema_version {} is not supported; this Tovrel reads version {}", v, kPackSchemaVersion)));
  }
  return value;
}

namespace {

// The keys that both kinds of pack have, in their order.
template <class Pack>
void read_common(json::RecordReader& m, Pack& p) {
  // These calls return bare values with no status; whether they succeeded is learned only from
  // finish, in done.
  p.schema_version = m.u64("schema_version");
  p.pack_version = m.u64("pack_version");
  p.tool = m.text("tool");
  p.description = m.text("description");
  p.programs = m.texts("programs");
}

// Binds the reader of one rule, giving the one-argument callable that RecordReader takes for a
// list. The function pointer is captured by value, so the callable can outlive this call.
template <class Rule>
auto rules_of(Read<Rule> (*one)(const Json&)) {
  return [one](const Json& v) { return read_rules<Rule>(v, one); };
}

// Call it after the last read. Callers pass std::move(p), so Pack is deduced as the struct itself;
// an lvalue would deduce a reference type.
template <class Pack>
Expected<Pack, std::string> done(json::RecordReader& m, Pack&& p) {
  if (auto status = m.finish(); !status) return std::unexpected(std::move(status.error().message));
  return std::move(p);
}

}  // namespace

Expected<BuiltinPack, std::string> read_builtin_pack(const Json& o) {
  auto m = json::RecordReader::data_file(o, "struct BuiltinPack", kBuiltinKeys);
  BuiltinPack p;
  read_common(m, p);
  // Absent or null takes the empty default.
  p.roles = m.optional_with<std::map<Role, Texts>>("roles", read_roles).value_or(std::map<Role, Texts>{});
  p.known_hosts = m.optional_texts("known_hosts").value_or(Texts{});
  p.rules = m.optional_with<std::vector<FlagRule>>("rules", rules_of(read_flag_rule)).value_or(std::vector<FlagRule>{});
  p.exemptions =
      m.optional_with<std::vector<Exemption>>("exemptions", rules_of(read_exemption)).value_or(std::vector<Exemption>{});
  // The four lists have the same type and element reader. Each pair points into `p`, so the loop
  // fills the pack in place and must finish before `p` is moved.
  for (auto [key, list] : {std::pair{"safe", &p.safe}, std::pair{"project_commands", &p.project_commands},
                           std::pair{"writes", &p.writes}, std::pair{"access_reads", &p.access_reads}}) {
    *list = m.optional_with<std::vector<SafeRule>>(key, rules_of(read_safe_rule)).value_or(std::vector<SafeRule>{});
  }
  return done(m, std::move(p));
}

// `rules` is required here but optional in a built-in pack. An empty array is still read without
// error.
Expected<LocalPack, std::string> read_local_pack(const Json& o) {
  auto m = json::RecordReader::data_file(o, "struct LocalPack", kLocalKeys);
  LocalPack p;
  read_common(m, p);
  p.rules = m.required_with<std::vector<FlagRule>>("rules", rules_of(read_flag_rule));
  return done(m, std::move(p));
}

Message check_tool_name(std::string_view name) {
  if (valid_name(name)) return std::nullopt;
  return fmt::format("tool `{}`: use 1 to 64 lowercase letters, digits, `-`, or `_`", name);
}

// `seen` holds views of the ids inside `rules`, so nothing is copied. Uniqueness is per call: a
// flag rule and a safe rule may share an id.
template <class Rule>
Message check_ids(const std::vector<Rule>& rules, std::string_view label) {
  std::set<std::string_view> seen;
  for (const auto& r : rules) {
    if (!valid_name(r.id)) return fmt::format("{} id `{}`: use lowercase letters, digits, `-`, or `_`", label, r.id);
    if (!seen.insert(r.id).second) return fmt::format("{} id `{}` is used twice", label, r.id);
  }
  return std::nullopt;
}

// The header only declares the template, so each rule type used elsewhere needs an instantiation
// here or the program will not link.
template Message check_ids<FlagRule>(const std::vector<FlagRule>&, std::string_view);
template Message check_ids<Exemption>(const std::vector<Exemption>&, std::string_view);
template Message check_ids<SafeRule>(const std::vector<SafeRule>&, std::string_view);

// Ids of exemptions, safe rules and project commands are all checked before any of their
// conditions, so a duplicate id is reported ahead of a bad matcher. The flag rules are not looked
// at here.
Message check_builtin_only(const BuiltinPack& pack, const ProgramScope& scope) {
  for (const auto& [role, list] : pack.roles) {
    if (auto m = check_programs(list, "roles", scope)) return m;
  }
  if (!pack.known_hosts.empty()) {
    if (auto m = check_list(pack.known_hosts, "known_hosts", true, false)) return m;
  }
  if (auto m = check_ids(pack.exemptions, "exemption")) return m;
  if (auto m = check_ids(pack.safe, "safe rule")) return m;
  if (auto m = check_ids(pack.project_commands, "project command")) return m;
  for (const auto& r : pack.project_commands) {
    // This test has to be separate, because validate accepts an empty matcher.
    if (r.when.is_empty()) return fmt::format("project command `{}` has no condition; use the role `project_code`", r.id);
    if (auto m = r.when.validate(scope)) return fmt::format("project command `{}`: {}", r.id, *m);
  }
  for (const auto& [list, label] : {std::pair{&pack.writes, "write"}, std::pair{&pack.access_reads, "access read"}}) {
    if (auto m = check_ids(*list, label)) return m;
    for (const auto& r : *list) {
      if (r.when.is_empty()) return fmt::format("{} `{}` has no condition; list the commands", label, r.id);
      if (auto m = r.when.validate(scope)) return fmt::format("{} `{}`: {}", label, r.id, *m);
    }
  }
  // An exemption may have no condition, so there is no emptiness test here.
  for (const auto& r : pack.exemptions) {
    if (auto m = r.when.validate(scope)) return fmt::format("exemption `{}`: {}", r.id, *m);
  }
  for (const auto& r : pack.safe) {
    // Without a condition, a safe rule is accepted when the pack names its programs, such as `git`
    // and `gh`, and refused when the programs are `*`.
    if (scope.wildcard && r.when.is_empty()) return fmt::format("safe rule `{}` would mark every command as safe", r.id);
    if (auto m = r.when.validate(scope)) return fmt::format("safe rule `{}`: {}", r.id, *m);
  }
  return std::nullopt;
}

}  // namespace tovrel::broker::packs
