/*
 * Drives the queue's answers against a run that really waits on a second thread, then reads what
 * that wait returned. ask starts the wait and keeps the run as the queue holds it, proof builds an
 * owner proof that matches it, and outcome collects the settled result. Most refusals are tried on
 * a run that still waits, and a final valid answer shows that they recorded nothing. The last
 * tests check message texts, answer kinds and run comparison without a waiting run.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "broker/approval_queue/queue.hpp"
#include "broker/testing/queue_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::approvals {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Project project() { return Project{"git:p", "p", "/work/p"}; }

// Item 7 is confirmed and item 8 is not, which makes 8 the only item whose environment can be
// corrected. The tests below rely on these two ids.
PendingRun production_run() {
  PendingRun run;
  run.agent = "claude";
  run.command = {"fly", "deploy"};
  run.cwd = "/work/p";
  run.purpose = "deploy";
  run.question.item_ids = {7, 8};
  run.question.project = project();
  run.question.action = ActionKind::Deploy;
  run.question.production = true;
  run.question.items = {{7, "fly token", true, false, false}, {8, "db", false, true, false}};
  run.question.valid_answers = {AnswerKind{AnswerKind::Tag::Once}, AnswerKind::production(ActionKind::Deploy),
                                AnswerKind{AnswerKind::Tag::CorrectEnvironment}};
  return run;
}

// Keeps the same items, so item 8 is still unconfirmed, but the question offers neither the
// production answer nor the correction.
PendingRun project_run() {
  PendingRun run = production_run();
  run.question.production = false;
  run.question.valid_answers = {AnswerKind{AnswerKind::Tag::Once}, AnswerKind::in_project(ActionKind::Deploy)};
  return run;
}

// A queue with one run waiting on its own thread; `asked` is the run as the queue holds it.
class WaitingRun : public ::testing::Test {
 protected:
  // wait blocks until the run is answered, so it runs on its own thread. Tests must answer with
  // asked_ and not with the run they built, because approval compares the whole run with the one
  // the queue holds.
  void ask(PendingRun run, std::optional<FirstUseOffer> first_use = std::nullopt,
           std::optional<EvaluationOffer> evaluation = std::nullopt, bool keyed = true) {
    std::optional<WaitKey> key;
    // 42 is the agent that an evaluation offer must name, and digest(1) is the request digest that
    // proof() repeats. With keyed false the wait gets no key.
    if (keyed) key = WaitKey{42, digest(1), digest(2)};
    result_ = std::async(std::launch::async, [this, run = std::move(run), first_use = std::move(first_use),
                                              evaluation = std::move(evaluation), key]() mutable {
      return queue_.wait(std::move(run), std::move(first_use), std::move(evaluation), key, 10s, kAlwaysValid);
    });
    // Polls for up to 400 times 5 ms, about 2 seconds, which is well within the 10 seconds of the
    // wait.
    for (int i = 0; i < 400 && queue_.pending().empty(); ++i) std::this_thread::sleep_for(5ms);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(queue_.pending().size(), 1u);
    asked_ = queue_.pending()[0];
  }

  // `age` moves the issue time back, so a test can present an old proof without sleeping.
  ApprovalProof proof(ApprovalAction action, Clock::duration age = 0s) const {
    ApprovalProof p;
    p.action = std::move(action);
    p.issued_at = Clock::now() - age;
    p.request_digest = digest(1);
    p.channel = 0;
    return p;
  }

  // Blocks until the waiting thread returns, so call it after an answer was accepted. It can be
  // called once, since get() empties the future.
  Settled outcome() {
    auto o = result_.get();
    EXPECT_TRUE(std::holds_alternative<Settled>(o));
    return std::holds_alternative<Settled>(o) ? std::get<Settled>(o) : Settled{};
  }

  // Ends a wait that a test left open, so the fixture's thread always finishes.
  void TearDown() override {
    // Must come before the wait on the future, which would otherwise last until the run's own
    // timeout. After outcome() the future is no longer valid and is skipped.
    queue_.invalidate_all();
    if (result_.valid()) result_.wait();
  }

  // Declared before result_ and so destroyed after it. A future from std::async waits for its
  // thread when destroyed, so the queue outlives the thread that uses it.
  ApprovalQueue queue_;
  PendingRun asked_;
  std::future<WaitOutcome> result_;
};

TEST_F(WaitingRun, ProofFreshnessBoundary) {
  ask(project_run());
  // One second over the limit. The refusal leaves the run waiting, so the same run serves for the
  // attempts below.
  EXPECT_EQ(queue_.approve(proof(actions::ApproveRun{asked_}, 61s)), std::unexpected(ApproveError::StaleCheck));
  // This proof is new, so only the callback can make it stale; the next one does the same for the
  // window's generation.
  auto window_gone = proof(actions::ApproveRun{asked_});
  window_gone.window_proof_valid = [] { return false; };
  EXPECT_EQ(queue_.approve(std::move(window_gone)), std::unexpected(ApproveError::StaleCheck));
  auto generation_moved = proof(actions::ApproveRun{asked_});
  generation_moved.window_generation_current = [] { return false; };
  EXPECT_EQ(queue_.approve(std::move(generation_moved)), std::unexpected(ApproveError::StaleCheck));
  // Just inside the 60 seconds.
  EXPECT_TRUE(queue_.approve(proof(actions::ApproveRun{asked_}, 60s - 200ms)).has_value());
  const auto settled = outcome();
  EXPECT_EQ(settled.outcome, Outcome::Approved);
  // The channel is the one set in proof(), carried through to the waiter.
  EXPECT_EQ(settled.channel, 0);
}

TEST_F(WaitingRun, ApprovalMustNameTheRunAsItWaits) {
  ask(project_run());
  // Keeps the id and changes the command, which shows that the id alone does not identify what was
  // approved.
  PendingRun other_command = asked_;
  other_command.command = {"fly", "destroy"};
  EXPECT_EQ(queue_.approve(proof(actions::ApproveRun{other_command})), std::unexpected(ApproveError::Changed));
  // The run is right and only the digest differs, so the refusal comes from the question record.
  auto other_request = proof(actions::ApproveRun{asked_});
  other_request.request_digest = digest(9);
  EXPECT_EQ(queue_.approve(std::move(other_request)), std::unexpected(ApproveError::Changed));
  EXPECT_EQ(queue_.approve(proof(actions::Other{})), std::unexpected(ApproveError::WrongAction));
  // The run carries no remember offer, so there is no pattern to keep.
  EXPECT_EQ(queue_.approve(proof(actions::RememberRun{asked_})), std::unexpected(ApproveError::NoPattern));

  EXPECT_TRUE(queue_.deny(asked_.id));
  // The same proof content would have passed before the denial. Now the reason is that an answer
  // exists, and the waiter still receives the denial.
  EXPECT_EQ(queue_.approve(proof(actions::ApproveRun{asked_})), std::unexpected(ApproveError::RunAnswered));
  EXPECT_EQ(outcome().outcome, Outcome::Denied);
}

TEST_F(WaitingRun, ProjectAndProductionAnswers) {
  ask(production_run());
  struct Case {
    ApprovalAction action;
    ApproveError error;
  };
  // Each case breaks one rule for a production Deploy question: an answer without production,
  // another action kind, and another project.
  const std::vector<Case> refused = {
      {actions::ApproveForAllAgents{asked_, project(), ActionKind::Deploy}, ApproveError::NeedsProduction},
      {actions::AllowProduction{asked_, project(), ActionKind::Change}, ApproveError::CannotRemember},
      {actions::AllowProduction{asked_, Project{"git:q", "q", "/work/q"}, ActionKind::Deploy},
       ApproveError::CannotRemember},
  };
  for (const auto& c : refused) EXPECT_EQ(queue_.approve(proof(c.action)), std::unexpected(c.error));
  // The same root written with a trailing and a doubled separator is the same project.
  EXPECT_TRUE(queue_.approve(proof(actions::AllowProduction{asked_, Project{"git:p", "p", "/work//p/"}, ActionKind::Deploy}))
                  .has_value());
  const auto settled = outcome();
  EXPECT_EQ(settled.outcome, Outcome::Approved);
  ASSERT_TRUE(settled.project_choice.has_value());
  // The flag comes from the action the owner chose, and the run was refused above when the two did
  // not agree.
  EXPECT_TRUE(settled.project_choice->production);
  EXPECT_EQ(settled.project_choice->action, ActionKind::Deploy);
}

TEST_F(WaitingRun, InProjectAnswerNeedsANonProductionQuestion) {
  ask(project_run());
  // The reverse of the test before: the production answer fails on a run without a production
  // credential.
  EXPECT_EQ(queue_.approve(proof(actions::AllowProduction{asked_, project(), ActionKind::Deploy})),
            std::unexpected(ApproveError::NoProduction));
  // The project is right, but the question asks for Deploy and not Read.
  EXPECT_EQ(queue_.approve(proof(actions::ApproveForAllAgents{asked_, project(), ActionKind::Read})),
            std::unexpected(ApproveError::CannotRemember));
  EXPECT_TRUE(queue_.approve(proof(actions::ApproveForAllAgents{asked_, project(), ActionKind::Deploy})).has_value());
  const auto settled = outcome();
  ASSERT_TRUE(settled.project_choice.has_value());
  EXPECT_FALSE(settled.project_choice->production);
}

TEST_F(WaitingRun, RememberedApproval) {
  PendingRun run = project_run();
  // This offer is the only difference from the run that gives NoPattern above.
  run.remember = RememberOffer{"fly deploy", 2, 3};
  ask(std::move(run));
  EXPECT_TRUE(queue_.approve(proof(actions::RememberRun{asked_})).has_value());
  EXPECT_EQ(outcome().outcome, Outcome::ApprovedRemembered);
}

TEST_F(WaitingRun, FolderGrantWithoutOffer) {
  ask(project_run());
  // No first-use offer was registered with the wait, so the one inside the action counts for
  // nothing.
  EXPECT_EQ(queue_.approve(proof(actions::ApproveFirstUse{asked_, FirstUseOffer{"/work/p", {}, 0}, {}})),
            std::unexpected(ApproveError::NoFolderGrant));
}

class FolderGrant : public WaitingRun {
 protected:
  void SetUp() override {
    // Resolved first, so that the home folder and the offered folders have one spelling even if
    // the temporary folder is reached through a link.
    home_ = fs::canonical(dir_.path()) / "owner";
    fs::create_directories(home_ / "p");
  }
  // Items 7 and 9 have no declaration and need one each; item 8 brings its own. Two declarations
  // are therefore the right number.
  FirstUseOffer offer_in(const fs::path& folder) const {
    return FirstUseOffer{folder.string(),
                         {FirstUseItem{7, "fly token", std::nullopt},
                          FirstUseItem{8, "db", Declaration{"p", vault::agents::Environment::Development}},
                          FirstUseItem{9, "api", std::nullopt}},
                         0};
  }
  static FirstUseDeclaration declaring(std::uint64_t item) {
    return FirstUseDeclaration{Declaration{"p", vault::agents::Environment::Development, vault::agents::RiskLevel::Medium}, std::nullopt, std::nullopt, item};
  }
  tovrel::testing::TempDir dir_;
  fs::path home_;
};

TEST_F(FolderGrant, BroadFolderIsRefused) {
  // HOME is set to the offered folder itself. The declarations are the right ones for this offer,
  // so only the breadth of the folder is left to refuse it.
  tovrel::testing::ScopedEnv home("HOME", home_.string());
  ask(project_run(), offer_in(home_));
  EXPECT_EQ(queue_.approve(proof(actions::ApproveFirstUse{asked_, offer_in(home_), {declaring(7), declaring(9)}})),
            std::unexpected(ApproveError::NoFolderGrant));
}

TEST_F(FolderGrant, EveryNewCredentialNeedsOneDeclaration) {
  tovrel::testing::ScopedEnv home("HOME", home_.string());
  const auto offer = offer_in(home_ / "p");
  ask(project_run(), offer);
  // In order: item 9 is missing, item 8 is declared though it has a declaration, and item 7 is
  // declared twice.
  const std::vector<std::vector<FirstUseDeclaration>> mismatched = {
      {declaring(7)},
      {declaring(7), declaring(9), declaring(8)},
      {declaring(7), declaring(7), declaring(9)},
  };
  for (const auto& declarations : mismatched) {
    EXPECT_EQ(queue_.approve(proof(actions::ApproveFirstUse{asked_, offer, declarations})),
              std::unexpected(ApproveError::DeclarationMismatch));
  }
  auto other_offer = offer;
  // Folder and items stay equal, so this shows that the setting is part of the comparison with the
  // registered offer.
  other_offer.setting = 1;
  EXPECT_EQ(queue_.approve(proof(actions::ApproveFirstUse{asked_, other_offer, {declaring(9), declaring(7)}})),
            std::unexpected(ApproveError::Changed));
  // The declarations come in the reverse order of the items and still match.
  EXPECT_TRUE(queue_.approve(proof(actions::ApproveFirstUse{asked_, offer, {declaring(9), declaring(7)}})).has_value());
  const auto settled = outcome();
  EXPECT_EQ(settled.outcome, Outcome::ApprovedFolderGrant);
  ASSERT_TRUE(settled.grant.has_value());
  EXPECT_EQ(settled.grant->folder, (home_ / "p").string());
  EXPECT_EQ(settled.grant->declarations.size(), 2u);
}

TEST_F(WaitingRun, EvaluationApprovalChecksTheProposal) {
  // The agent, project, action and item ids repeat those of the waiting run and its key, because
  // each of them is compared. Each attempt below then departs from this proposal in one respect.
  EvaluationOffer offer;
  offer.agent = 42;
  offer.project = project();
  offer.action = ActionKind::Deploy;
  offer.items = {EvaluationItem{"fly token", EvaluationConfirmation{7, 3, 3, 2, {"api.fly.io"}}},
                 EvaluationItem{"db", EvaluationConfirmation{8, 5, 1, 0, {}}}};
  ask(project_run(), std::nullopt, offer);
  // Gives a new copy of the proposed confirmations on each call, so a change made for one case
  // does not reach the next.
  auto confirmations = [&] {
    return std::vector<EvaluationConfirmation>{offer.items[0].confirmation, offer.items[1].confirmation};
  };
  // Changes only the owner's confirmations. The offer inside the action stays equal to the
  // registered one, so a refusal comes from the confirmations.
  auto with = [&](auto change) {
    auto c = confirmations();
    change(c);
    return proof(actions::ApproveWithEvaluation{asked_, offer, c});
  };
  // In order: another revision, another host list, one confirmation too few, item 7 confirmed
  // twice with item 8 left out, and an id the offer does not list. The fourth has the right count,
  // so only the check for repeats catches it.
  const std::vector<ApprovalProof> changed = [&] {
    std::vector<ApprovalProof> list;
    list.push_back(with([](auto& c) { c[0].revision = 4; }));
    list.push_back(with([](auto& c) { c[1].hosts = {"db.example.com"}; }));
    list.push_back(with([](auto& c) { c.pop_back(); }));
    list.push_back(with([](auto& c) { c[1] = c[0]; }));
    list.push_back(with([](auto& c) { c[1].item_id = 99; }));
    return list;
  }();
  for (auto p : changed) EXPECT_EQ(queue_.approve(std::move(p)), std::unexpected(ApproveError::Changed));
  // Here the confirmations are right and the offer itself differs from the registered one.
  auto other_offer = offer;
  other_offer.command_binding = "fly deploy";
  EXPECT_EQ(queue_.approve(proof(actions::ApproveWithEvaluation{asked_, other_offer, confirmations()})),
            std::unexpected(ApproveError::Changed));
  // Nothing is changed in the confirmations; the ended session alone refuses the proof.
  auto session_gone = with([](auto&) {});
  session_gone.session_current = [] { return false; };
  EXPECT_EQ(queue_.approve(std::move(session_gone)), std::unexpected(ApproveError::Changed));

  // The owner's own classification may differ from the proposal.
  EXPECT_TRUE(queue_.approve(with([](auto& c) {
                       c[1].environment = 3;
                       c[1].risk = 2;
                     }))
                  .has_value());
  const auto settled = outcome();
  EXPECT_EQ(settled.outcome, Outcome::Approved);
  ASSERT_TRUE(settled.evaluation.has_value());
  // The value the owner entered is recorded, not the proposed one.
  EXPECT_EQ(settled.evaluation->confirmations[1].environment, 3);
}

TEST_F(WaitingRun, EvaluationApprovalWithoutOffer) {
  ask(project_run());
  // The missing registration is noticed before the contents are compared, so the answer is
  // NoEvaluation and not Changed.
  EXPECT_EQ(queue_.approve(proof(actions::ApproveWithEvaluation{asked_, EvaluationOffer{}, {}})),
            std::unexpected(ApproveError::NoEvaluation));
}

TEST_F(WaitingRun, ClassifyAndApproveOnlyTheFirstUnconfirmedItem) {
  ask(production_run());  // item 8 is the first unconfirmed one
  struct Case {
    std::uint8_t environment;
    std::uint64_t item;
  };
  // 2 and 0 are not accepted environments, and item 7 is already confirmed. Each proof names the
  // environment it is used with, so it is not the proof that fails.
  for (const Case c : {Case{2, 8}, Case{0, 8}, Case{1, 7}}) {
    EXPECT_FALSE(queue_.classify_and_approve(asked_, c.environment, c.item,
                                             proof(actions::ClassifyAndApprove{asked_, c.environment})));
  }
  // The proof must be for this environment.
  EXPECT_FALSE(queue_.classify_and_approve(asked_, 1, 8, proof(actions::ClassifyAndApprove{asked_, 3})));
  // The other accepted action, which names the run by id together with the item.
  EXPECT_TRUE(queue_.classify_and_approve(asked_, 1, 8, proof(actions::MarkDevelopment{asked_.id, 8})));
  const auto settled = outcome();
  EXPECT_EQ(settled.outcome, Outcome::Approved);
  EXPECT_EQ(settled.classification, (Classification{1, 8}));
}

TEST_F(WaitingRun, CorrectionRunsOnlyWhileOffered) {
  ask(production_run());
  // Counts how often the callback runs, so a refused call can be told from one that ran and lost
  // its result.
  int stored = 0;
  EXPECT_EQ(queue_.with_pending_development(asked_, 7, [&] { return ++stored; }), std::nullopt);
  EXPECT_EQ(queue_.with_pending_development(asked_, 8, [&] { return ++stored; }), std::optional<int>(1));
  // The id is unchanged, but the run no longer equals the waiting one, so the callback is not run.
  PendingRun changed = asked_;
  changed.cwd = "/elsewhere";
  EXPECT_EQ(queue_.with_pending_development(changed, 8, [&] { return ++stored; }), std::nullopt);
  EXPECT_EQ(stored, 1);
}

TEST_F(WaitingRun, CorrectionNeedsTheAnswerOnTheQuestion) {
  ask(project_run());  // offers no environment correction
  // Item 8 is unconfirmed in this run too, so the missing answer is what stops the callback.
  EXPECT_EQ(queue_.with_pending_development(asked_, 8, [] { return true; }), std::nullopt);
}

TEST_F(WaitingRun, BlankCommentIsRecordedEmpty) {
  // Waits without a key, which shows that a denial needs no request digest.
  ask(project_run(), std::nullopt, std::nullopt, /*keyed=*/false);
  EXPECT_TRUE(queue_.deny_with_comment(asked_.id, " \n\t "));
  const auto settled = outcome();
  EXPECT_EQ(settled.outcome, Outcome::Denied);
  EXPECT_EQ(settled.comment, "");
}

TEST(ApproveError, EverySentenceSaysNothingWasApproved) {
  // Goes by number, so an error placed after NeedsProduction is not checked. The sentences that
  // end in "approved or opened." do not contain the exact text looked for.
  for (int e = 0; e <= static_cast<int>(ApproveError::NeedsProduction); ++e) {
    EXPECT_NE(message(static_cast<ApproveError>(e)).find("Nothing was approved."), std::string_view::npos) << e;
  }
}

TEST(AnswerKind, TextsAndEquality) {
  EXPECT_EQ(AnswerKind::in_project(ActionKind::Read).text(), "in_project:read");
  EXPECT_NE(AnswerKind::in_project(ActionKind::Read), AnswerKind::in_project(ActionKind::Change));
  // The action kind counts only for answers that carry one; Once equals Once whatever kind is
  // stored with it.
  EXPECT_EQ((AnswerKind{AnswerKind::Tag::Once, ActionKind::Read}), (AnswerKind{AnswerKind::Tag::Once, ActionKind::Delete}));
  // Each text must parse and then be written back unchanged.
  for (const char* text : {"once", "in_project:deploy", "production:delete", "never_for_agent", "always_ask_for_agent",
                           "disconnect", "correct_environment"}) {
    const auto kind = AnswerKind::parse(text);
    ASSERT_TRUE(kind.has_value()) << text;
    EXPECT_EQ(kind->text(), text);
  }
  // Parsing is case-sensitive, and an answer that carries an action kind needs one after the
  // colon.
  EXPECT_FALSE(AnswerKind::parse("in_project:Read").has_value());
  EXPECT_FALSE(AnswerKind::parse("production:").has_value());
}

TEST(BaselineCopy, IgnoresOnlyTheFieldsThatDoNotDecideJoining) {
  PendingRun a = project_run();
  PendingRun b = a;
  b.id = 3;
  b.question.id = 3;
  b.risk = "high";
  b.remember = RememberOffer{"x", 1, 2};
  b.question.why = "why";
  b.question.headline = 5;
  // Full equality still sees these differences, so the next line shows what baseline_copy removes.
  EXPECT_NE(a, b);
  EXPECT_EQ(baseline_copy(a), baseline_copy(b));
  // A change inside an item does count, even in the baseline copies.
  b.question.items[0].always_ask = true;
  EXPECT_NE(baseline_copy(a), baseline_copy(b));
}

}  // namespace
}  // namespace tovrel::broker::approvals
