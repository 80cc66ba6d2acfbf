/*
 * Decides whether the kind that classify gives a command can be relied on, and returns nothing
 * when in doubt. classify_certain peels assignments and wrappers with the same helper as classify,
 * turns away unknown paths, environment output and shell syntax, then asks certain_command or a
 * database client's own rule. Those rules answer only yes or no. The kind itself comes from
 * classify, run with the report and, unless that gives a delete, once more with an empty one.
 */
#include "broker/action_kind/certainty.hpp"

#include <algorithm>

#include "broker/action_kind/classify.hpp"
#include "broker/action_kind/cloud_tools.hpp"
#include "broker/action_kind/dev_tools.hpp"
#include "broker/action_kind/sql_clients.hpp"
#include "broker/action_kind/word_lists.hpp"

namespace tovrel::broker::action_kind {
namespace {

using words::one_of;

// The closing slash matters: without it a prefix test would also accept a path such as /binary/x.
constexpr std::string_view kSystemDirs[] = {"/bin/", "/usr/bin/", "/sbin/", "/usr/sbin/"};

// Whatever their arguments, these only remove, create or overwrite what they are given.
constexpr std::string_view kCertainPrograms[] = {"rm",      "dd",     "srm",      "rmdir",    "shred", "unlink",
                                                 "dropdb",  "wipefs", "dropuser", "truncate", "mkdir", "touch"};

constexpr std::string_view kNodePackageCommands[] = {"i",      "ci",     "up",      "rm",      "un",
                                                     "add",    "update", "remove",  "install", "upgrade",
                                                     "publish", "uninstall", "unpublish"};
constexpr std::string_view kPipCommands[] = {"install", "uninstall"};
constexpr std::string_view kCargoCommands[] = {"add", "yank", "fetch", "remove", "update", "publish"};
constexpr std::string_view kPulumiCommands[] = {"up", "update", "destroy"};

// An empty span means that the program has no list, which certain_command takes as uncertain. The
// spans point at static tables, so they stay valid.
std::span<const std::string_view> package_commands(std::string_view name) {
  if (one_of(name, {"npm", "bun", "pnpm", "yarn"})) return kNodePackageCommands;
  if (name == "pip" || name == "pip3") return kPipCommands;
  if (name == "cargo") return kCargoCommands;
  if (name == "pulumi") return kPulumiCommands;
  return {};
}

bool in_system_dir(std::string_view word) {
  return word.size() >= 5 && std::any_of(std::begin(kSystemDirs), std::end(kSystemDirs),
                                         [&](std::string_view dir) { return word.starts_with(dir); });
}

}  // namespace

// Says nothing about which kind applies, only that the rules know the command. A program that
// reaches the end without a list is uncertain.
bool certain_command(std::string_view name, Args args) {
  if (one_of(name, kCertainPrograms) || name.starts_with("mkfs")) return true;
  if (detail::is_read_tool(name)) return read_tool(name, args);
  if (name == "git") return git_certain(args);
  if (name == "gh" || name == "glab") return gh_certain(name, args);
  // The first call is the read rule that classify uses too; the second covers known changes. The
  // fly, heroku, stripe and wrangler lines pair up the same way.
  if (name == "docker" || name == "podman") return docker(args) || docker_change(args);
  if (name == "kubectl") return kubectl_certain(args);
  if (name == "helm") return helm_certain(args);
  if (name == "aws") return aws_certain(args);
  if (name == "terraform" || name == "tofu") return terraform_certain(args);
  if (name == "fly" || name == "flyctl") return fly(args) || fly_change(args);
  if (name == "heroku") return heroku(args) || heroku_change(args);
  if (name == "stripe") return stripe(args) || stripe_change(args);
  if (name == "vercel") return vercel_certain(args);
  if (name == "wrangler") return wrangler(args) || wrangler_change(args);
  // -delete passes here because its effect is known, while these four actions run another program.
  if (name == "find") {
    return std::none_of(args.begin(), args.end(), [](const std::string& a) {
      return one_of(a, {"-ok", "-exec", "-okdir", "-execdir"});
    });
  }
  const auto listed = package_commands(name);
  if (listed.empty()) return false;
  // No value options are passed, so in `npm --prefix x install` the first operand is x, which is
  // not listed, and the answer is no.
  const auto first = leading_operands(args, {}).first;
  return first && one_of(*first, listed);
}

std::optional<ActionKind> classify_certain(Args argv, const shell_risk::Analysis& report) {
  if (argv.empty()) return std::nullopt;
  std::size_t i = 0;
  // Assignments and wrappers may alternate. In `time env LANG=C git push` the index goes from 0 to
  // 1, 2 and 3, where git is no wrapper and ends the loop.
  while (true) {
    for (; i < argv.size() && is_assignment(argv[i]); ++i)
      if (!harmless_assignment(argv[i])) return std::nullopt;
    if (i >= argv.size()) return std::nullopt;
    // Wrappers that are not marked certain, such as sudo, are left in place and then fail as
    // programs without a rule.
    const auto wrapper = detail::skip_wrapper(argv, i, detail::Wrappers::Certain);
    if (!wrapper) break;
    if (wrapper->raises) return std::nullopt;  // env -S builds a new command line
    i = wrapper->next;
    if (i >= argv.size()) return std::nullopt;
  }

  const std::string_view word = argv[i];
  if (words::contains(word, "/") && !in_system_dir(word)) return std::nullopt;
  const std::string name = program_name(word);
  const Args args = argv.subspan(i + 1);
  if (prints_environment(name, args)) return std::nullopt;

  // Database clients are judged before the shell syntax check, because SQL text may hold
  // characters such as * or ; that mean something else to a shell.
  bool certain = false;
  if (name == "psql") {
    certain = sql_certain(args, PSQL_CLIENT);
  } else if (name == "mysql" || name == "mariadb") {
    certain = sql_certain(args, MYSQL_CLIENT);
  } else if (name == "sqlite3") {
    certain = sqlite_certain(args);
  } else {
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return has_shell_syntax(a); }))
      return std::nullopt;
    certain = detail::help_request(name, args) || certain_command(name, args);
  }
  if (!certain) return std::nullopt;

  // A kind that only the report's flags raised is the analysis's guess, not the rules';
  // a delete stands whatever raised it.
  const ActionKind k = classify(argv, report);
  if (k == ActionKind::Delete) return k;
  // With the flag secret_output, `ls` is a Change here but a Read under the empty report, so
  // nothing is returned; `git push` is a Deploy both times and stands.
  if (k != classify(argv, shell_risk::Analysis{})) return std::nullopt;
  return k;
}

}  // namespace tovrel::broker::action_kind
