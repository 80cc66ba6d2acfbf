// The Decisions detail as the owner meets it at the window's default size, clicked as a hand
// clicks: the card of a cloud agent's run with its Deny and Allow Once bar, and the sheet that
// disconnects the agent of a run waiting on this computer. Runs wait in the app's real approval
// queue, each registered by a broker-like thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/approval_queue/queue.hpp"
#include "broker/decision_log/route_diagnostics.hpp"
#include "broker/run/question.hpp"
#include "desktop/ui/decisions/model.hpp"
#include "desktop/ui/kit/accessible_window.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "owner/flows/check_dialog.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/window_texts.hpp"
#include "vault/testing/records_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using broker::approvals::AnswerKind;
using broker::approvals::Outcome;
using broker::approvals::PendingRun;

constexpr std::string_view kCardsPassphrase = "correct horse battery staple";

// A run that asks the owner, waiting on its own thread as the broker's run does.
class AskingRun {
 public:
  AskingRun(broker::approvals::ApprovalQueue& queue, PendingRun run, std::uint64_t agent,
            broker::approvals::Clock::duration timeout = 120s)
      : queue_(queue) {
    broker::approvals::Digest baseline;
    baseline.fill(static_cast<std::uint8_t>(agent + 7));
    const auto request = broker::run::request_digest(run);
    answer_ = std::async(std::launch::async, [&queue, run = std::move(run), agent, request, baseline, timeout]() mutable {
      return queue.wait_for_question(std::move(run), agent, request, baseline, timeout, [] { return true; });
    });
  }
  AskingRun(const AskingRun&) = delete;
  AskingRun& operator=(const AskingRun&) = delete;
  // A test that stopped early denies what still waits, so its thread ends now.
  ~AskingRun() {
    if (!answer_.valid()) return;
    for (const auto& r : queue_.pending()) (void)queue_.deny(r.id);
  }
  // The outcome once the owner settled the run; none when it timed out or nothing came.
  std::optional<Outcome> settled() {
    if (answer_.wait_for(30s) != std::future_status::ready) return std::nullopt;
    const auto o = answer_.get();
    if (const auto* s = std::get_if<broker::approvals::Settled>(&o)) return s->outcome;
    return std::nullopt;
  }

 private:
  broker::approvals::ApprovalQueue& queue_;
  std::future<broker::approvals::WaitOutcome> answer_;
};

class DecisionCardsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app().owner.session.create_file((h_.home() / "v.db").string(), kCardsPassphrase));
    ASSERT_TRUE(app().owner.session.unlock_checked(kCardsPassphrase, false, 0, 2));
    ASSERT_NE(app().approvals(), nullptr);
    {
      auto guard = app().session().unlocked();
      ASSERT_TRUE(guard);
      agent_ = static_cast<std::uint64_t>(vault::testing::add_agent(**guard, "claude"));
    }
    app().place_ = Decisions{};
    h_.ui_frame();
  }

  DesktopApp& app() { return h_.app(); }
  broker::approvals::ApprovalQueue& queue() { return *app().approvals(); }

  PendingRun run(std::vector<std::string> command, std::string request = {}) {
    PendingRun r;
    r.agent = "claude";
    r.command = std::move(command);
    r.cwd = "/work/shop";
    r.user_request = std::move(request);
    r.question.item_ids = {1};
    r.question.items = {broker::approvals::QuestionItem{1, "Stripe key", false, false, false}};
    r.question.valid_answers = {AnswerKind{}, AnswerKind{AnswerKind::Tag::Disconnect}};
    return r;
  }
  PendingRun cloud(std::vector<std::string> command, std::string request) {
    PendingRun r = run(std::move(command), std::move(request));
    r.question.headline = static_cast<std::uint8_t>(broker::route_diagnostics::ReasonKind::CloudAgent);
    r.question.valid_answers = {AnswerKind{}};
    return r;
  }
  // Frames until the queue holds `count` runs and the detail shows the first; generous.
  bool shown_waiting(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      h_.ui_frame();
      if (queue().pending().size() >= count && app().ui_state().decisions.selected) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string shown() const {
    std::string out;
    for (const auto& n : ui::kit::access_list()) out += " [" + n.label + "]";
    return out;
  }
  bool click(std::string_view label) {
    if (h_.click(label)) {
      h_.ui_frames(2);
      return true;
    }
    ADD_FAILURE() << "no " << label << " among" << shown();
    return false;
  }
  // The right edge of the text or widget named `name` in the last frame, in window points.
  std::optional<float> right_edge(std::string_view name) const {
    for (const auto& n : ui::kit::accessible_window("Tovrel", {}).nodes) {
      if (n.name == name) return n.x + n.width;
    }
    return std::nullopt;
  }
  bool agent_revoked() {
    auto guard = app().session().unlocked();
    if (!guard) return false;
    auto agents = (*guard)->list_agents();
    if (!agents) return false;
    for (const auto& a : *agents) {
      if (a.id == agent_) return a.revoked;
    }
    return true;  // no longer listed at all
  }

  testing::WindowTexts texts_;
  testing::DesktopHarness h_;
  std::uint64_t agent_ = 0;
};

TEST_F(DecisionCardsWindow, ACloudRunsCardSaysWhatItSendsAndAHandsDenyRefusesIt) {
  AskingRun asking(queue(), cloud({"deploy", "--prod"}, "   "), agent_);
  ASSERT_TRUE(shown_waiting(1));
  EXPECT_TRUE(texts_.shows("claude wants to use Stripe key")) << shown();
  EXPECT_TRUE(texts_.shows("No request given")) << "a request of spaces is none";
  EXPECT_TRUE(texts_.shows("Not verified"));
  EXPECT_TRUE(texts_.shows("Remote"));
  EXPECT_FALSE(texts_.shows("Sends To")) << "the command names no host";
  EXPECT_TRUE(texts_.shows("deploy --prod"));
  ASSERT_TRUE(click("Deny"));
  EXPECT_EQ(asking.settled(), Outcome::Denied);
}

TEST_F(DecisionCardsWindow, ACloudRunThatSendsToAHostNamesItAndAllowOnceAsksTheOwnerFirst) {
  AskingRun asking(queue(), cloud({"curl", "https://api.stripe.com/v1/charges"}, " charge the order "), agent_);
  ASSERT_TRUE(shown_waiting(1));
  EXPECT_TRUE(texts_.shows("Sends To")) << shown();
  EXPECT_TRUE(texts_.shows("api.stripe.com"));
  EXPECT_TRUE(texts_.shows("\"charge the order\""));
  // Each row's value is laid out from the card's right edge, as the Sends To row's is.
  const auto edge = right_edge("api.stripe.com");
  ASSERT_TRUE(edge);
  for (const char* value : {"Development", "Remote", "Not verified"}) {
    const auto at = right_edge(value);
    ASSERT_TRUE(at) << value;
    EXPECT_NEAR(*at, *edge, 1.0f) << value << " does not end at the card's right edge";
  }
  ASSERT_TRUE(click("Allow Once"));
  ASSERT_TRUE(app().owner_dialog()) << "an allow needs the owner check: " << app().status_text;
  EXPECT_TRUE(app().owner_dialog()->request.is<owner_check::req::ApproveRun>());
  EXPECT_EQ(queue().pending().size(), 1u) << "nothing is allowed before the check passes";
}

TEST_F(DecisionCardsWindow, ARunsQuestionBodyNamesWhatItKnowsAndLeavesOutWhatItLacks) {
  using broker::approvals::QuestionItem;
  PendingRun named = run({"deploy"}, "ship the fix");
  named.agent_request = "deploy everything";
  named.question.items = {QuestionItem{1, "Stripe key", true, true, false}, QuestionItem{2, "Mail key", false, true, false},
                          QuestionItem{3, "Ops key", false, true, false}};
  PendingRun bare = run({"make", "test"});
  bare.question.items.clear();
  bare.question.item_ids.clear();
  const auto count = [](std::string_view name) {
    int n = 0;
    for (const auto& node : ui::kit::accessible_window("Tovrel", {}).nodes) n += node.name == name ? 1 : 0;
    return n;
  };
  {
    SCOPED_TRACE("three credentials, the first also in production, and a request");
    AskingRun asking(queue(), named, agent_);
    ASSERT_TRUE(shown_waiting(1));
    EXPECT_TRUE(texts_.shows("This request needs your approval.")) << shown();
    EXPECT_TRUE(texts_.shows("Stripe key: environment unknown"));
    EXPECT_FALSE(texts_.shows("Mail key: environment unknown")) << "only the first unconfirmed credential is named";
    EXPECT_EQ(count("Production"), 1);
    EXPECT_EQ(count("Environment unknown"), 2) << "a production credential shows only its Production capsule";
    EXPECT_TRUE(texts_.shows("\"ship the fix\" (from the agent)"));
    EXPECT_TRUE(texts_.shows("The agent sent a different request: \"deploy everything\""));
    EXPECT_TRUE(texts_.shows("The bouncer gate needs your answer for this run."));
  }
  ASSERT_TRUE(queue().pending().empty());
  {
    SCOPED_TRACE("no credential, no variable, no request");
    AskingRun asking(queue(), bare, agent_);
    ASSERT_TRUE(shown_waiting(1));
    h_.ui_frames(2);
    EXPECT_TRUE(texts_.shows("Action")) << shown();
    EXPECT_TRUE(texts_.shows("Project"));
    EXPECT_FALSE(texts_.shows("Credential"));
    EXPECT_FALSE(texts_.shows("Variables"));
    EXPECT_FALSE(texts_.shows("Sends to")) << "the command names no host";
    EXPECT_FALSE(texts_.shows("What the agent says you asked"));
  }
}

TEST_F(DecisionCardsWindow, TheDisconnectSheetCancelsByHandAndItsDisconnectDeniesAndRevokesTheAgent) {
  AskingRun asking(queue(), run({"deploy"}), agent_);
  ASSERT_TRUE(shown_waiting(1));
  ASSERT_TRUE(click("More answers for this question"));
  ASSERT_TRUE(click("Disconnect claude\u2026"));
  EXPECT_TRUE(texts_.shows("Disconnect claude?")) << shown();
  ASSERT_TRUE(click("Cancel"));
  EXPECT_FALSE(app().ui_state().decisions.disconnect);
  EXPECT_FALSE(texts_.shows("Disconnect claude?"));
  EXPECT_EQ(queue().pending().size(), 1u) << "Cancel leaves the run waiting";
  EXPECT_FALSE(agent_revoked());

  ASSERT_TRUE(click("More answers for this question"));
  ASSERT_TRUE(click("Disconnect claude\u2026"));
  ASSERT_TRUE(click("Disconnect"));
  EXPECT_EQ(app().status_text, "claude is disconnected. Its token does not work.");
  EXPECT_EQ(asking.settled(), Outcome::Denied);
  EXPECT_TRUE(agent_revoked());
  EXPECT_FALSE(texts_.shows("Disconnect claude?"));
}

TEST_F(DecisionCardsWindow, DisconnectPressedAfterTheRunTimedOutChangesNothingAndSaysSo) {
  AskingRun asking(queue(), run({"deploy"}), agent_, 3s);
  ASSERT_TRUE(shown_waiting(1));
  ASSERT_TRUE(click("More answers for this question"));
  ASSERT_TRUE(click("Disconnect claude\u2026"));
  ASSERT_TRUE(texts_.shows("Disconnect claude?"));
  for (int i = 0; i < 1000 && !queue().pending().empty(); ++i) {
    h_.ui_frame();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(queue().pending().empty()) << "the run did not time out";
  h_.ui_frames(2);
  ASSERT_TRUE(texts_.shows("Disconnect claude?")) << "the sheet stays until the owner closes it";
  ASSERT_TRUE(click("Disconnect"));
  EXPECT_EQ(app().status_text, "The run timed out before your answer. Nothing was approved or opened.");
  EXPECT_FALSE(texts_.shows("Disconnect claude?"));
  EXPECT_FALSE(agent_revoked()) << "a run that left changes nothing";
}

}  // namespace
}  // namespace tovrel::desktop
