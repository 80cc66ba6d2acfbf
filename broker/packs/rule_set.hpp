// The loaded rule set that the command analysis consults: every pack merged into flat
// lists of rules whose conditions are already scoped to their packs' programs, the roles,
// known hosts and covered programs, and a failure mark when loading failed.
//
// A RuleSet is built once and then only read; it is shared by reference count and never
// changed after activation, so any number of threads may read one set without locks.
// The process-wide active set (`active`, `activate`) is guarded by a reader-writer lock
// that is held only to copy or swap the handle; callers wait only while an activation
// runs on a worker.
//
// packs/ sits below shell_risk/ in the broker: the analysis reads the rule set, and the
// conditions' evaluation, which calls the analysis's word tests, is in shell_risk/.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "broker/packs/indexed_rules.hpp"
#include "broker/packs/pack_file.hpp"
#include "broker/packs/pack_records.hpp"
#include "broker/packs/role_table.hpp"
#include "common/thread.hpp"

namespace tovrel::broker::packs {

struct Command;

struct PackInfo {
  std::string tool;
  std::optional<std::string> file;  // absent for a built-in pack; the displayed path of a local one
  std::uint64_t pack_version = 0;
  std::size_t rule_count = 0;
  friend bool operator==(const PackInfo&, const PackInfo&) = default;
};


struct RuleSet {
  std::vector<PackInfo> packs;
  IndexedRules<FlagRule> rules;
  IndexedRules<Exemption> exemptions;
  IndexedRules<SafeRule> safe;
  IndexedRules<SafeRule> project_commands;
  IndexedRules<SafeRule> writes;
  IndexedRules<SafeRule> access_reads;
  std::vector<std::string> known_hosts;  // lower-case host names, in pack order; repeats kept
  std::optional<std::string> failure;    // set when loading failed: "file: message"
  RoleTable roles;
  std::set<std::string, std::less<>> programs;  // programs of the built-in packs that are not wildcard packs

  // All built-in packs in table order, or the error of the first that fails.
  static PackResult<RuleSet> builtin();
  // Returns `set` with its failure text set from `error` (an earlier one is replaced).
  static RuleSet fail_closed(RuleSet set, const PackError& error);

  // Read, check and merge one pack; on error the set is unchanged.
  std::expected<void, PackError> add_builtin(std::string_view file, std::string_view text);
  std::expected<void, PackError> add_local(std::string_view file, std::string_view text);
  // Appends each flag rule, its condition scoped to `scope`, with the pack's tool.
  void push_rules(std::string_view tool, const std::vector<FlagRule>& rules, const ProgramScope& scope);
  // The checks that both kinds of pack pass; yields whether the pack is a wildcard pack.
  PackResult<bool> check_common(std::string_view file, std::string_view tool, std::uint64_t pack_version,
                                std::string_view description, const std::vector<std::string>& pack_programs,
                                const std::vector<FlagRule>& flag_rules) const;
  // This set with every local pack of `dir` added (sorted by path), or the first error.
  // A folder that does not exist adds nothing.
  static PackResult<RuleSet> with_local_dir(RuleSet set, const std::filesystem::path& dir);

  // True when the role's set holds exactly `program` (callers pass lower-cased names).
  bool has_role(std::string_view program, Role role) const;
  // Appends the flag of every rule that applies to the segment (with the dry-run test).
  void add_flags(const Command& command, std::vector<std::string>& flags) const;
  // The same for rules whose condition sets `package_runner` true, without the dry-run test.
  void add_package_runner_flags(const Command& command, std::vector<std::string>& flags) const;
};

// A dry run: "--dryrun" or "--dry-run"; with `with_n` also "-n", unless the program has
// the role no_dry_run (for which none of the three counts then). The analysis's
// destructive-command checks use it too (as shell_risk::is_dry_run).
bool is_dry_run(const RuleSet& rules, const Command& view, bool with_n);

// The scope of a pack: its programs, and whether it is a wildcard pack.
ProgramScope program_scope(const std::vector<std::string>& programs);
// The condition scoped to the pack: a condition that names neither `program` nor
// `raw_program` gets the pack's programs, unless the pack is a wildcard pack.
Matcher scoped(const Matcher& condition, const ProgramScope& scope);

// RuleSet::builtin, or an empty set carrying the failure text. Never fails.
RuleSet builtin_or_failed();

// TOVREL_PACKS_DIR when set and not empty, else the folder "packs" of the data directory.
std::filesystem::path default_local_dir();

// Makes the built-in packs plus the folder's local packs the active set and returns their
// list. On error the active set is the built-in set with the failure mark, and the error
// is returned: local packs are all or nothing.
PackResult<std::vector<PackInfo>> activate_local_dir(const std::filesystem::path& dir);
// The same on a worker thread ("tovrel-packs"), without the result, so that a program's
// start does not wait for the packs to compile. Until it is done, `active` and `activate`
// wait for it: no caller sees the set from before it. Of several such activations the one
// started last stays active. The returned thread must outlive the work; it is joined when
// destroyed.
NamedThread activate_local_dir_in_background(std::filesystem::path dir);

// A shared handle on the active set; the first use builds the built-in set.
std::shared_ptr<const RuleSet> active();
// Makes `set` the active set, after any activation still running on a worker.
void activate(std::shared_ptr<const RuleSet> set);

}  // namespace tovrel::broker::packs
