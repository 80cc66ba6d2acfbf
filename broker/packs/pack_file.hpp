// Rule pack files: reading a pack text into a checked record, with every check's message.
// Built-in packs and local packs share one format; a local pack can only add flag rules.
// Pure functions; nothing is merged here (see rule_set.hpp).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

#include "broker/packs/list_checks.hpp"
#include "broker/packs/pack_records.hpp"

namespace tovrel::broker::packs {

// The roles a pack gives programs, in this order (also the order in which role lists are
// checked and kept).
enum class Role {
  output,
  encoder,
  network,
  http_client,
  heredoc_code,
  heredoc_sql,
  file_writer,
  script_runner,
  task_runner,
  usage,
  no_dry_run,
  project_code,
  command_runner,
};
inline constexpr int kRoleCount = 13;

// The error of every pack operation: the file (a built-in pack's file name, a local pack's
// displayed path, or the local folder) and one message.
struct PackError {
  std::string file;
  std::string message;

  static PackError make(std::string_view file, std::string_view message) {
    return PackError{std::string(file), std::string(message)};
  }
  std::string display() const { return file + ": " + message; }
  friend bool operator==(const PackError&, const PackError&) = default;
};

template <class T>
using PackResult = Expected<T, PackError>;

inline constexpr std::uint64_t kPackSchemaVersion = 1;
inline constexpr std::size_t kMaxLocalPackBytes = 1 << 20;

// The twelve flags that a pack rule may give, in their fixed order.
extern const std::vector<std::string> kPackFlags;

struct BuiltinPack {
  std::uint64_t schema_version = 0;
  std::uint64_t pack_version = 0;
  std::string tool;
  std::string description;
  std::vector<std::string> programs;
  std::map<Role, std::vector<std::string>> roles;
  std::vector<std::string> known_hosts;
  std::vector<FlagRule> rules;
  std::vector<Exemption> exemptions;
  std::vector<SafeRule> safe;
  std::vector<SafeRule> project_commands;
  std::vector<SafeRule> writes;
  std::vector<SafeRule> access_reads;
};

struct LocalPack {
  std::uint64_t schema_version = 0;
  std::uint64_t pack_version = 0;
  std::string tool;
  std::string description;
  std::vector<std::string> programs;
  std::vector<FlagRule> rules;
};

// Reads the text as JSON, requires an object with schema_version 1.
PackResult<nlohmann::json> parse(std::string_view file, std::string_view text);

// Typed reading of an already parsed pack object; the message is the JSON reader's error.
Expected<BuiltinPack, std::string> read_builtin_pack(const nlohmann::json& object);
Expected<LocalPack, std::string> read_local_pack(const nlohmann::json& object);

// "tool `{}`: use 1 to 64 lowercase letters, digits, `-`, or `_`" unless the name passes.
Message check_tool_name(std::string_view name);

// Ids of one list: each a valid name, none twice. `label` is "rule", "exemption", "safe
// rule", "project command", "write" or "access read".
template <class Rule>
Message check_ids(const std::vector<Rule>& rules, std::string_view label);

// The checks of a built-in pack that come after the common checks.
Message check_builtin_only(const BuiltinPack& pack, const ProgramScope& scope);

// The key names of a role and a role from its name.
std::string_view role_name(Role role);
std::optional<Role> role_from_name(std::string_view name);

}  // namespace tovrel::broker::packs
