/*
 * Holds the two digests to their layout from two sides. Bytes is a second, separate encoder with
 * which the tests write out the expected input by hand and hash it, and a table of single changes
 * shows which digest each field moves. The last test checks the answer kind texts, which are
 * themselves hashed into the question digest, in both directions.
 */
#include "questions/approval_records/digest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/crypto.hpp"

namespace tovrel::companion::digest {
namespace {

using broker::approvals::QuestionItem;
using broker::approvals::RememberOffer;
using vault::ActionKind;

// The table of changes relies on these values: it swaps and splits the two command words, resets
// the project, edits the first item and replaces the second valid answer. The remember offer stays
// empty so that adding one is a change.
PendingRun sample_run() {
  PendingRun run;
  run.id = 77;
  run.agent = "claude";
  run.command = {"git", "push"};
  run.cwd = "/work/app";
  run.env_names = {"GITHUB_TOKEN"};
  run.purpose = "publish";
  run.risk = "changes a remote";
  run.user_request = "push it";
  run.request_source = "mcp";
  run.agent_request = "run git push";
  run.question.id = 5;
  run.question.item_ids = {3};
  run.question.project = broker::approvals::Project{"app", "App", "/work/app"};
  run.question.items = {QuestionItem{3, "GitHub", true, false, true}};
  run.question.action = ActionKind::Deploy;
  run.question.production = true;
  run.question.why = "production item";
  run.question.valid_answers = {AnswerKind{AnswerKind::Tag::Once}, AnswerKind::in_project(ActionKind::Deploy)};
  return run;
}

// An encoding written out by hand, to hold the digests to the stated layout.
struct Bytes {
  std::vector<std::uint8_t> out;
  // Writes the low n bytes of v, highest first, so be(2, 4) gives 0, 0, 0, 2. Returning itself
  // lets the calls be chained in the order the fields are hashed.
  Bytes& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& lp(std::string_view s) {
    be(s.size(), 8);
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& byte(std::uint8_t b) {
    out.push_back(b);
    return *this;
  }
};

TEST(RunDigest, FollowsTheLengthPrefixedLayoutWithAndWithoutARememberOffer) {
  PendingRun run;
  run.id = 1;
  run.agent = "a";
  // The empty second word still counts: the list is written as count 2, then "ls", then a length
  // of zero.
  run.command = {"ls", ""};
  run.cwd = "/";
  Bytes none;
  none.lp("tovrel-companion-run-v1").be(1, 8).lp("a").be(2, 8).lp("ls").lp("").lp("/").be(0, 8);
  // Purpose, risk, user request, request source and agent request, each empty and so only an
  // eight-byte zero length.
  for (int i = 0; i < 5; ++i) none.lp("");
  // Copied before the flag byte, since the two encodings are the same up to that point.
  Bytes offered = none;
  none.byte(0);
  // The two approval counts take four bytes each, unlike the eight-byte ids and lengths.
  offered.byte(1).lp("git push *").be(2, 4).be(3, 4);

  EXPECT_EQ(run_digest(run), tovrel::crypto::sha256(none.out));
  EXPECT_EQ(run_digest_hex(run), codec::hex_encode(tovrel::crypto::sha256(none.out)));
  run.remember = RememberOffer{"git push *", 2, 3};
  EXPECT_EQ(run_digest(run), tovrel::crypto::sha256(offered.out));
  // 32 bytes at two hex digits each.
  EXPECT_EQ(run_digest_hex(run).size(), 64u);
}

TEST(QuestionDigest, FollowsTheLayoutOfRunAndQuestion) {
  PendingRun run;
  run.question.id = 9;
  run.question.item_ids = {4, 5};
  run.question.items = {QuestionItem{4, "db", true, false, true}};
  run.question.action = ActionKind::Delete;
  run.question.valid_answers = {AnswerKind::production(ActionKind::Delete), AnswerKind{AnswerKind::Tag::Disconnect}};
  Bytes b;
  b.lp("tovrel-question-v2").be(0, 8).lp("").be(0, 8).lp("").be(0, 8);
  for (int i = 0; i < 5; ++i) b.lp("");
  // In order: no remember offer, question id 9, a count of 2 with ids 4 and 5, no project, the
  // action, not production, and an empty explanation.
  b.byte(0).be(9, 8).be(2, 8).be(4, 8).be(5, 8).byte(0).lp("delete").byte(0).lp("");
  b.be(1, 8).be(4, 8).lp("db").byte(1).byte(0).byte(1);
  b.be(2, 8).lp("production:delete").lp("disconnect");
  EXPECT_EQ(question_digest_v2(run), tovrel::crypto::sha256(b.out));

  // The root has a value here but must not appear in the expected bytes.
  run.question.project = broker::approvals::Project{"k", "Label", "/ignored"};
  Bytes p;
  p.lp("tovrel-question-v2").be(0, 8).lp("").be(0, 8).lp("").be(0, 8);
  for (int i = 0; i < 5; ++i) p.lp("");
  // Differs from the first encoding only at the project: the flag becomes 1 and the key and label
  // follow it.
  p.byte(0).be(9, 8).be(2, 8).be(4, 8).be(5, 8).byte(1).lp("k").lp("Label").lp("delete").byte(0).lp("");
  p.be(1, 8).be(4, 8).lp("db").byte(1).byte(0).byte(1);
  p.be(2, 8).lp("production:delete").lp("disconnect");
  EXPECT_EQ(question_digest_v2_hex(run), codec::hex_encode(tovrel::crypto::sha256(p.out)));
}

TEST(RunDigest, EveryFieldItCoversChangesItAndTheQuestionsFieldsDoNot) {
  using Change = std::function<void(PendingRun&)>;
  struct Case {
    const char* label;
    Change change;
    bool run_changes;  // the question digest changes in every case
  };
  // Each row alters one part of the run. Splitting "git", "push" into "gi", "tpush" keeps both the
  // joined letters and the word count, so only the length prefixes can tell the two apart.
  const std::vector<Case> cases = {
      {"the run id", [](PendingRun& r) { r.id += 1; }, true},
      {"the agent", [](PendingRun& r) { r.agent = "codex"; }, true},
      {"the order of two command words", [](PendingRun& r) { std::swap(r.command[0], r.command[1]); }, true},
      {"a command word split in two", [](PendingRun& r) { r.command = {"gi", "tpush"}; }, true},
      {"a trailing slash on the folder", [](PendingRun& r) { r.cwd += "/"; }, true},
      {"the environment names", [](PendingRun& r) { r.env_names.push_back("NPM_TOKEN"); }, true},
      {"the purpose", [](PendingRun& r) { r.purpose += "!"; }, true},
      {"the risk", [](PendingRun& r) { r.risk.clear(); }, true},
      {"the user request", [](PendingRun& r) { r.user_request = "x"; }, true},
      {"the request source", [](PendingRun& r) { r.request_source = "hook"; }, true},
      {"the agent request", [](PendingRun& r) { r.agent_request = "y"; }, true},
      {"a remember offer", [](PendingRun& r) { r.remember = RememberOffer{"git push", 0, 3}; }, true},
      {"the question id", [](PendingRun& r) { r.question.id += 1; }, false},
      {"the item ids", [](PendingRun& r) { r.question.item_ids.push_back(4); }, false},
      {"no project", [](PendingRun& r) { r.question.project.reset(); }, false},
      {"the project label", [](PendingRun& r) { r.question.project->label = "Other"; }, false},
      {"the action", [](PendingRun& r) { r.question.action = ActionKind::Change; }, false},
      {"the production flag", [](PendingRun& r) { r.question.production = false; }, false},
      {"the explanation", [](PendingRun& r) { r.question.why = "other"; }, false},
      {"an item's name", [](PendingRun& r) { r.question.items[0].name = "GitLab"; }, false},
      {"an item's unconfirmed flag", [](PendingRun& r) { r.question.items[0].unconfirmed = true; }, false},
      {"an item's always-ask flag", [](PendingRun& r) { r.question.items[0].always_ask = false; }, false},
      {"the valid answers", [](PendingRun& r) { r.question.valid_answers.pop_back(); }, false},
      {"the action of a valid answer",
       [](PendingRun& r) { r.question.valid_answers[1] = AnswerKind::in_project(ActionKind::Read); }, false},
  };
  const PendingRun base = sample_run();
  for (const Case& c : cases) {
    // A new copy for each row, so that changes do not add up.
    PendingRun changed = base;
    c.change(changed);
    // Compares two booleans, so a row fails when the run digest moves without need as well as when
    // it should move and does not.
    EXPECT_EQ(run_digest(changed) != run_digest(base), c.run_changes) << c.label;
    EXPECT_NE(question_digest_v2(changed), question_digest_v2(base)) << c.label;
  }
  // The project's root is not part of the question.
  PendingRun moved = base;
  moved.question.project->root = "/elsewhere";
  EXPECT_EQ(question_digest_v2(moved), question_digest_v2(base));
}

TEST(AnswerKindText, OnlyTheExactTextsParse) {
  // The refused rows cover wrong case, a space at either end, and a prefix with no action after
  // its colon.
  const std::vector<std::pair<std::string_view, std::optional<AnswerKind>>> cases = {
      {"once", AnswerKind{AnswerKind::Tag::Once}},
      {"in_project:read", AnswerKind::in_project(ActionKind::Read)},
      {"production:delete", AnswerKind::production(ActionKind::Delete)},
      {"never_for_agent", AnswerKind{AnswerKind::Tag::NeverForAgent}},
      {"always_ask_for_agent", AnswerKind{AnswerKind::Tag::AlwaysAskForAgent}},
      {"disconnect", AnswerKind{AnswerKind::Tag::Disconnect}},
      {"correct_environment", AnswerKind{AnswerKind::Tag::CorrectEnvironment}},
      {"Once", std::nullopt},
      {" once", std::nullopt},
      {"once ", std::nullopt},
      {"in_project:READ", std::nullopt},
      {"in_project:", std::nullopt},
      {"production:", std::nullopt},
      {"production:read ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(parse_answer_kind(text), kind) << text;
    if (kind) {
      // An accepted text must also come back unchanged, which keeps writing and parsing in step.
      EXPECT_EQ(answer_kind_text(*kind), text);
    }
  }
}

}  // namespace
}  // namespace tovrel::companion::digest
