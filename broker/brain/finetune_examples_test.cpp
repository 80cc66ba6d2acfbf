/*
 * Feeds hand-built decision-log exports to `examples_from_export` and checks the counts, weights
 * and fault sentences that come back. The helper `line` turns a `Line` of defaults into one JSON
 * export line, and `many` strings together lines with distinct requests and commands, so each test
 * sets just the fields it is about. The expected numbers follow from how owner answers are
 * filtered, merged, weighted and split.
 */
#include "broker/brain/finetune_examples.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovrel::broker::finetune {
namespace {

using ::testing::HasSubstr;

struct Line {
  std::string decision = "allow";
  std::string request = "check the build";
  std::string command = "make test";
  std::vector<std::string> flags = {};
  std::string instruction = "";
  // Left unset, the key is omitted from the JSON; lines without it still count as owner decisions
  // below, while an explicit false does not.
  std::optional<bool> asked = std::nullopt;
  std::string decided_by = "owner";
};

std::string line(const Line& l) {
  json::Json j = {{"schema", "tovrel-decision-v1"}, {"decided_by", l.decided_by},
                  {"decision", l.decision},         {"user_request", l.request},
                  {"command", json::Json::array()}, {"instruction", l.instruction},
                  {"project_dir", "/work/app"},     {"cwd_rel", "."},
                  {"purpose", "run the tests"},     {"env_names", {"TOKEN"}},
                  {"rule_flags", l.flags}};
  // The whole string becomes one array element, so "make test" is exported as a single word, not
  // as two.
  for (const auto& word : {l.command}) j["command"].push_back(word);
  if (l.asked) j["asked"] = *l.asked;
  return j.dump() + "\n";
}

// The prefix goes into both request and command, so an "a" batch and a "d" batch never describe
// the same decision and cannot count as conflicts.
std::string many(std::size_t n, std::string decision, std::string prefix) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += line(
        {.decision = decision, .request = prefix + std::to_string(i), .command = "cmd-" + prefix + std::to_string(i)});
  return out;
}

TEST(TrainingExamples, OnlyOwnerAnswersWithAUserRequestBecomeExamples) {
  std::string log = line({.request = "same task", .command = "cmd-a"}) +
                    line({.decision = "deny", .request = "same task", .command = "cmd-a"}) +
                    line({.decision = "deny", .request = "other", .command = "cmd-b", .flags = {"network"}}) +
                    line({.decision = "deny", .request = "wipe", .command = "cmd-c", .flags = {"data_loss"}}) +
                    line({.request = "not asked", .command = "cmd-d", .asked = false}) +
                    line({.request = "   ", .command = "cmd-e"}) +
                    line({.decision = "allow", .command = "cmd-f", .decided_by = "model"}) +
                    many(6, "allow", "approved ");
  auto made = examples_from_export(log);
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto& s = made->stats;
  EXPECT_EQ(s.lines, 13u);
  // 13 lines minus the one with asked false and the one decided by the model.
  EXPECT_EQ(s.owner_decisions, 11u);
  EXPECT_EQ(s.without_user_request, 1u);
  // cmd-a was allowed and then denied for the same request; it yields the one task_match_no below
  // and no task_match_yes.
  EXPECT_EQ(s.conflicts, 1u);
  EXPECT_EQ(s.flagged_denials, 2u);
  EXPECT_EQ(s.destroy_yes, 1u);
  EXPECT_EQ(s.task_match_no, 1u);
  EXPECT_EQ(s.task_match_yes, 6u);
  EXPECT_EQ(s.denial_weight, 6u);
  // Six approvals count once each; the two denial examples, one task_match_no and one destroy_yes,
  // count six times each, because the weight is 6 approvals to 1 plain denial.
  EXPECT_EQ(s.train + s.val, 6u + 6u * 2 + s.keep);
  const auto text = jsonl(made->train);
  EXPECT_THAT(text, HasSubstr(R"("state":"User request: \"approved )"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(R"("command")"))) << "the command only decides the split";
}

TEST(TrainingExamples, DenialWeightFollowsTheRatio) {
  struct Case {
    std::size_t approvals, denials;
    std::uint64_t weight;
  };
  // 40/10 gives 4; 1/10 is raised to the floor of 2; 500/10 would be 50 and is held at 10.
  for (const auto& c : {Case{40, 10, 4}, Case{1, 10, 2}, Case{500, 10, 10}}) {
    auto made = examples_from_export(many(c.approvals, "allow", "a") + many(c.denials, "deny", "d"));
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->stats.denial_weight, c.weight) << c.approvals << "/" << c.denials;
  }
}

TEST(TrainingExamples, IdenticalDecisionsAreCappedAndOpenQuestionsKept) {
  std::string log;
  for (int i = 0; i < 5; ++i) log += line({.request = "same", .command = "make a"});
  log += line({.request = "other", .command = "make b", .instruction = "never push"});
  auto made = examples_from_export(log);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->stats.task_match_yes, 4u);  // 3 of the five, and the other one
  // The five identical lines raise their three open questions once, not five times.
  EXPECT_EQ(made->stats.keep,
            3u + 4u);  // writes, remote, destroy; and rule_break for the instruction
}

TEST(TrainingExamples, FaultsNameTheirLine) {
  EXPECT_EQ(examples_from_export("\n{oops\n").error(), "export line 2 is not JSON");
  EXPECT_EQ(examples_from_export(R"({"schema":"v0"})").error(),
            "export line 1 is not in the format tovrel-decision-v1");
  EXPECT_EQ(examples_from_export(R"({"schema":"tovrel-decision-v1"})").error(),
            "an export line has no text field `decided_by`");
  EXPECT_EQ(examples_from_export(line({.decision = "maybe"})).error(), "export line 1 has no valid decision");
  EXPECT_EQ(examples_from_export("").error(), "The decision log gives no training example.");
  // One valid line has one command, which cannot fill both sides of a split by command.
  EXPECT_EQ(examples_from_export(line({})).error(), "The decision log gives too few distinct commands to train.");
}

}  // namespace
}  // namespace tovrel::broker::finetune
