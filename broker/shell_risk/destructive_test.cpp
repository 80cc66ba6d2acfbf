/*
 * Runs the destructive, release and dry-run checks against a small rule set built by the fixture.
 * Its two helpers turn an argument list into a view, run one check and return the flags that were
 * appended. The tables compare that list as a whole, so the order and the repeats of flags are
 * part of the expected result.
 */
#include "broker/shell_risk/destructive.hpp"

#include <gtest/gtest.h>

#include "broker/shell_risk/test_rules.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using packs::Role;
using testing::Strings;
using testing::TestRules;
using testing::Viewed;

class Destructive : public ::testing::Test {
 protected:
  Destructive() {
    // make is both a task runner and a covered program, so its rows show the first stage alone;
    // npm is not covered, so npm run db:drop is flagged once by the task name and once by the
    // general word list.
    rules_.role(Role::script_runner, {"bash"})
        .role(Role::task_runner, {"npm", "make"})
        .role(Role::no_dry_run, {"grep"})
        .covers({"prisma", "claimed", "make"});
  }
  Strings destructive(Strings argv) {
    Viewed v(std::move(argv));
    Strings flags;
    // This overload computes the command path itself, so the delegating call is tested along with
    // the checks.
    check_destructive(rules_, v.view, flags);
    return flags;
  }
  Strings release(Strings argv) {
    Viewed v(std::move(argv));
    Strings flags;
    check_release(rules_, v.view, flags);
    return flags;
  }
  TestRules rules_;
};

TEST_F(Destructive, FlagsScriptsMarkersTargetsSubcommandsAndSql) {
  struct Case {
    Strings argv;
    Strings flags;
  };
  // Many rows differ from a neighbour in one respect. For example, cache flush is flagged for
  // tool, but not for claimed or with --dry-run.
  const std::vector<Case> cases = {
      // The local and the generic checks may both flag a command.
      {{"./scripts/reset-db.sh"}, {"data_loss", "data_loss"}},
      {{"bash", "scripts/grant-admin.sh"}, {"privilege"}},
      {{"./make_owner.py"}, {"privilege"}},
      {{"make-admin"}, {}},
      {{"npx", "prisma", "db", "push", "--accept-data-loss"}, {"data_loss"}},
      {{"npm", "run", "db:drop"}, {"data_loss", "data_loss"}},
      {{"claimed", "run", "db:drop"}, {}},
      {{"make", "-n", "reset"}, {}},
      {{"make", "build", "--", "reset"}, {}},
      {{"make", "clean", "db-reset"}, {"data_loss"}},
      {{"tool", "cache", "flush"}, {"data_loss"}},
      {{"claimed", "cache", "flush"}, {}},
      {{"tool", "sync", "--delete-removed"}, {"data_loss"}},
      {{"tool", "cache", "flush", "--dry-run"}, {}},
      {{"tool", "deploy", "--yes"}, {"irreversible"}},
      {{"tool", "jobs", "retry", "all"}, {"irreversible"}},
      {{"tool", "retry"}, {}},
      {{"tool", "retry", "--yes"}, {"irreversible"}},
      {{"tool", "keys", "rotate"}, {"irreversible"}},
      {{"claimed", "run", "--sql=DROP TABLE users"}, {}},
      {{"tool", "run", "--sql=DROP TABLE users"}, {"data_loss"}},
      {{"tool", "run", "drop-table"}, {"data_loss"}},
      {{"tool", "run", "table-drop.sql"}, {}},
      {{"tool", "--query=select 1"}, {}},
      {{"tool", "exec", "begin; DELETE FROM t; commit"}, {"data_loss"}},
      {{"tool", "exec", "update t -- set\n where 1"}, {}},
      {{"tool", "exec", "grant all on db to bob"}, {"data_loss"}},
      {{"tool", "exec", "truncate logs x"}, {"data_loss"}},
      {{"tool", "exec", "create or replace view v as select 1"}, {"data_loss"}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the printed argv tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(destructive(c.argv), c.flags) << ::testing::PrintToString(c.argv);
}

TEST_F(Destructive, FlagsProductionTargetsAndMassSends) {
  struct Case {
    Strings argv;
    Strings flags;
  };
  const std::vector<Case> cases = {
      {{"tool", "deploy", "--env", "production"}, {"production"}},
      {{"tool", "deploy", "--env=prod-eu"}, {"production"}},
      {{"npm", "run", "build:prod"}, {}},
      {{"npm", "run", "build-prod"}, {}},
      {{"vite", "build", "--mode", "production"}, {"production"}},
      {{"vite", "build", "--mode=production"}, {}},
      {{"tool", "charge", "--key", "sk_live_abc"}, {"production"}},
      {{"tool", "deploy", "--env", "production", "--dry-run"}, {}},
      {{"tool", "notify", "--all-users"}, {"production"}},
      {{"tool", "list", "--all"}, {}},
      {{"tool", "send", "ann@corp.co"}, {"real_recipient"}},
      {{"tool", "send", "ann@corp.co", "--dry-run"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(release(c.argv), c.flags) << ::testing::PrintToString(c.argv);
}

TEST_F(Destructive, ProductionWordExemptionKeepsTheRecipientCheck) {
  // GoogleTest builds a new fixture for each test, so this exemption does not reach the other
  // tests.
  rules_.exempt(packs::Check::production_word, {"tool"});
  EXPECT_EQ(release({"tool", "deploy", "--env", "production"}), Strings{});
  EXPECT_EQ(release({"tool", "send", "--env", "prod", "ann@corp.co"}), Strings{"real_recipient"});
}

TEST_F(Destructive, DryRunWithDashNDependsOnTheProgram) {
  Viewed git({"git", "clean", "-n"});
  EXPECT_TRUE(is_dry_run(rules_, git.view, true));
  EXPECT_FALSE(is_dry_run(rules_, git.view, false));
  // grep has the no_dry_run role, so the call with true rejects even --dry-run, while the call
  // with false ignores the role and accepts it.
  Viewed grep({"grep", "-n", "x", "--dry-run"});
  EXPECT_FALSE(is_dry_run(rules_, grep.view, true));
  EXPECT_TRUE(is_dry_run(rules_, grep.view, false));
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
