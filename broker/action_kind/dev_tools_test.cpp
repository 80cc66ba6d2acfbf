/*
 * Pins down the answers of the git, gh, glab, docker, kubectl and helm rules with tables of
 * argument lists. expect_rules runs most of them; gh and glab share a table with its own row type
 * and loop, because their rules also take the program name. git and helm rows hold a kind and a
 * certainty flag, the others two bools. For docker the second bool is a known change, so a read
 * has false there; for gh, glab and kubectl it is certainty, so a read has true in both.
 */
#include "broker/action_kind/dev_tools.hpp"

#include <gtest/gtest.h>

#include "broker/action_kind/test_words.hpp"

namespace tovrel::broker::action_kind {
namespace {

// The two answers part where git() says Change: `bisect start` and `commit -m x` have the same
// kind, but just the second is on the lists of git_certain(). A read that is turned down, such as
// `log --output=patch.txt`, becomes Change and is not certain, because log is not on those lists.
TEST(ActionGitRulesTest, KindAndCertaintyOfAgentCommands) {
  // `push --no-verify origin main` has an f, but in a long option, so it stays a deploy. `stash
  // branch x` matches neither the deletes nor the reads and is not a listed change, so it is
  // uncertain. `a-sub-command-too-long` has 22 characters and fails the upper bound of 13.
  const std::vector<KindCase> cases = {
      {{"status"}, R, true},
      {{"status", "--short", "--branch"}, R, true},
      {{"log", "--oneline", "-n", "20"}, R, true},
      {{"log", "--ext-diff"}, C, false},
      {{"diff", "--open-files-in-pager=less"}, C, false},
      {{"log", "-p", "--output=patch.txt"}, C, false},
      {{"log", "|", "head"}, C, false},
      {{"show", "HEAD:src/main.cpp"}, R, true},
      {{"grep", "-n", "TODO"}, R, true},
      {{"grep", "-Oless", "x"}, C, false},  // runs a pager program
      {{"-C", "repo", "status"}, R, true},
      {{"--git-dir=.git", "--work-tree=.", "log"}, R, true},
      {{"--no-pager", "diff", "--stat"}, R, true},
      {{"-P", "log"}, R, true},
      {{"-c", "core.pager=x", "status"}, C, false},  // -c is not skipped: no sub-command
      {{"--exec-path=/tmp", "status"}, C, false},
      {{}, C, false},
      {{"ls-files", "-z"}, R, true},
      {{"rev-parse", "--abbrev-ref", "HEAD"}, R, true},
      {{"whatchanged"}, R, true},
      // push: forcing, pruning, mirroring or deleting refs is a delete.
      {{"push"}, P, true},
      {{"push", "-u", "origin", "feature/x"}, P, true},
      {{"push", "origin", "HEAD:refs/for/main"}, P, true},
      {{"push", "--follow-tags"}, P, true},
      {{"push", "--no-verify", "origin", "main"}, P, true},
      {{"push", "-f"}, D, true},
      {{"push", "-fu", "origin", "x"}, D, true},
      {{"push", "-uf", "origin", "x"}, D, true},
      {{"push", "--force"}, D, true},
      {{"push", "--force-with-lease=main:abc123"}, D, true},
      {{"push", "--force-if-includes"}, D, true},
      {{"push", "origin", "+main"}, D, true},
      {{"push", "origin", ":old-branch"}, D, true},
      {{"push", "--delete", "origin", "x"}, D, true},
      {{"push", "-d", "origin", "x"}, D, true},
      {{"push", "--mirror"}, D, true},
      {{"push", "--prune", "origin"}, D, true},
      // branch and tag
      {{"branch"}, R, true},
      {{"branch", "-a"}, R, true},
      {{"branch", "-vv"}, R, true},
      {{"branch", "--show-current"}, R, true},
      {{"branch", "new"}, C, true},
      {{"branch", "-m", "old", "new"}, C, true},
      {{"branch", "-D", "old"}, D, true},
      {{"branch", "--delete", "old"}, D, true},
      {{"branch", "-dr", "origin/old"}, D, true},     // a cluster holding -d
      {{"branch", "-uorigin/dev", "x"}, C, true},     // the d belongs to -u's value
      {{"tag"}, R, true},
      {{"tag", "-l"}, R, true},
      {{"tag", "--list", "v*"}, R, true},
      {{"tag", "v1.0"}, C, true},
      {{"tag", "-d", "v1.0"}, D, true},
      {{"tag", "-mdone", "v2"}, C, true},  // a message, not -d
      // stash, reflog, remote, worktree
      {{"stash"}, C, true},
      {{"stash", "list"}, R, true},
      {{"stash", "show", "-p"}, R, true},
      {{"stash", "pop"}, C, true},
      {{"stash", "drop"}, D, true},
      {{"stash", "clear"}, D, true},
      {{"stash", "branch", "x"}, C, false},
      {{"reflog"}, R, true},
      {{"reflog", "expire", "--all"}, D, true},
      {{"remote"}, R, true},
      {{"remote", "-v"}, R, true},
      {{"remote", "get-url", "origin"}, R, true},
      {{"remote", "add", "o", "url"}, C, true},
      {{"remote", "set-head", "origin", "-a"}, C, false},
      {{"worktree", "list"}, R, true},
      {{"worktree", "add", "../x"}, C, true},
      // config
      {{"config", "user.name", "x"}, C, true},
      {{"config", "--get", "user.name"}, R, true},
      {{"config", "--global", "--list"}, R, true},
      {{"config", "--get", "x", "--unset", "y"}, C, true},
      {{"config", "-e"}, C, false},
      {{"config", "--edit"}, C, false},
      // deletes and history rewrites
      {{"filter-branch"}, D, true},
      {{"filter-repo", "--path", "x"}, D, true},
      {{"clean", "-fdx"}, D, true},
      {{"update-ref", "-d", "refs/heads/x"}, D, true},
      {{"update-ref", "refs/heads/x", "abc"}, C, false},
      // changes with known effect unless they run programs or rewrite configuration
      {{"commit", "-m", "x"}, C, true},
      {{"add", "-A"}, C, true},
      {{"rm", "--cached", "f"}, C, true},  // two letters: no rule, but certain
      {{"rebase", "-i", "main"}, C, true},
      {{"rebase", "-x", "make"}, C, false},
      {{"rebase", "--exec=make", "main"}, C, false},
      {{"clone", "url"}, C, true},
      {{"clone", "-u", "x", "url"}, C, false},
      {{"clone", "-c", "core.sshCommand=x", "url"}, C, false},
      {{"clone", "--config", "x=y", "url"}, C, false},
      {{"fetch", "--upload-pack=x"}, C, false},
      {{"pull", "--rebase"}, C, true},
      {{"bisect", "start"}, C, false},
      {{"gc"}, C, false},
      {{"a-sub-command-too-long"}, C, false},
  };
  expect_rules(cases, git, git_certain);
}

// Positions matter because git() and git_certain() cut the remaining arguments at this index. In
// the first case `-C x` takes two words and `--no-pager` one, which gives 3.
TEST(ActionGitRulesTest, SubcommandComesAfterGlobalOptions) {
  EXPECT_EQ(git_subcommand(Words{"-C", "x", "--no-pager", "log"}), 3u);
  // An empty word is itself returned as the sub-command, and the search does not go on to log.
  // git() answers Change for it, since its length is below 3.
  EXPECT_EQ(git_subcommand(Words{"", "log"}), 0u);
  EXPECT_EQ(git_subcommand(Words{"--version"}), std::nullopt);
  EXPECT_EQ(git_subcommand(Words{"-C"}), std::nullopt);
}

// Keeps the program next to the arguments, since `api` can be a read for gh but not for glab.
// `program` is a view, so its text must outlive the row, as the string literals below do.
struct GhCase {
  std::string_view program;
  Words args;
  bool read;
  bool other;  // certain, or a known change
};

// A read is also certain in each row, because gh_certain() returns true as soon as gh() does. `pr
// merge 5` is false in both: pr is a listed group, but merge is not a listed verb. `release upload
// v1 f` fails too, as release accepts just create and delete as certain changes.
TEST(ActionGhRulesTest, ReadsAndCertainCommands) {
  const std::vector<GhCase> cases = {
      {"gh", {"pr", "list"}, true, true},
      {"gh", {"pr", "view", "5", "--json", "title"}, true, true},
      {"gh", {"pr", "checks"}, true, true},
      {"gh", {"pr", "create", "--fill"}, false, true},
      {"gh", {"pr", "merge", "5"}, false, false},
      {"gh", {"issue", "comment", "3", "-b", "x"}, false, true},
      {"gh", {"repo", "clone", "o/r"}, false, true},
      {"gh", {"release", "create", "v1"}, false, true},
      {"gh", {"release", "upload", "v1", "f"}, false, false},
      {"gh", {"release", "list"}, true, true},
      {"gh", {"secret", "set", "X"}, false, true},
      {"gh", {"run", "rerun", "1"}, false, false},
      {"gh", {"status"}, true, true},
      {"gh", {"search", "repos", "x"}, true, true},
      {"gh", {"auth", "status"}, true, true},
      {"gh", {"auth", "login"}, false, false},
      {"gh", {"auth", "token"}, false, false},
      {"gh", {}, false, false},
      // api: a read unless it sends another method or a body.
      {"gh", {"api", "repos/o/r"}, true, true},
      {"gh", {"api", "-XGET", "repos/o/r"}, true, true},
      {"gh", {"api", "--method", "get", "x"}, true, true},
      {"gh", {"api", "--method=Get", "x"}, true, true},
      {"gh", {"api", "x", "-X"}, true, true},  // no method word follows
      {"gh", {"api", "-H", "Accept: application/json", "x"}, true, true},
      {"gh", {"api", "-X", "POST", "x"}, false, false},
      {"gh", {"api", "--method=PATCH", "x"}, false, false},
      {"gh", {"api", "-XPUT", "x"}, false, false},
      {"gh", {"api", "x", "-f", "a=b"}, false, false},
      {"gh", {"api", "x", "-F", "n=1"}, false, false},
      {"gh", {"api", "x", "--raw-field=a=b"}, false, false},
      {"gh", {"api", "x", "--input", "body.json"}, false, false},
      {"gh", {"api", "x", "-fstate=closed"}, false, false},  // field with attached value
      {"gh", {"api", "graphql", "-Fquery=@q.graphql"}, false, false},
      {"gh", {"api", "-X", "delete", "x"}, false, true},
      {"gh", {"api", "-X", "DELETE", "x"}, false, true},
      {"gh", {"api", "--method=delete", "x"}, false, true},
      {"gh", {"api", "-XDELETE", "x"}, false, true},
      // glab
      {"glab", {"mr", "list"}, true, true},
      {"glab", {"ci", "view"}, true, true},
      {"glab", {"pipeline", "status"}, true, true},
      {"glab", {"mr", "create"}, false, true},
      {"glab", {"api", "projects"}, false, false},
      {"glab", {"api", "-X", "DELETE", "x"}, false, true},
  };
  for (const auto& c : cases) {
    // Adds the program and arguments to a failure message, which would otherwise not tell which
    // row of the loop went wrong.
    SCOPED_TRACE(std::string(c.program) + " " + shown(c.args));
    EXPECT_EQ(gh(c.program, c.args), c.read);
    // Runs even when the line above fails, since EXPECT_EQ does not end the test, so one run shows
    // both answers.
    EXPECT_EQ(gh_certain(c.program, c.args), c.other);
  }
}

// No row is true in both columns, but some are false in both: `run x` and `compose up -d` are on
// neither list, and `image` lacks its second word. `compose -p proj restart` needs -p to be a
// value option, so that restart and not proj is the second operand. `--config d ps` is no read
// because docker() tests for that option before it looks at operands.
TEST(ActionDockerRulesTest, ReadsAndKnownChanges) {
  const std::vector<BoolCase> cases = {
      {{"ps", "-a"}, true, false},
      {{"ps", "--format", "{{.Names}}"}, true, false},
      {{"compose", "ps"}, true, false},
      {{"compose", "-f", "dev.yml", "logs", "--tail", "50", "web"}, true, false},
      {{"logs", "-f", "web"}, true, false},
      {{"-H", "tcp://h:2375", "ps"}, true, false},
      {{"--context", "prod", "images"}, true, false},
      {{"image", "ls"}, true, false},
      {{"container", "ls", "-a"}, true, false},
      {{"network", "inspect", "n"}, true, false},
      {{"system", "df"}, true, false},
      {{"--config", "d", "ps"}, false, false},
      {{"--config=d", "ps"}, false, false},
      {{"image", "prune", "-f"}, false, true},
      {{"system", "prune", "-af"}, false, true},
      {{"volume", "rm", "v"}, false, true},
      {{"network", "create", "n"}, false, true},
      {{"compose", "-f", "x.yml", "down"}, false, true},
      {{"compose", "-p", "proj", "restart"}, false, true},
      {{"rmi", "img"}, false, true},
      {{"push", "img:tag"}, false, true},
      {{"stop", "web"}, false, true},
      {{"run", "x"}, false, false},
      {{"exec", "-it", "x", "sh"}, false, false},
      {{"compose", "up", "-d"}, false, false},
      {{"build", "-t", "x", "."}, false, false},
      {{"image"}, false, false},
      {{}, false, false},
  };
  expect_rules(cases, docker, docker_change);
}

// Either form of --kubeconfig turns `get pods` from a certain read into false in both columns.
// `config use-context x` is false in both as well: use-context is not a listed read, and config is
// not a listed change. In `scale --replicas 3 deploy/x` the first operand settles the answer, so
// the count plays no part.
TEST(ActionKubectlRulesTest, ReadsAndCertainCommands) {
  const std::vector<BoolCase> cases = {
      {{"get", "pods", "-n", "x"}, true, true},
      {{"-n", "prod", "get", "pods", "-o", "wide"}, true, true},
      {{"--context", "staging", "describe", "pod", "x"}, true, true},
      {{"logs", "-c", "app", "pod", "--tail", "100"}, true, true},
      {{"auth", "can-i", "get", "pods"}, true, true},
      {{"config", "current-context"}, true, true},
      {{"cluster-info"}, true, true},
      {{"cluster-info", "dump"}, false, false},
      {{"--kubeconfig=k", "get", "pods"}, false, false},
      {{"--kubeconfig", "k", "get", "pods"}, false, false},
      {{"config", "use-context", "x"}, false, false},
      {{"apply", "-f", "x.yaml"}, false, true},
      {{"-n", "prod", "delete", "pod", "x"}, false, true},
      {{"rollout", "restart", "deploy/x"}, false, true},
      {{"scale", "--replicas", "3", "deploy/x"}, false, true},
      {{"exec", "x", "--", "sh"}, false, false},
      {{"port-forward", "svc/x", "8080:80"}, false, false},
      {{}, false, false},
  };
  expect_rules(cases, kubectl, kubectl_certain);
}

// `install` is certain through its kind alone, while `uninstall r` is Change and needs the list in
// helm_certain(). `repo add x url` is Change by fallback and stays uncertain. `--kubeconfig=x
// list` loses both answers, because helm() returns Change before it looks at the operands.
TEST(ActionHelmRulesTest, KindAndCertainty) {
  const std::vector<KindCase> cases = {
      {{"list"}, R, true},
      {{"list", "-o", "json"}, R, true},
      {{"-n", "prod", "status", "r"}, R, true},
      {{"status", "r", "-o", "out.txt"}, C, false},  // output file
      {{"install", "r", "c"}, P, true},
      {{"upgrade", "--install", "r", "c", "-n", "x"}, P, true},
      {{"upgrade", "r", "c", "--post-renderer", "./x"}, P, false},
      {{"uninstall", "r"}, C, true},
      {{"--namespace", "prod", "rollback", "r", "1"}, C, true},
      {{"--kubeconfig=x", "list"}, C, false},
      {{"repo", "add", "x", "url"}, C, false},
      {{}, C, false},
  };
  expect_rules(cases, helm, helm_certain);
}

}  // namespace
}  // namespace tovrel::broker::action_kind
