/*
 * Turns the text of rule packs into one merged RuleSet and answers flag queries against it. A pack
 * is parsed, read, checked and only then merged, and its rules take on their program scope during
 * the merge, so a query needs no knowledge of packs. Built-in packs go in before local ones,
 * because the check of a tool name looks at the packs already loaded. The second half keeps the
 * set shared by the process: each activation takes a ticket from a counter, and a finished set is
 * installed unless one with a higher ticket already was.
 */
#include "broker/packs/rule_set.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "broker/packs/builtin_packs.hpp"
#include "broker/packs/command.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"

namespace tovrel::broker::packs {
namespace {

std::string joined_flags() {
  std::string out;
  for (std::size_t i = 0; i < kPackFlags.size(); ++i) {
    if (i > 0) out += ", ";
    out += kPackFlags[i];
  }
  return out;
}

// Writes the program scope into a copy of each rule's condition while loading. The tool name is
// stored beside the rule because the merged list no longer shows which pack it came from.
template <class Rule, class List>
void append_scoped(List& into, const std::vector<Rule>& rules, const ProgramScope& scope,
                   std::string_view tool) {
  for (const auto& r : rules) {
    Rule copy = r;
    copy.when = scoped(r.when, scope);
    into.push_back(Compiled<Rule>{std::move(copy), std::string(tool)});
  }
}

const char* const kBuiltinOnlyKeys[] = {"safe", "exemptions", "roles", "known_hosts", "project_commands", "writes",
                                        "access_reads"};

}  // namespace

// A wildcard needs `*` as the sole entry: {"*"} gives true, while {"*", "git"} and an empty list
// give false and go on to the list checks in check_common.
ProgramScope program_scope(const std::vector<std::string>& programs) {
  return ProgramScope{programs, programs.size() == 1 && programs.front() == "*"};
}

Matcher scoped(const Matcher& condition, const ProgramScope& scope) {
  Matcher out = condition;
  // Either field is enough to keep a condition as the pack wrote it. With programs {a, b}, an
  // empty condition becomes program {a, b}, but one with raw_program {npx} keeps `program` unset.
  if (!scope.wildcard && !condition.program && !condition.raw_program) out.program = scope.programs;
  return out;
}

// Changes nothing in the set, so both add functions can run it before their first insertion. The
// first check that fails decides the message.
PackResult<bool> RuleSet::check_common(std::string_view file, std::string_view tool, std::uint64_t pack_version,
                                       std::string_view description, const std::vector<std::string>& pack_programs,
                                       const std::vector<FlagRule>& flag_rules) const {
  auto error = [&](std::string message) { return std::unexpected(PackError::make(file, message)); };
  if (auto m = check_tool_name(tool)) return error(*m);
  for (const auto& info : packs) {
    if (info.tool != tool) continue;
    if (!info.file) {
      return error(fmt::format(
          "tool `{}` is a built-in pack; a local pack cannot replace it, use another name such as `{}-local`", tool, tool));
    }
    return error(fmt::format("tool `{}` is already loaded", tool));
  }
  if (pack_version == 0) return error("`pack_version` starts at 1");
  // all_of is true for an empty range, so this catches an empty description as well as one of
  // blanks alone. The cast is needed because isspace is undefined for negative char values.
  if (std::all_of(description.begin(), description.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
    return error("`description` is empty");
  }
  const ProgramScope scope = program_scope(pack_programs);
  if (!scope.wildcard) {
    if (auto m = check_list(pack_programs, "programs", true, false)) return error(*m);
    if (std::find(pack_programs.begin(), pack_programs.end(), "*") != pack_programs.end()) {
      return error("`*` must be the only program");
    }
    std::set<std::string_view> seen;
    for (const auto& p : pack_programs) {
      if (!seen.insert(p).second) return error("`programs` names a program twice");
    }
  }
  if (auto m = check_ids(flag_rules, "rule")) return error(*m);
  for (const auto& r : flag_rules) {
    if (std::find(kPackFlags.begin(), kPackFlags.end(), r.flag) == kPackFlags.end()) {
      return error(fmt::format("rule `{}`: flag `{}` is not one of {}", r.id, r.flag, joined_flags()));
    }
    if (auto m = r.when.validate(scope)) return error(fmt::format("rule `{}`: {}", r.id, *m));
  }
  return scope.wildcard;
}

std::expected<void, PackError> RuleSet::add_builtin(std::string_view file, std::string_view body) {
  auto value = parse(file, body);
  if (!value) return std::unexpected(value.error());
  auto pack = read_builtin_pack(*value);
  if (!pack) return std::unexpected(PackError::make(file, pack.error()));
  auto wildcard = check_common(file, pack->tool, pack->pack_version, pack->description, pack->programs, pack->rules);
  if (!wildcard) return std::unexpected(wildcard.error());
  const ProgramScope scope = program_scope(pack->programs);
  if (auto m = check_builtin_only(*pack, scope)) return std::unexpected(PackError::make(file, *m));

  // Merging starts here, after the last check that can return an error; an insertion further up
  // would leave half a pack behind on failure. Roles are united: a pack adds programs to a role
  // and removes none.
  for (const auto& [role, list] : pack->roles) roles[role].insert(list.begin(), list.end());
  known_hosts.insert(known_hosts.end(), pack->known_hosts.begin(), pack->known_hosts.end());
  if (!scope.wildcard) programs.insert(pack->programs.begin(), pack->programs.end());
  push_rules(pack->tool, pack->rules, scope);
  append_scoped(exemptions, pack->exemptions, scope, pack->tool);
  append_scoped(safe, pack->safe, scope, pack->tool);
  append_scoped(project_commands, pack->project_commands, scope, pack->tool);
  append_scoped(writes, pack->writes, scope, pack->tool);
  append_scoped(access_reads, pack->access_reads, scope, pack->tool);
  // The count covers flag rules alone, not exemptions or the other lists. The absent file is what
  // check_common later reads to recognise a built-in pack.
  packs.push_back(PackInfo{pack->tool, std::nullopt, pack->pack_version, pack->rules.size()});
  return {};
}

std::expected<void, PackError> RuleSet::add_local(std::string_view file, std::string_view body) {
  auto value = parse(file, body);
  if (!value) return std::unexpected(value.error());
  for (const char* key : kBuiltinOnlyKeys) {
    if (value->contains(key)) {
      return std::unexpected(PackError::make(
          file, fmt::format("`{}` is for built-in packs only; a local pack can only add flags, it cannot mark a "
                            "command as safe or make an exception",
                            key)));
    }
  }
  auto pack = read_local_pack(*value);
  if (!pack) return std::unexpected(PackError::make(file, pack.error()));
  auto wildcard = check_common(file, pack->tool, pack->pack_version, pack->description, pack->programs, pack->rules);
  if (!wildcard) return std::unexpected(wildcard.error());
  if (pack->rules.empty()) return std::unexpected(PackError::make(file, "a local pack needs at least one rule"));
  // Flag rules are all that a local pack contributes: its programs do not join `programs`, and
  // roles, hosts and the other lists stay as they were.
  push_rules(pack->tool, pack->rules, program_scope(pack->programs));
  packs.push_back(PackInfo{pack->tool, std::string(file), pack->pack_version, pack->rules.size()});
  return {};
}

void RuleSet::push_rules(std::string_view tool, const std::vector<FlagRule>& flag_rules, const ProgramScope& scope) {
  append_scoped(rules, flag_rules, scope, tool);
}

RuleSet RuleSet::fail_closed(RuleSet set, const PackError& error) {
  set.failure = error.display();
  return set;
}

PackResult<RuleSet> RuleSet::builtin() {
  RuleSet set;
  for (const auto& pack : builtin_pack_table()) {
    if (auto ok = set.add_builtin(pack.file, pack.text); !ok) return std::unexpected(ok.error());
  }
  return set;
}

RuleSet builtin_or_failed() {
  auto set = RuleSet::builtin();
  if (set) return std::move(*set);
  return RuleSet::fail_closed(RuleSet{}, set.error());
}

// Takes the set by value, so packs merged before an error are dropped with the parameter and a
// caller's own copy is untouched.
PackResult<RuleSet> RuleSet::with_local_dir(RuleSet set, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const std::string shown = dir.string();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return set;
    return std::unexpected(PackError::make(shown, ec.message()));
  }
  std::vector<fs::path> paths;
  // On an error increment(ec) makes the iterator equal to the end iterator, which ends the loop.
  // The test after the loop is what tells a failed listing from a finished one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(PackError::make(shown, ec.message()));
    // The comparison is exact: `a.json` is taken, `c.JSON` is not, and a file named just `.json`
    // has an empty extension and is passed over.
    if (it->path().extension() == ".json") paths.push_back(it->path());
  }
  if (ec) return std::unexpected(PackError::make(shown, ec.message()));
  // Directory order is unspecified. Sorting fixes the order of the packs, and of two files with
  // the same tool the later path gets the error.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    const std::string file = path.string();
    // Follows links, like any reader of the owner's folder, but reads regular files only
    // and never blocks on a FIFO or device that happens to end in ".json".
    auto loaded = files::read_text_file(path, kMaxLocalPackBytes, /*refuse_symlink=*/false);
    if (!loaded) {
      const std::string& code = loaded.error().code;
      const std::string message = code == "too_large" ? std::string("the file is larger than 1 MiB") : loaded.error().message;
      return std::unexpected(PackError::make(file, message));
    }
    if (auto ok = set.add_local(file, *loaded); !ok) return std::unexpected(ok.error());
  }
  return set;
}

std::filesystem::path default_local_dir() {
  const char* env = std::getenv("TOVREL_PACKS_DIR");
  if (env != nullptr && *env != '\0') return std::filesystem::path(env);
  return paths::data_dir() / "packs";
}

bool is_dry_run(const RuleSet& rules, const Command& view, bool with_n) {
  if (!with_n) {
    // Whole words are compared, so `--dry-run=client` does not count. The role is not consulted in
    // this form: `git push --dry-run` is a dry run here although git has no_dry_run.
    return std::any_of(view.args.begin(), view.args.end(),
                       [](std::string_view a) { return a == "--dryrun" || a == "--dry-run"; });
  }
  const bool found = std::any_of(view.args.begin(), view.args.end(), [](std::string_view a) {
    return a == "-n" || a == "--dryrun" || a == "--dry-run";
  });
  return found && !rules.has_role(view.program, Role::no_dry_run);
}

bool RuleSet::has_role(std::string_view program, Role role) const {
  return roles.has(program, role);
}

void RuleSet::add_flags(const Command& command, std::vector<std::string>& flags) const {
  // The dry-run test depends on the command only, so each of its two forms runs at most once.
  std::optional<bool> dry[2];
  const auto is_dry = [&](bool with_n) {
    std::optional<bool>& known = dry[with_n ? 1 : 0];
    if (!known) known = is_dry_run(*this, command, with_n);
    return *known;
  };
  rules.for_each_candidate(command.program, [&](const Candidate<FlagRule>& candidate) {
    const FlagRule& r = candidate.rule();
    // `skip` asks for the form without "-n", `skip_with_n` for the one with it, and a rule without
    // dry_run goes straight to the match. Two matching rules with the same flag append it twice.
    if (r.dry_run && is_dry(*r.dry_run == DryRun::skip_with_n)) return;
    if (candidate.matches(command)) flags.push_back(r.flag);
  });
}

void RuleSet::add_package_runner_flags(const Command& command, std::vector<std::string>& flags) const {
  rules.for_each_candidate(command.program, [&](const Candidate<FlagRule>& candidate) {
    const FlagRule& r = candidate.rule();
    if (r.when.package_runner == true && candidate.matches(command)) flags.push_back(r.flag);
  });
}

// ---- the process-wide active set ----

namespace {

// Two locks with separate duties: `lock` guards `set` and `applied`, `waiting` guards the ticket
// counter and the sleep on `settled`. No function here holds both at once.
struct ActiveSet {
  std::shared_mutex lock;
  std::shared_ptr<const RuleSet> set;  // none until the first activation or use
  std::uint64_t applied = 0;           // the ticket of the activation `set` came from
  // Activations running on a worker; callers wait while there are any.
  std::mutex waiting;
  std::condition_variable settled;
  std::atomic<std::size_t> running{0};
  std::uint64_t started = 0;  // guarded by `waiting`
};

ActiveSet& active_set() {
  static ActiveSet holder;
  return holder;
}

void wait_for_workers(ActiveSet& a) {
  if (a.running.load(std::memory_order_acquire) == 0) return;
  std::unique_lock lock(a.waiting);
  a.settled.wait(lock, [&] { return a.running.load(std::memory_order_acquire) == 0; });
}

// Swaps `set` in unless a later activation is active already; the old set is released
// after the lock.
void install(ActiveSet& a, std::shared_ptr<const RuleSet> set, std::uint64_t ticket) {
  std::unique_lock guard(a.lock);
  // Of two background activations with tickets 1 and 2, say the second finishes first and sets
  // `applied` to 2; ticket 1 then arrives, is lower and is dropped.
  if (ticket < a.applied) return;
  a.set.swap(set);
  a.applied = ticket;
  guard.unlock();
}

// The set `activate_local_dir` makes active for `dir`, and its result.
std::pair<std::shared_ptr<const RuleSet>, PackResult<std::vector<PackInfo>>> local_dir_set(
    const std::filesystem::path& dir) {
  RuleSet base = builtin_or_failed();
  // The call gets a copy, because `base` is still needed if a local pack fails: it then becomes
  // the failed set, without any local pack.
  auto with_local = RuleSet::with_local_dir(base, dir);
  if (!with_local) {
    const PackError error = with_local.error();
    return {std::make_shared<const RuleSet>(RuleSet::fail_closed(std::move(base), error)), std::unexpected(error)};
  }
  auto list = with_local->packs;
  return {std::make_shared<const RuleSet>(std::move(*with_local)), std::move(list)};
}

}  // namespace

std::shared_ptr<const RuleSet> active() {
  ActiveSet& a = active_set();
  wait_for_workers(a);
  {
    std::shared_lock guard(a.lock);
    if (a.set) return a.set;
  }
  // Another thread may have put a set in between the two locks, hence the second test. `applied`
  // stays 0 here, so an activation, whose ticket is at least 1, can replace this set.
  std::unique_lock guard(a.lock);
  if (!a.set) a.set = std::make_shared<const RuleSet>(builtin_or_failed());
  return a.set;
}

void activate(std::shared_ptr<const RuleSet> set) {
  ActiveSet& a = active_set();
  // A worker must not call this function, as it would wait for its own count to fall. The ticket
  // is taken after the wait, so it is higher than those of the workers waited for.
  wait_for_workers(a);
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(a.waiting);
    ticket = ++a.started;
  }
  install(a, std::move(set), ticket);
}

PackResult<std::vector<PackInfo>> activate_local_dir(const std::filesystem::path& dir) {
  auto [set, result] = local_dir_set(dir);
  activate(std::move(set));
  return std::move(result);
}

NamedThread activate_local_dir_in_background(std::filesystem::path dir) {
  ActiveSet& a = active_set();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(a.waiting);
    ticket = ++a.started;
    // Raised before the thread exists, so a caller that asks right after this function returns
    // finds the work counted until it is done.
    a.running.fetch_add(1, std::memory_order_acq_rel);
  }
  auto work = [&a, ticket, dir = std::move(dir)] {
    // Uses install and not activate, which would wait for the running count to reach zero while
    // this work is itself counted.
    install(a, local_dir_set(dir).first, ticket);
    {
      // Holding the mutex keeps the decrement from falling between a waiter's test and its sleep,
      // where the notification would be lost.
      std::lock_guard lock(a.waiting);
      a.running.fetch_sub(1, std::memory_order_acq_rel);
    }
    a.settled.notify_all();
  };
  try {
    // `work` is passed as an lvalue, so the handler can still run it when the thread cannot be
    // created.
    return NamedThread("tovrel-packs", work);
  } catch (const std::system_error&) {
    // No thread to be had: the same work on this one.
    work();
    return {};
  }
}

}  // namespace tovrel::broker::packs
