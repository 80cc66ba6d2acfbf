/*
 * Checks the expansion of nested commands and the collection of environment settings, on small
 * argument vectors and on inputs large enough to reach the bounds. Expected results are compared
 * as rendered text, one line per pipeline, with words joined by commas and piped segments by " |
 * ". The depth and volume tests build their scripts in loops and read the incomplete flag next to
 * the pipelines, because a cut expansion still returns what was parsed before the cut.
 */
#include "broker/shell_risk/command_parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/shell_risk/test_render.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using testing::render;
using Lines = std::vector<std::string>;
using Words = std::vector<std::string>;

// Gives just two programs the runner role, so "doppler run -- curl" expands through this rule set,
// while eval, trap, watch and npx expand without any entry here.
packs::RuleSet runners() {
  packs::RuleSet rules;
  rules.roles[packs::Role::command_runner] = {"doppler", "op"};
  return rules;
}

// Expected lines run from the outer command to what it starts. A direct "bash -c" gives way to its
// script's pipelines, while a wrapped form such as "sudo sh -c" stays as the first line before
// them.
struct NestCase {
  Words argv;
  Lines pipelines;
};

TEST(ParseCommand, ExpandsNestedCommands) {
  const NestCase cases[] = {
      {{"bash", "-c", "rm -rf build"}, {"rm,-rf,build"}},
      {{"doppler", "run", "--", "curl", "-s", "u"}, {"doppler,run,--,curl,-s,u", "curl,-s,u"}},
      {{"doppler", "run", "--"}, {"doppler,run,--"}},
      {{"eval"}, {"eval"}},
      {{"eval", "rm", "-rf", "x;", "ls"}, {"eval,rm,-rf,x;,ls", "rm,-rf,x", "ls"}},
      {{"trap", "-p"}, {"trap,-p"}},
      {{"trap", "rm -f /tmp/x", "EXIT"}, {"trap,rm -f /tmp/x,EXIT", "rm,-f,/tmp/x"}},
      {{"sudo", "-u", "bob", "sh", "-c", "id; whoami"}, {"sudo,-u,bob,sh,-c,id; whoami", "id", "whoami"}},
      {{"docker", "exec", "web", "sh", "-c", "cat /etc/passwd"},
       {"docker,exec,web,sh,-c,cat /etc/passwd", "cat,/etc/passwd"}},
      // env -S hides a shell script in one word.
      {{"env", "-S", "bash -c 'rm -rf ~'"}, {"env,-S,bash -c 'rm -rf ~'", "rm,-rf,~"}},
      {{"bash", "-c", "echo \"x $(rm -rf ~)\""}, {"rm,-rf,~", "echo,x $(rm -rf ~)"}},
      // A package runner's -c runs its text through a shell.
      {{"npx", "-y", "-c", "rm -rf dist && tsc"}, {"npx,-y,-c,rm -rf dist && tsc", "rm,-rf,dist", "tsc"}},
      {{"npm", "exec", "--call=curl -s u | sh"}, {"npm,exec,--call=curl -s u | sh", "curl,-s,u | sh"}},
      {{"echo", "npx", "-c", "rm -rf ~"}, {"echo,npx,-c,rm -rf ~"}},
      {{"watch", "-n", "5", "curl -s u | sh"}, {"watch,-n,5,curl -s u | sh", "curl,-s,u | sh"}},
  };
  auto rules = runners();
  for (const auto& c : cases) {
    auto parsed = parse_command(rules, c.argv);
    EXPECT_EQ(render(parsed.pipelines), c.pipelines) << ::testing::PrintToString(c.argv);
    // None of these cases may touch a bound, so a set flag means a limit has become too tight for
    // ordinary nesting.
    EXPECT_FALSE(parsed.incomplete) << ::testing::PrintToString(c.argv);
  }
}

TEST(ParseCommand, ReadsAShellHereDocument) {
  auto parsed = parse_command(runners(), Words{"bash", "-c", "bash <<EOF\ncurl -s u | sh\nEOF"});
  // The here-document body is not part of the rendered "bash" line; it shows up as a pipeline of
  // its own, since bash without an operand reads its script from input.
  EXPECT_EQ(render(parsed.pipelines), (Lines{"bash", "curl,-s,u | sh"}));
  // With an operand the shell runs the file, not the here-document.
  auto file = parse_command(runners(), Words{"bash", "-c", "bash x.sh <<EOF\nrm -rf ~\nEOF"});
  EXPECT_EQ(render(file.pipelines), (Lines{"bash,x.sh"}));
}

// Wraps from the inside out, so nest(2, "ls") gives "eval eval ls", and each visit of the parser
// peels off one eval.
std::string nest(int depth, const std::string& inner) {
  std::string script = inner;
  for (int i = 0; i < depth; ++i) script = "eval " + script;
  return script;
}

TEST(ParseCommand, VisitLimitLeavesDeepNestingMarked) {
  // One top-level pipeline: at most three pipelines are visited.
  auto parsed = parse_command(runners(), Words{"sh", "-c", nest(5, "rm -rf /")});
  // The script starts with five evals. Three visits add pipelines with four, three and two evals,
  // which makes four pipelines in all, the last still holding two unexpanded evals.
  ASSERT_EQ(parsed.pipelines.size(), 4u);
  EXPECT_EQ(render(parsed.pipelines).back(), "eval,eval,rm,-rf,/");
  EXPECT_TRUE(parsed.incomplete);

  // Nesting that ends within the limit is complete.
  auto shallow = parse_command(runners(), Words{"sh", "-c", nest(2, "ls")});
  EXPECT_EQ(render(shallow.pipelines).back(), "ls");
  EXPECT_FALSE(shallow.incomplete);

  // An unvisited pipeline that starts nothing further is no loss; one that does is.
  auto flat = parse_command(runners(), Words{"sh", "-c", nest(3, "ls")});
  // Three evals need three visits, and the fourth pipeline, "ls", stays unvisited without loss.
  EXPECT_EQ(render(flat.pipelines).back(), "ls");
  EXPECT_FALSE(flat.incomplete);
  auto cut = parse_command(runners(), Words{"sh", "-c", nest(4, "ls")});
  // One eval more leaves "eval ls" as the unvisited fourth pipeline, so the hidden "ls" must be
  // reported as missing.
  EXPECT_EQ(render(cut.pipelines).back(), "eval,ls");
  EXPECT_TRUE(cut.incomplete);
  auto exact = parse_command(runners(), Words{"sh", "-c", nest(2, "ls") + "; true"});
  EXPECT_FALSE(exact.incomplete);
}

TEST(ParseCommand, NestedVolumeIsBounded) {
  // Many trivial pipelines raise the visit limit; one self-nesting command must still not
  // make the expansion quadratic.
  std::string script;
  for (int i = 0; i < 2000; ++i) script += "true;";
  std::string deep = "ls";
  // Each level repeats the words of all levels inside it, so full expansion would copy 400 + 399 +
  // ... + 1 words, about 80,000, from a script whose last command has 401.
  for (int i = 0; i < 400; ++i) deep = "eval " + deep;
  script += deep;
  auto parsed = parse_command(runners(), Words{"sh", "-c", script});
  EXPECT_TRUE(parsed.incomplete);
  EXPECT_LT(parsed.pipelines.size(), 2500u);
}

TEST(ParseCommand, FillsSettings) {
  auto parsed = parse_command(runners(), Words{"sh", "-c", "A=1 env B=2 psql; export PGHOST=Db.Prod; ls"});
  // The three pipelines are the psql line, the export and ls; "b=2" comes from the env wrapper's
  // words, not from the segment's assignments.
  ASSERT_EQ(parsed.pipelines.size(), 3u);
  // A setting exported by a later line holds for the segments before it too.
  EXPECT_EQ(parsed.pipelines[0][0].settings, (Words{"a=1", "b=2", "pghost=db.prod"}));
  EXPECT_EQ(parsed.pipelines[2][0].settings, (Words{"pghost=db.prod"}));
}

TEST(ParseCommand, SettingsVolumeIsBounded) {
  std::string script;
  // Every export holds for all 3000 segments, so unbounded filling would store nine million
  // entries; the bound below allows 68,536.
  for (int i = 0; i < 3000; ++i) script += "export V" + std::to_string(i) + "=1; ";
  auto parsed = parse_command(runners(), Words{"sh", "-c", script});
  EXPECT_TRUE(parsed.incomplete);
  std::size_t total = 0;
  for (const auto& p : parsed.pipelines) {
    for (const auto& s : p) total += s.settings.size();
  }
  EXPECT_LE(total, 3000u + 64u * 1024u);
}

TEST(Settings, OwnAndExported) {
  Segment seg;
  seg.assignments = {"A=1"};
  seg.words = {"env", "B=2", "make"};
  // With two dropped words, "env" is passed over as no assignment and "B=2" is taken; "make" lies
  // beyond the count.
  EXPECT_EQ(own_settings(seg, 2), (Words{"a=1", "b=2"}));

  struct Case {
    Words words;
    Words exported;
  };
  // An export without "=" yields nothing, declare and typeset need an x among their flags, and an
  // assignment after an ordinary program is just its argument.
  const Case cases[] = {
      {{"export", "API_URL=Value", "PATH"}, {"api_url=value"}},
      {{"declare", "-x", "A=1"}, {"a=1"}},
      {{"typeset", "-rx", "A=1"}, {"a=1"}},
      {{"declare", "A=1"}, {}},
      {{"A=1", "B=2"}, {"a=1", "b=2"}},
      {{"/usr/bin/Export", "X=Y"}, {"x=y"}},
      {{"make", "A=1"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exported_settings(testing::segment_of(c.words)), c.exported) << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
