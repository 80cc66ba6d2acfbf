// The loaded rule set that the command analysis reads for the length of one call: the
// program roles, known hosts, covered programs, the rule lists and the load failure text.
// Built once, then only read; any number of threads may read one set at the same time.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "broker/packs/pack_records.hpp"

namespace tovrel::broker::packs {

// The roles a pack gives programs, in this order.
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

// A rule with the tool of the pack it came from.
template <class Rule>
struct Compiled {
  Rule rule;
  std::string tool;
};

struct RuleSet {
  std::vector<Compiled<FlagRule>> rules;
  std::vector<Compiled<Exemption>> exemptions;
  std::vector<Compiled<SafeRule>> safe;
  std::vector<Compiled<SafeRule>> project_commands;
  std::vector<Compiled<SafeRule>> writes;
  std::vector<Compiled<SafeRule>> access_reads;
  std::vector<std::string> known_hosts;  // lower-case host names; repeats kept
  std::optional<std::string> failure;    // set when loading failed: "file: message"
  std::map<Role, std::set<std::string, std::less<>>> roles;
  std::set<std::string, std::less<>> programs;  // covered programs

  // True when the role's set holds exactly `program` (callers pass lower-cased names).
  bool has_role(std::string_view program, Role role) const;
};

}  // namespace tovrel::broker::packs
