/*
 * Sorts git, gh, glab, docker, kubectl and helm commands by what they would do, looking at nothing
 * but their argument words. Rules come in pairs: the first finds a kind or a read, the second says
 * whether the effect is known, and for git, gh, kubectl and helm the second builds on the first.
 * What is not listed falls through to Change or false, so a new command word stays unjudged until
 * it is added. For git and helm a read candidate still goes through read_if_plain, which can turn
 * it down. The functions keep no state between calls.
 */
#include "broker/action_kind/dev_tools.hpp"

#include <algorithm>

#include "broker/action_kind/word_lists.hpp"

namespace tovrel::broker::action_kind {
namespace {

using words::at;
using words::has_word;
using words::one_of;

// Options whose value is the next word, so that the value is not counted as an operand: `compose
// -f dev.yml logs` has the operands compose and logs. In `logs -f web` the list also claims web as
// a value, which changes nothing because `logs` is decided by the first operand.
constexpr std::string_view kDockerReadValues[] = {
    "-H",       "--host",  "--context",    "-c",        "-l",          "--log-level",         "-f",
    "--file",   "-p",      "--project-name", "--profile", "--env-file", "--project-directory", "--format",
    "--filter", "--since", "--until",      "--tail",    "-n"};
constexpr std::string_view kDockerChangeValues[] = {"-H", "--host", "--context", "-f", "--file", "-p", "--project-name"};
constexpr std::string_view kKubectlReadValues[] = {
    "-n",       "--namespace",      "--context", "--cluster", "--user",  "-s",     "--server",
    "-l",       "--selector",       "-o",        "--output",  "-c",      "--container",
    "--field-selector", "--sort-by", "--since",  "--tail",    "--request-timeout", "-L",
    "--label-columns",  "--as",      "--as-group"};
constexpr std::string_view kKubectlChangeValues[] = {
    "-n", "--namespace", "--context", "--cluster", "--user", "-s", "--server", "-l", "--selector",
    "-o", "--output",    "-f",        "--filename", "--replicas", "-p", "--patch", "--type"};
constexpr std::string_view kHelmValues[] = {"-n", "--namespace", "--kube-context", "-o", "--output"};
constexpr std::string_view kHelmCertainValues[] = {"-n", "--namespace", "--kube-context"};

// Callers pass the length of the prefix as `min_size`, so the bare option matches as well as its
// `=value` form: `--kubeconfig` has 12 characters and `--kubeconfig=k` has more.
bool has_prefix_arg(Args args, std::string_view prefix, std::size_t min_size) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return a.size() >= min_size && a.starts_with(prefix); });
}

// A short option cluster ("-Dr", "-dv") that holds one of `letters` before any letter
// whose value is written directly after it (so "-mdone" is a message, not "-d").
bool cluster_has(std::string_view word, std::string_view letters, std::string_view value_letters) {
  // Long options are turned away first, since their letters are not a cluster; otherwise `--edit`
  // would count as holding d.
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  // Letters are read from left to right and the first hit decides. With value letter u, `-dr`
  // stops at d and is true, while `-uorigin/dev` stops at u before the d in dev is reached.
  for (char c : word.substr(1)) {
    if (letters.find(c) != std::string_view::npos) return true;
    if (value_letters.find(c) != std::string_view::npos) return false;
  }
  return false;
}

// `git branch -d/-D` and `git tag -d`, written alone, long or inside a cluster.
bool deletes_ref(Args rest, std::string_view value_letters) {
  return std::any_of(rest.begin(), rest.end(), [&](const std::string& a) {
    return a == "--delete" || cluster_has(a, "dD", value_letters);
  });
}

ActionKind git_read_candidate(std::string_view sub, Args args, Args rest) {
  for (const std::string& a : rest) {
    if (a == "--ext-diff" || a.starts_with("--open-files-in-pager")) return ActionKind::Change;
    // grep -O runs the matching files through a pager program of the caller's choice.
    if (sub == "grep" && a.starts_with("-O")) return ActionKind::Change;
  }
  return read_if_plain("git", args);
}

// Both lists are searched over all arguments, so order does not matter and a write option wins:
// `--get x --unset y` is no read. Neither is a plain `user.name x`, which holds no read option.
bool git_config_reads(Args rest) {
  const bool reads = std::any_of(rest.begin(), rest.end(), [](const std::string& a) {
    return one_of(a, {"--list", "-l", "--get", "--get-all", "--get-regexp"});
  });
  const bool writes = std::any_of(rest.begin(), rest.end(), [](const std::string& a) {
    return one_of(a, {"-e", "--add", "--edit", "--unset", "--unset-all", "--replace-all", "--rename-section",
                      "--remove-section"});
  });
  return reads && !writes;
}

// The -X/--method value of a gh api call is anything but GET, or it sends a body.
bool gh_api_reads(Args args) {
  // True means that no argument chose another method or a body. Methods are compared without
  // regard to case, and a final -X with no word after it does not make the answer false.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if ((a == "-X" || a == "--method") && i + 1 < args.size() && !words::iequals(args[i + 1], "get")) return false;
    if (a.size() >= 9 && a.starts_with("--method=") && !words::iequals(a.substr(9), "get")) return false;
    if (a.size() >= 3 && a.starts_with("-X") && !words::iequals(a.substr(2), "get")) return false;
    if (one_of(a, {"-f", "-F", "--field", "--input", "--raw-field"}) ||
        words::starts_with_any(a, {"--field=", "--raw-field=", "--input="}))
      return false;
    // A field with its value attached ("-fstate=open") is a request body as well.
    if (a.size() > 2 && (a.starts_with("-f") || a.starts_with("-F"))) return false;
  }
  return true;
}

// Matches the option alone or with `=`, not every word that begins with it, so `--config-only` of
// `network create` is not taken for it.
bool docker_config_given(Args args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--config" || a.starts_with("--config="); });
}

bool kubeconfig_given(Args args) { return has_prefix_arg(args, "--kubeconfig", 12); }

}  // namespace

std::optional<std::size_t> git_subcommand(Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // The value of these is the next word, so one extra step skips it. If `-C` is the last word,
    // the loop simply ends and nothing is returned.
    if (one_of(a, {"-C", "--git-dir", "--work-tree"})) {
      ++i;
      continue;
    }
    if (one_of(a, {"-P", "--bare", "--no-pager", "--no-optional-locks", "--literal-pathspecs",
                   "--no-replace-objects"}) ||
        a.starts_with("--git-dir=") || a.starts_with("--work-tree=") || a.starts_with("--namespace="))
      continue;
    if (a.empty()) return i;
    if (a.front() == '-') return std::nullopt;  // -c, --exec-path, --version ...: not judged
    return i;
  }
  return std::nullopt;
}

ActionKind push(Args args) {
  for (const std::string& a : args) {
    const bool short_cluster = !a.empty() && a[0] == '-' && !a.starts_with("--");
    // Finds f or d anywhere in a cluster, so `-uf` counts like `-f`. Long options were kept out
    // above; otherwise `--follow-tags` would match by its f.
    if (short_cluster && a.find_first_of("fd") != std::string::npos) return ActionKind::Delete;
    if (a.starts_with("--force") || one_of(a, {"--prune", "--delete", "--mirror"})) return ActionKind::Delete;
    // In a refspec a leading + forces the update and an empty source before the colon deletes the
    // remote ref. `HEAD:refs/for/main` has its colon further in and stays Deploy.
    if (a.starts_with("+") || a.starts_with(":")) return ActionKind::Delete;
  }
  return ActionKind::Deploy;
}

ActionKind git(Args args) {
  const auto index = git_subcommand(args);
  if (!index) return ActionKind::Change;
  const std::string_view sub = args[*index];
  // The bounds fit the words judged below, from `log` and `tag` with 3 letters to `filter-branch`
  // with 13, so adding a shorter or longer one means widening them. `rm` ends here as Change and
  // is taken up again by git_certain().
  if (sub.size() < 3 || sub.size() > 13) return ActionKind::Change;
  const Args rest = args.subspan(*index + 1);
  const auto next = at(rest, 0);

  if (one_of(sub, {"log", "show", "diff", "grep", "help", "blame", "status", "ls-tree", "version", "shortlog",
                   "describe", "ls-files", "cat-file", "rev-list", "show-ref", "rev-parse", "ls-remote",
                   "merge-base", "whatchanged"}))
    return git_read_candidate(sub, args, rest);
  if (sub == "push") return push(rest);
  if (one_of(sub, {"clean", "filter-repo", "filter-branch"})) return ActionKind::Delete;
  if (sub == "tag") {
    if (deletes_ref(rest, "mFu")) return ActionKind::Delete;
    // Comparing an empty optional with a word gives false, so a bare command has to be tested for
    // separately wherever it is a read.
    if (!next || next == "-l" || next == "--list") return read_if_plain("git", args);
    return ActionKind::Change;
  }
  if (sub == "branch") {
    if (deletes_ref(rest, "u")) return ActionKind::Delete;
    // all_of is true on an empty range, so a bare `branch` is a listing. A single other word, such
    // as the name of a new branch, makes it Change.
    const bool listing = std::all_of(rest.begin(), rest.end(), [](const std::string& a) {
      return one_of(a, {"-a", "-r", "-v", "-l", "-vv", "--all", "--list", "--remotes", "--verbose", "--show-current"});
    });
    return listing ? read_if_plain("git", args) : ActionKind::Change;
  }
  if (sub == "stash") {
    if (next == "clear" || next == "drop") return ActionKind::Delete;
    if (next == "list" || next == "show") return read_if_plain("git", args);
    return ActionKind::Change;
  }
  if (sub == "reflog") {
    if (next == "expire" || next == "delete") return ActionKind::Delete;
    if (!next || next == "show") return read_if_plain("git", args);
    return ActionKind::Change;
  }
  if (sub == "remote") {
    if (!next || next == "-v" || next == "show" || next == "get-url") return read_if_plain("git", args);
    return ActionKind::Change;
  }
  if (sub == "worktree") return next == "list" ? read_if_plain("git", args) : ActionKind::Change;
  if (sub == "config") return git_config_reads(rest) ? read_if_plain("git", args) : ActionKind::Change;
  if (sub == "update-ref") return has_word(rest, "-d") ? ActionKind::Delete : ActionKind::Change;
  return ActionKind::Change;
}

bool git_certain(Args args) {
  const auto index = git_subcommand(args);
  if (!index) return false;
  // Any other kind is trusted as found. Change is also the fallback for what git() does not know,
  // so the lists below have to confirm it: `log --ext-diff` is Change and log is in none of them.
  if (git(args) != ActionKind::Change) return true;
  const std::string_view sub = args[*index];
  const Args rest = args.subspan(*index + 1);
  const auto next = at(rest, 0);

  if (one_of(sub, {"mv", "rm", "am", "add", "tag", "pull", "init", "merge", "reset", "fetch", "clone", "notes",
                   "apply", "commit", "switch", "rebase", "revert", "branch", "restore", "checkout",
                   "cherry-pick"})) {
    // Options that run programs or rewrite the configuration make the effect unknown.
    return std::none_of(rest.begin(), rest.end(), [&](const std::string& a) {
      // -u and -c count against clone alone, where they name the upload-pack program and set
      // configuration. `switch -c` merely creates a branch and stays certain.
      return a == "-x" || words::starts_with_any(a, {"--exec", "--upload-pack", "--config"}) ||
             (sub == "clone" && (a == "-u" || a == "-c"));
    });
  }
  if (sub == "stash") return !next || one_of(*next, {"pop", "apply", "push", "save"});
  if (sub == "remote") return next && one_of(*next, {"rm", "add", "prune", "remove", "rename", "set-url"});
  if (sub == "config") return !has_word(rest, "-e") && !has_word(rest, "--edit");
  if (sub == "worktree") return next && one_of(*next, {"add", "move", "prune", "remove"});
  return false;
}

bool gh(std::string_view program, Args args) {
  const auto a0 = at(args, 0);
  const auto a1 = at(args, 1);
  if (!a0) return false;
  if (*a0 == "status" || *a0 == "search") return true;
  if (*a0 == "auth") return a1 == "status";
  if (*a0 == "api") return program == "gh" && gh_api_reads(args);
  // The two lists are crossed: a listed group with a listed verb passes without a check that the
  // pair exists. The verb must be the second argument itself, so an option between the two makes
  // the answer false.
  return one_of(*a0, {"pr", "mr", "ci", "run", "org", "job", "repo", "gist", "issue", "label", "cache", "alias",
                      "secret", "release", "ruleset", "project", "ssh-key", "gpg-key", "workflow", "variable",
                      "pipeline", "codespace"}) &&
         a1 && one_of(*a1, {"ls", "view", "list", "diff", "status", "checks"});
}

bool gh_certain(std::string_view program, Args args) {
  if (gh(program, args)) return true;
  const auto a0 = at(args, 0);
  const auto a1 = at(args, 1);
  if (!a0) return false;
  if (*a0 == "api") {
    // Among api calls that are not reads, just a DELETE is certain, for glab as well as gh. The
    // method word is looked for at any position and in any letter case.
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return words::iequals(a, "delete") || words::iequals(a, "-Xdelete") || words::iequals(a, "--method=delete");
    });
  }
  if (!a1) return false;
  if (*a0 == "release") return *a1 == "create" || *a1 == "delete";
  return one_of(*a0, {"pr", "mr", "run", "repo", "gist", "issue", "label", "alias", "cache", "secret", "project",
                      "ssh-key", "gpg-key", "variable"}) &&
         one_of(*a1, {"close", "ready", "clone", "create", "reopen", "review", "unlock", "delete", "remove",
                      "rename", "cancel", "set", "add", "checkout", "edit", "note", "lock", "fork", "comment"});
}

bool docker(Args args) {
  if (docker_config_given(args)) return false;
  const auto [first, second, third] = leading_operands(args, kDockerReadValues);
  if (!first) return false;
  const std::string_view f = *first;
  if (one_of(f, {"ps", "top", "info", "logs", "port", "stats", "images", "version", "inspect", "history"}))
    return true;
  if (!second) return false;
  const std::string_view s = *second;
  if (f == "image") return one_of(s, {"inspect", "history", "list", "ls"});
  if (one_of(f, {"node", "stack", "volume", "secret", "config", "network", "context", "service"}))
    return one_of(s, {"inspect", "list", "ls"});
  if (f == "system") return one_of(s, {"events", "info", "df"});
  if (f == "compose") return one_of(s, {"ps", "ls", "top", "logs", "config", "images", "version"});
  if (f == "container") return one_of(s, {"ls", "top", "list", "logs", "port", "diff", "stats", "inspect"});
  return false;
}

bool docker_change(Args args) {
  if (docker_config_given(args)) return false;
  const auto [first, second, third] = leading_operands(args, kDockerChangeValues);
  if (!first) return false;
  const std::string_view f = *first;
  if (one_of(f, {"rm", "tag", "rmi", "push", "pull", "kill", "stop", "start", "pause", "rename", "restart",
                 "unpause"}))
    return true;
  // From here on a group needs its second word, so `image` alone is not a known change.
  if (!second) return false;
  const std::string_view s = *second;
  if (f == "image") return one_of(s, {"rm", "tag", "pull", "push", "prune"});
  if (f == "volume" || f == "network") return one_of(s, {"rm", "prune", "create", "connect", "disconnect"});
  if (f == "system") return s == "prune";
  if (f == "compose") return one_of(s, {"rm", "stop", "down", "pull", "restart"});
  if (f == "container") return one_of(s, {"rm", "stop", "kill", "start", "prune", "rename", "restart"});
  return false;
}

bool kubectl(Args args) {
  if (kubeconfig_given(args)) return false;
  // All operands are collected, not just the leading ones, because cluster-info looks for `dump`
  // among them at any position.
  const auto ops = operands(args, kKubectlReadValues);
  const auto first = at(ops, 0);
  const auto second = at(ops, 1);
  if (!first) return false;
  const std::string_view f = *first;
  if (one_of(f, {"get", "top", "logs", "events", "explain", "version", "describe", "api-versions", "api-resources"}))
    return true;
  if (f == "auth") return second && one_of(*second, {"whoami", "can-i"});
  if (f == "config")
    return second && one_of(*second, {"view", "get-users", "get-contexts", "get-clusters", "current-context"});
  if (f == "cluster-info") return std::find(ops.begin(), ops.end(), "dump") == ops.end();
  return false;
}

bool kubectl_certain(Args args) {
  if (kubectl(args)) return true;
  // kubectl() returned false for such a command too, so without this second test `--kubeconfig=k
  // delete pod x` would reach the list below and count as certain.
  if (kubeconfig_given(args)) return false;
  const auto first = leading_operands(args, kKubectlChangeValues).first;
  return first && one_of(*first, {"set", "apply", "scale", "patch", "label", "drain", "taint", "delete", "create",
                                  "cordon", "expose", "rollout", "replace", "annotate", "uncordon", "autoscale"});
}

ActionKind helm(Args args) {
  if (kubeconfig_given(args)) return ActionKind::Change;
  const auto first = leading_operands(args, kHelmValues).first;
  if (!first) return ActionKind::Change;
  if (one_of(*first, {"ls", "get", "env", "list", "show", "status", "search", "history", "version"}))
    return read_if_plain("helm", args);
  if (*first == "install" || *first == "upgrade") return ActionKind::Deploy;
  return ActionKind::Change;
}

bool helm_certain(Args args) {
  // A post-renderer is a program of the caller's choice run over the manifests.
  if (kubeconfig_given(args) || has_prefix_arg(args, "--post-renderer", 15)) return false;
  // Has to follow the post-renderer test: helm() answers Deploy for `upgrade r c --post-renderer
  // ./x`, and this line would then call it certain.
  if (helm(args) != ActionKind::Change) return true;
  const auto first = leading_operands(args, kHelmCertainValues).first;
  // Reads that were turned down end here as well: `status r -o out.txt` is Change, and status is
  // not in this list, so it is not certain.
  return first && one_of(*first, {"delete", "rollback", "uninstall"});
}

}  // namespace tovrel::broker::action_kind
