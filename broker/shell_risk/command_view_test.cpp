/*
 * Checks the view built from a segment in two ways: which arguments remain after the leading
 * options, and what each text and list holds for a segment with every source filled. Expected
 * texts are spelled out in full, so the order of joining and the choice of lower-casing are fixed
 * too. Borrowed lists are checked by address, not by content.
 */
#include "broker/shell_risk/command_view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/shell_risk/shell_words.hpp"
#include "broker/shell_risk/test_render.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using testing::segment_of;
using Words = std::vector<std::string>;

// The host list is static because the returned view keeps pointing at it after this function ends.
packs::Command view_of(const Segment& segment, const Words& effective, const Words& secrets = {}) {
  static const Words kNoHosts;
  return command(kNoHosts, segment, effective, secrets);
}

TEST(CommandView, RestSkipsLeadingOptions) {
  struct Case {
    Words words;
    Words rest;
  };
  // Among the edges are a compose call without a subcommand, which keeps its options, a value
  // option with no value, and an unknown option that stops the skipping.
  const Case cases[] = {
      {{"kubectl", "-n", "prod", "--context", "x", "delete", "pod", "p"}, {"delete", "pod", "p"}},
      {{"git", "-C", "dir", "status"}, {"status"}},
      {{"git", "-c", "x=y", "--no-pager", "push", "origin"}, {"push", "origin"}},
      {{"npm", "--prefix=dir", "run", "build"}, {"run", "build"}},
      {{"cargo", "+nightly", "-q", "build"}, {"build"}},
      {{"docker", "compose", "-f", "a.yml", "up", "-d"}, {"compose", "up", "-d"}},
      {{"docker", "compose", "-f", "a.yml"}, {"compose", "-f", "a.yml"}},
      {{"docker", "--context", "remote", "compose", "-p", "x", "down"}, {"compose", "down"}},
      {{"docker-compose", "-f", "a.yml", "up"}, {"up"}},
      {{"aws", "--profile"}, {}},
      {{"terraform", "-chdir=infra", "apply"}, {"apply"}},
      {{"make", "--unknown", "all"}, {"--unknown", "all"}},
      {{"rm", "-rf", "X"}, {"-rf", "x"}},
  };
  for (const auto& c : cases) {
    // The temporary segment is gone after this statement, so the borrowed lists of v must not be
    // read; the check uses just the words cut by rest_of.
    auto v = view_of(segment_of(c.words), c.words);
    EXPECT_EQ(v.words, c.rest) << ::testing::PrintToString(c.words);
  }
}

TEST(CommandView, TextsAndBorrowedLists) {
  Segment seg;
  seg.assignments = {"PGHOST=Db"};
  seg.words = {"sudo", "-u", "pg", "/usr/bin/PSQL", "-c", "SELECT $TOKEN"};
  seg.redirect_targets = {"Out.txt"};
  seg.heredoc = "Body\n";
  seg.settings = {"pghost=db"};
  // Drops "sudo -u pg", which is why program and raw_program differ below.
  Words effective = effective_argv(seg);
  Words secrets{"TOKEN"};
  Words hosts{"api.example"};
  auto v = command(hosts, seg, effective, secrets);
  EXPECT_EQ(v.program, "psql");
  EXPECT_EQ(v.raw_program, "sudo");
  EXPECT_EQ(v.args, (Words{"-c", "select $token"}));
  EXPECT_EQ(v.words_text, "-c select $token");
  EXPECT_EQ(v.text, "/usr/bin/PSQL -c SELECT $TOKEN");
  EXPECT_EQ(v.lower_text, "/usr/bin/psql -c select $token");
  // Joined in the order assignments, words, redirect targets, here-document, with the wrapper
  // words kept and the body's newline preserved.
  EXPECT_EQ(v.segment_text, "pghost=db sudo -u pg /usr/bin/psql -c select $token out.txt body\n");
  // Equal data pointers prove that the list is borrowed; equal contents would also pass for a
  // copy.
  EXPECT_EQ(v.raw_argv.data(), seg.words.data());
  EXPECT_EQ(v.effective_argv.data(), effective.data());
  EXPECT_EQ(v.known_hosts.data(), hosts.data());
  EXPECT_EQ(v.settings.data(), seg.settings.data());
  EXPECT_TRUE(v.word_refs_secret);

  auto empty = command(hosts, Segment{}, Words{}, secrets);
  EXPECT_EQ(empty.program, "");
  EXPECT_EQ(empty.raw_program, "");
  EXPECT_TRUE(empty.words.empty());
  EXPECT_FALSE(empty.word_refs_secret);
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
