#include "broker/packs/pack_file.hpp"

#include "common/json_reader.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

namespace tovrel::broker::packs {
namespace {

using Json = nlohmann::json;
using ReadError = std::string;

constexpr std::array<std::string_view, kRoleCount> kRoleNames = {
    "output", "encoder", "network", "http_client", "heredoc_code", "heredoc_sql", "file_writer",
    "script_runner", "task_runner", "usage", "no_dry_run", "project_code", "command_runner"};

const char* const kBuiltinKeys[] = {"schema_version", "pack_version", "tool", "description", "programs",
                                    "roles", "known_hosts", "rules", "exemptions", "safe",
                                    "project_commands", "writes", "access_reads"};
const char* const kLocalKeys[] = {"schema_version", "pack_version", "tool", "description", "programs", "rules"};

namespace jr = json_reader;
using jr::invalid_type;
using jr::Read;
constexpr auto read_u64 = jr::u64;
constexpr auto read_text = jr::text;
constexpr auto read_texts = jr::texts;

template <class Rule>
Read<std::vector<Rule>> read_rules(const Json& v, std::expected<Rule, std::string> (*one)(const Json&)) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<Rule> out;
  for (const auto& e : v) {
    auto r = one(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

ReadError unknown_key(const Json& object, std::span<const char* const> keys) {
  std::vector<std::string_view> names(keys.begin(), keys.end());
  return jr::first_unknown_field(object, names).value_or("");
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Required member: absent is the missing-field error.
template <class T, class F>
Read<T> required(const Json& object, const char* key, F reader) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
  return reader(*v);
}

// Optional member with a default: absent or null takes the default.
template <class T, class F>
Read<T> optional_or(const Json& object, const char* key, F reader, T fallback) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return fallback;
  return reader(*v);
}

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

bool tool_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), tool_char);
}

}  // namespace

const std::vector<std::string> kPackFlags = {"secret_output", "data_loss",      "irreversible",   "production",
                                             "real_recipient", "remote_code",   "remote_access",  "system_change",
                                             "new_dependency", "privilege",     "hook_channel",   "ask_owner"};

std::string_view role_name(Role role) { return kRoleNames[static_cast<std::size_t>(role)]; }

std::optional<Role> role_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
    if (kRoleNames[i] == name) return static_cast<Role>(i);
  }
  return std::nullopt;
}

PackResult<Json> parse(std::string_view file, std::string_view text) {
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::parse_error& e) {
    return std::unexpected(PackError::make(file, fmt::format("not valid JSON: {}", e.what())));
  }
  if (!value.is_object()) return std::unexpected(PackError::make(file, "a pack is a JSON object"));
  const Json* version = member(value, "schema_version");
  if (version == nullptr || !(version->is_number_unsigned() || (version->is_number_integer() && version->get<std::int64_t>() >= 0))) {
    return std::unexpected(PackError::make(file, "`schema_version` is missing or not a number"));
  }
  const std::uint64_t v = version->is_number_unsigned() ? version->get<std::uint64_t>()
                                                        : static_cast<std::uint64_t>(version->get<std::int64_t>());
  if (v != kPackSchemaVersion) {
    return std::unexpected(PackError::make(
        file, fmt::format("schema_version {} is not supported; this Tovrel reads version {}", v, kPackSchemaVersion)));
  }
  return value;
}

namespace {

template <class T>
std::optional<std::string> fill(T& dest, Read<T> result) {
  if (!result) return result.error();
  dest = std::move(*result);
  return std::nullopt;
}

// The keys that both kinds of pack have, in their order.
template <class Pack>
std::optional<std::string> read_common(const Json& o, Pack& p) {
  if (auto e = fill(p.schema_version, required<std::uint64_t>(o, "schema_version", read_u64))) return e;
  if (auto e = fill(p.pack_version, required<std::uint64_t>(o, "pack_version", read_u64))) return e;
  if (auto e = fill(p.tool, required<std::string>(o, "tool", read_text))) return e;
  if (auto e = fill(p.description, required<std::string>(o, "description", read_text))) return e;
  return fill(p.programs, required<Texts>(o, "programs", read_texts));
}

}  // namespace

std::expected<BuiltinPack, std::string> read_builtin_pack(const Json& o) {
  if (!o.is_object()) return std::unexpected(invalid_type(o, "struct BuiltinPack"));
  if (auto e = unknown_key(o, kBuiltinKeys); !e.empty()) return std::unexpected(e);
  BuiltinPack p;
  if (auto e = read_common(o, p)) return std::unexpected(*e);
  if (auto e = fill(p.roles, optional_or(o, "roles", read_roles, std::map<Role, Texts>{}))) return std::unexpected(*e);
  if (auto e = fill(p.known_hosts, optional_or(o, "known_hosts", read_texts, Texts{}))) return std::unexpected(*e);
  auto flag_rules = [](const Json& v) { return read_rules<FlagRule>(v, read_flag_rule); };
  auto exemptions = [](const Json& v) { return read_rules<Exemption>(v, read_exemption); };
  auto plain = [](const Json& v) { return read_rules<SafeRule>(v, read_safe_rule); };
  if (auto e = fill(p.rules, optional_or(o, "rules", flag_rules, std::vector<FlagRule>{}))) return std::unexpected(*e);
  if (auto e = fill(p.exemptions, optional_or(o, "exemptions", exemptions, std::vector<Exemption>{}))) {
    return std::unexpected(*e);
  }
  if (auto e = fill(p.safe, optional_or(o, "safe", plain, std::vector<SafeRule>{}))) return std::unexpected(*e);
  if (auto e = fill(p.project_commands, optional_or(o, "project_commands", plain, std::vector<SafeRule>{}))) {
    return std::unexpected(*e);
  }
  if (auto e = fill(p.writes, optional_or(o, "writes", plain, std::vector<SafeRule>{}))) return std::unexpected(*e);
  if (auto e = fill(p.access_reads, optional_or(o, "access_reads", plain, std::vector<SafeRule>{}))) {
    return std::unexpected(*e);
  }
  return p;
}

std::expected<LocalPack, std::string> read_local_pack(const Json& o) {
  if (!o.is_object()) return std::unexpected(invalid_type(o, "struct LocalPack"));
  if (auto e = unknown_key(o, kLocalKeys); !e.empty()) return std::unexpected(e);
  LocalPack p;
  if (auto e = read_common(o, p)) return std::unexpected(*e);
  auto flag_rules = [](const Json& v) { return read_rules<FlagRule>(v, read_flag_rule); };
  if (auto e = fill(p.rules, required<std::vector<FlagRule>>(o, "rules", flag_rules))) return std::unexpected(*e);
  return p;
}

Message check_tool_name(std::string_view name) {
  if (valid_name(name)) return std::nullopt;
  return fmt::format("tool `{}`: use 1 to 64 lowercase letters, digits, `-`, or `_`", name);
}

template <class Rule>
Message check_ids(const std::vector<Rule>& rules, std::string_view label) {
  std::set<std::string_view> seen;
  for (const auto& r : rules) {
    if (!valid_name(r.id)) return fmt::format("{} id `{}`: use lowercase letters, digits, `-`, or `_`", label, r.id);
    if (!seen.insert(r.id).second) return fmt::format("{} id `{}` is used twice", label, r.id);
  }
  return std::nullopt;
}

template Message check_ids<FlagRule>(const std::vector<FlagRule>&, std::string_view);
template Message check_ids<Exemption>(const std::vector<Exemption>&, std::string_view);
template Message check_ids<SafeRule>(const std::vector<SafeRule>&, std::string_view);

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
  for (const auto& r : pack.exemptions) {
    if (auto m = r.when.validate(scope)) return fmt::format("exemption `{}`: {}", r.id, *m);
  }
  for (const auto& r : pack.safe) {
    if (scope.wildcard && r.when.is_empty()) return fmt::format("safe rule `{}` would mark every command as safe", r.id);
    if (auto m = r.when.validate(scope)) return fmt::format("safe rule `{}`: {}", r.id, *m);
  }
  return std::nullopt;
}

}  // namespace tovrel::broker::packs
