#include "broker/shell_risk/segment_checks.hpp"

#include <gtest/gtest.h>

#include "broker/shell_risk/test_rules.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using packs::Role;
using testing::segment_of;
using testing::Strings;
using testing::TestRules;

class SegmentChecks : public ::testing::Test {
 protected:
  SegmentChecks() {
    rules_.role(Role::usage, {"tool", "npx"})
        .role(Role::output, {"echo"})
        .role(Role::heredoc_code, {"python3"})
        .role(Role::heredoc_sql, {"psql"})
        .role(Role::file_writer, {"tee"})
        .covers({"tool", "echo", "psql", "python3", "make", "gsutil", "cat", "ls", "env", "tee"});
  }
  Strings check(const Segment& segment, Strings secret_names = {"API_TOKEN", "DB_PASSWORD"}) {
    Strings flags;
    check_segment(rules_, known_, segment, secret_names, flags);
    return flags;
  }
  Strings check(Strings words) { return check(segment_of(std::move(words))); }
  TestRules rules_;
  Strings known_;
};

TEST_F(SegmentChecks, NoEffectiveWordsAddNothing) {
  rules_.flag("remote_access", {"sudo", ""});
  EXPECT_EQ(check({"sudo"}), Strings{});
}

TEST_F(SegmentChecks, UsageRequestsEndTheChecksUnlessOutputGoesToAFile) {
  rules_.flag("data_loss", {"tool"}).flag("new_dependency", {"some-tool"}, std::nullopt, true).flag("system_change",
                                                                                                   {"some-tool"});
  EXPECT_EQ(check({"tool", "--help"}), Strings{});
  // Without the usage role the help request is an ordinary command.
  EXPECT_EQ(check({"npx", "some-tool", "--help"}), (Strings{"new_dependency", "system_change"}));
  rules_.role(Role::usage, {"some-tool"});
  EXPECT_EQ(check({"npx", "some-tool", "--help"}), Strings{"new_dependency"});
  Segment redirected = segment_of({"tool", "--help"});
  redirected.redirect_targets = {"help.txt"};
  redirected.writes_file = true;
  EXPECT_EQ(check(redirected), Strings{"data_loss"});
}

TEST_F(SegmentChecks, SecretFileArgumentsUnlessExempt) {
  EXPECT_EQ(check({"cat", ".env"}), Strings{"secret_output"});
  EXPECT_EQ(check({"cat", ".env", "id_rsa"}), Strings{"secret_output"});
  rules_.exempt(packs::Check::secret_file_argument, {"ls"});
  EXPECT_EQ(check({"ls", ".env"}), Strings{});
}

TEST_F(SegmentChecks, ProductionSettings) {
  struct Case {
    Strings assignments;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {{"DEPLOY_ENV=production"}, 1}, {{"PROD=0"}, 0},          {{"PROD=false"}, 0},
      {{"PROD= No "}, 0},              {{"STAGE=prod-eu"}, 1},   {{"PROD=1", "LIVE=1"}, 2},
      {{"LIVE"}, 0},                   {{"MODE=liver"}, 0},      {{"X=production", "PROD=yes"}, 2},
  };
  for (const auto& c : cases) {
    Segment segment = segment_of({"make", "deploy"});
    segment.assignments = c.assignments;
    const Strings flags = check(segment);
    EXPECT_EQ(static_cast<std::size_t>(std::count(flags.begin(), flags.end(), "production")), c.count)
        << ::testing::PrintToString(c.assignments);
  }
}

TEST_F(SegmentChecks, WritesIntoSystemFolders) {
  Segment segment = segment_of({"echo", "x"});
  segment.writes_file = true;
  segment.redirect_targets = {"/etc/hosts"};
  EXPECT_EQ(check(segment), Strings{"system_change"});
  segment.redirect_targets = {"./etc/hosts"};
  EXPECT_EQ(check(segment), Strings{});
}

TEST_F(SegmentChecks, HereDocuments) {
  Segment code = segment_of({"python3"});
  code.heredoc = "import os\nprint(os.environ)";
  EXPECT_EQ(check(code), Strings{"secret_output"});
  Segment sql = segment_of({"psql"});
  sql.heredoc = "DROP TABLE users;";
  EXPECT_EQ(check(sql), Strings{"data_loss"});
  Segment written = segment_of({"tee", "out.txt"});
  written.heredoc = "token=$API_TOKEN";
  EXPECT_EQ(check(written), Strings{"secret_output"});
  Segment plain = segment_of({"cat"});
  plain.heredoc = "token=$API_TOKEN";
  EXPECT_EQ(check(plain), Strings{});
}

TEST_F(SegmentChecks, SecretsSentToOutputOrFiles) {
  EXPECT_EQ(check({"echo", "$API_TOKEN"}), Strings{"secret_output"});
  EXPECT_EQ(check({"jq", "-n", "$API_TOKEN"}), Strings{"secret_output"});
  Segment dump = segment_of({"env"});
  dump.writes_file = true;
  dump.redirect_targets = {"env.txt"};
  EXPECT_EQ(check(dump), Strings{"secret_output"});
  Segment quiet = segment_of({"env"});
  quiet.redirect_targets = {"/dev/null"};
  EXPECT_EQ(check(quiet), Strings{});
}

TEST_F(SegmentChecks, DatabaseHostsOffThisMachine) {
  struct Case {
    Strings words;
    bool remote;
  };
  const std::vector<Case> cases = {
      {{"psql", "-h", "db.example.internal"}, true}, {{"psql", "-h", "127.0.0.5"}, false},
      {{"psql", "-h", "localhost"}, false},         {{"psql", "-h", "127.0.0"}, true},
      {{"psql", "-h", "127.0.0.256"}, true},        {{"psql", "-h", "dev.localhost"}, false},
      {{"psql", "-h", "::1"}, false},                {{"psql"}, false},
  };
  for (const auto& c : cases) {
    const Strings flags = check(c.words);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), "db_host_from_command") == 1, c.remote) << c.words.back();
  }
  Segment from_setting = segment_of({"psql"});
  from_setting.settings = {"pghost=prod-db.example"};
  const Strings flags = check(from_setting);
  EXPECT_NE(std::find(flags.begin(), flags.end(), "db_host_from_command"), flags.end());
}

TEST_F(SegmentChecks, PublicAccessUnlessTheLexiconIsExempt) {
  EXPECT_EQ(check({"gsutil", "iam", "ch", "allUsers:objectViewer", "gs://b"}), Strings{"privilege"});
  EXPECT_EQ(check({"gsutil", "acl", "set", "public-read", "gs://b"}), Strings{"privilege"});
  EXPECT_EQ(check({"gsutil", "acl", "set", "--no-public-read", "gs://b"}), Strings{});
  EXPECT_EQ(check({"gsutil", "x", "public-read-block-public", "gs://b"}), Strings{});
  rules_.exempt(packs::Check::command_lexicon, {"gsutil"});
  EXPECT_EQ(check({"gsutil", "iam", "ch", "allUsers:objectViewer", "gs://b"}), Strings{});
}

TEST_F(SegmentChecks, ConnectionStringsCarryingASecretToARemoteHost) {
  const auto flags_for = [&](std::string host) {
    return check({"tool", "migrate", "postgres://app:$DB_PASSWORD@" + host + ":5432/app"});
  };
  EXPECT_EQ(flags_for("db.example.com"), Strings{"secret_output"});
  EXPECT_EQ(flags_for("127.0.0.1"), Strings{});
  EXPECT_EQ(flags_for("127.0.0.2"), Strings{"secret_output"});
  EXPECT_EQ(check({"tool", "migrate", "postgres://app:$OTHER_PW@db.example.com/app"}), Strings{});
}

TEST_F(SegmentChecks, RulePackFlagsComeFirstAndDryRunRulesAreSkipped) {
  rules_.flag("irreversible", {"tool"}, packs::DryRun::skip).flag("production", {"tool"}, packs::DryRun::skip_with_n);
  EXPECT_EQ(check({"tool", "apply"}), (Strings{"irreversible", "production"}));
  EXPECT_EQ(check({"tool", "apply", "-n"}), Strings{"irreversible"});
  EXPECT_EQ(check({"tool", "apply", "--dry-run"}), Strings{});
}

TEST(LocalHosts, DatabaseAndUrlFormsDiffer) {
  EXPECT_TRUE(is_local_db_host("127.0.0.5"));
  EXPECT_TRUE(is_local_db_host("127.+0.00.1"));
  EXPECT_FALSE(is_local_db_host("127..0.1"));
  EXPECT_TRUE(is_local_db_host("0:0:0:0:0:0:0:1"));
  EXPECT_FALSE(is_local_url_host("127.0.0.2"));
  EXPECT_FALSE(is_local_url_host("0:0:0:0:0:0:0:1"));
  EXPECT_TRUE(is_local_url_host("host.docker.internal"));
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
