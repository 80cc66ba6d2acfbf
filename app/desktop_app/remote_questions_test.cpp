// Another Mac's question in the Decisions place of the real app, against a relay of the
// test's own on loopback: the vault's questions team has a second Mac ("Studio"), which
// posts a sealed question for one of its waiting runs; this app's questions worker lists and
// opens it, the Decisions list shows it, and the owner answers it with the detail's buttons.
// The asking Mac then reads the answer from the relay, sealed and signed by this computer.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "desktop/companion_relay/questions_team.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "questions/answer.hpp"
#include "questions/card.hpp"
#include "questions/client.hpp"
#include "questions/envelope.hpp"
#include "sync/relay_client/call.hpp"
#include "sync/relay_client/devices.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_client/session.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/other_mac_team.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using broker::approvals::AnswerKind;
using sync::relay::member::Member;
using sync::relay_crypto::DeviceKey;
namespace envelope = questions::envelope;

using testing::unix_now;

// The run that waits on the asking Mac: one development credential in a project, offering
// allow once, the project rule and the three stricter answers.
broker::approvals::PendingRun asked_run() {
  broker::approvals::PendingRun run;
  run.id = 41;
  run.agent = "claude";
  run.command = {"npm", "run", "deploy"};
  run.cwd = "/home/ada/shop";
  run.question.id = 9;
  run.question.item_ids = {12};
  run.question.items = {broker::approvals::QuestionItem{12, "Stripe key", false, false, false}};
  run.question.project = broker::approvals::Project{"git:shop", "Shop", run.cwd};
  run.question.action = vault::ActionKind::Deploy;
  run.question.why = "The agent asks to deploy.";
  run.question.valid_answers = {AnswerKind{AnswerKind::Tag::Once, vault::ActionKind::Read},
                                AnswerKind::in_project(vault::ActionKind::Deploy),
                                AnswerKind{AnswerKind::Tag::NeverForAgent, vault::ActionKind::Read},
                                AnswerKind{AnswerKind::Tag::AlwaysAskForAgent, vault::ActionKind::Read},
                                AnswerKind{AnswerKind::Tag::Disconnect, vault::ActionKind::Read}};
  return run;
}

class RemoteQuestions : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.emplace(testing::OnRealPort{}, dir_.path() / "relay");
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    url_.emplace(*sync::relay_http::RelayUrl::parse(relay_->origin()));
    h_.emplace(testing::listed_deps());
    h_->clocks().set_unix_seconds(unix_now());  // the questions expire by the real clock
    testing::open_unlocked(*h_, h_->home() / "v.db", "Personal");
    ASSERT_NO_FATAL_FAILURE(make_team());
  }
  void TearDown() override {
    h_.reset();
    relay_.reset();
  }

  // This computer makes the vault's questions team; the asking Mac joins it with a device link.
  void make_team() {
    testing::OtherMacTeam made;
    ASSERT_NO_FATAL_FAILURE(testing::make_other_mac_team(app(), *relay_, *url_, asker_key_, "mac-asker", made));
    team_ = made.team;
    key_ = std::move(made.key);
    asker_ = std::move(made.other);
  }

  DesktopApp& app() { return h_->app(); }

  // The asking Mac posts a question for its waiting run, to be answered within `life` seconds.
  std::string ask(std::uint64_t life = 300) {
    const questions::client::QuestionsClient asking(asker_);
    const std::string qid = envelope::new_qid().value();
    const std::uint64_t expires = unix_now() + life;
    expires_ = expires;
    card_.emplace(envelope::Card::from_run(qid, "mac-asker", "Studio", unix_now(), asked_run()));
    const auto sealed = envelope::Sealed::make(
        key_->bytes(), envelope::card_aad(team_, qid, key_->key_id(), "member", expires), card_->to_plaintext()->bytes());
    EXPECT_TRUE(sealed && asking.post_question(qid, "member", expires, *sealed));
    app().questions_worker->wake();
    return qid;
  }

  // The answer the asking Mac reads for `qid`, as its kind word; empty while none came.
  std::string answered(const std::string& qid) {
    const questions::client::QuestionsClient asking(asker_);
    auto answers = asking.answers_with(qid, 0, std::chrono::seconds(0), nullptr);
    if (!answers || answers->answers.empty()) return {};
    std::vector<vault::TrustedDevice> devices;
    {
      auto slot = app().session().slot();
      std::lock_guard lock(slot->mutex);
      devices = slot->vault->trusted_devices().value();
    }
    std::vector<vault::questions::QuestionKey> keys;
    keys.push_back(key_->clone());
    auto read = questions::answer::read_answer(answers->answers[0], team_, qid, card_->digest, asked_run(), keys, devices);
    if (!read) return "unreadable";
    EXPECT_EQ(read->device.name, "Ada's Mac") << "signed by this computer";
    return std::string(read->choice.kind());
  }

  // Whole frames until `done`, for at most 30 s; the worker and the relay answer on their threads.
  template <class F>
  bool frames_until(F&& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      h_->ui_frame();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The list row of the asking Mac's question, once the worker opened it: its items, its
  // agent, project and asking Mac, and the time left.
  std::optional<std::string> row() {
    h_->ui_frame();
    for (const auto& n : ui::kit::access_list()) {
      if (n.label.starts_with("Stripe key, claude \u00b7 Shop \u00b7 from Studio, ")) return n.label;
    }
    return std::nullopt;
  }

  testing::TempDir dir_;
  std::optional<testing::LoopbackRelay> relay_;
  std::optional<sync::relay_http::RelayUrl> url_;
  std::optional<testing::DesktopHarness> h_;
  std::string team_;
  DeviceKey asker_key_ = *DeviceKey::generate();
  std::shared_ptr<Member> asker_;
  std::optional<vault::questions::QuestionKey> key_;
  std::optional<envelope::Card> card_;
  std::uint64_t expires_ = 0;  // of the last question asked
};

// Each answer of the detail's bar and menu reaches the asking Mac as its own kind; those
// that allow something go only after the owner confirmed on this computer.
TEST_F(RemoteQuestions, TheOwnerAnswersAnotherMacsQuestionFromTheDecisionsPlace) {
  struct Case {
    std::string name;
    std::vector<std::string> clicks;  // in order; the menu's items after "More answers…"
    bool owner_check;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"dismiss", {"Dismiss"}, false, "deny"},
      {"allow once", {"Allow"}, true, "approve_once"},
      {"never for the agent", {"More answers for this question", "Never for claude"}, false, "never_for_agent"},
      {"always ask", {"More answers for this question", "Always Ask for claude"}, false, "always_ask_for_agent"},
      {"disconnect", {"More answers for this question", "Disconnect claude\u2026", "Disconnect"}, false, "disconnect"},
  };
  app().place_ = Decisions{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string qid = ask();
    ASSERT_TRUE(frames_until([&] { return row().has_value(); })) << app().questions_view.remote_problem.value_or("");
    ASSERT_TRUE(h_->press(*row()));
    h_->ui_frames(2);
    EXPECT_TRUE(h_->find("Dismiss with comment")) << "the detail shows the question's answers";
    for (const auto& label : c.clicks) {
      ASSERT_TRUE(h_->press(label)) << label;
      h_->ui_frames(2);
    }
    if (c.owner_check) {
      ASSERT_TRUE(app().owner_dialog());
      EXPECT_TRUE(app().remote_sending.empty()) << "nothing goes before the owner confirmed";
      EXPECT_EQ(answered(qid), "");
      ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
    }
    std::string kind;
    ASSERT_TRUE(frames_until([&] { return !(kind = answered(qid)).empty(); })) << app().status_text;
    EXPECT_EQ(kind, c.kind);
    // The question says the answer went; the window's copy of the view has it from the next frame.
    EXPECT_TRUE(frames_until([&] {
      const auto& listed = app().questions_view.remote_questions;
      return app().remote_sending.empty() && listed.size() == 1 &&
             listed[0].status == std::string(questions::worker::kSentStatus);
    }));
    EXPECT_NE(app().status_tone, Tone::Error) << app().status_text;

    // The asking Mac settles its question: it leaves this computer's list.
    const questions::client::QuestionsClient asking(asker_);
    const std::string settled = R"({"outcome":"denied"})";
    auto body = envelope::Sealed::make(key_->bytes(), envelope::settle_aad(team_, qid, key_->key_id()),
                                       crypto::view(settled));
    ASSERT_TRUE(body && asking.settle(qid, *body));
    app().questions_worker->wake();
    ASSERT_TRUE(frames_until([&] { return !row(); }));
  }
}

// An answer that the question cannot take is refused on this computer and nothing is sent.
TEST_F(RemoteQuestions, AnAnswerTheQuestionDoesNotTakeSendsNothing) {
  app().place_ = Decisions{};
  const std::string qid = ask();
  ASSERT_TRUE(frames_until([&] { return row().has_value(); }));
  app().answer_remote_question(9999, envelope::choice::Deny{}, std::nullopt);
  EXPECT_EQ(app().status_text, "This question no longer waits on this computer.");
  // An allowing answer without the owner's check is refused by the send itself.
  app().answer_remote_question(app().questions_view.remote_questions.at(0).number, envelope::choice::ApproveOnce{},
                               std::nullopt);
  ASSERT_TRUE(frames_until([&] { return app().remote_sending.empty(); }));
  EXPECT_EQ(app().status_text, "Confirm with the passphrase to send this answer.");
  EXPECT_EQ(answered(qid), "");
}

// At the question's expiry second the question leaves this computer's window, and an answer the
// owner was giving then goes nowhere: a click that lands in that second, and a disconnect
// sheet that was open when the second came.
TEST_F(RemoteQuestions, AnAnswerGivenAtTheExpirySecondSendsNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // clicks while the question still waits
    std::string last;                 // the click that lands in the expiry second
  };
  const std::vector<Case> cases = {
      {"a click on Dismiss", {}, "Dismiss"},
      {"the disconnect sheet's button", {"More answers for this question", "Disconnect claude\u2026"}, "Disconnect"},
  };
  app().place_ = Decisions{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h_->clocks().set_unix_seconds(unix_now());
    const std::string qid = ask();
    ASSERT_TRUE(frames_until([&] { return row().has_value(); }));
    ASSERT_TRUE(h_->press(*row()));
    h_->ui_frames(2);
    for (const auto& label : c.before) {
      ASSERT_TRUE(h_->press(label)) << label;
      h_->ui_frames(2);
    }
    // One second before the expiry the question and its buttons are still shown.
    h_->clocks().set_unix_seconds(expires_ - 1);
    h_->ui_frame();
    ASSERT_TRUE(h_->find(c.last)) << c.last;
    ASSERT_TRUE(h_->press(c.last));
    h_->clocks().set_unix_seconds(expires_);
    h_->ui_frames(3);
    EXPECT_FALSE(row()) << "the question left the list";
    EXPECT_FALSE(h_->find("Dismiss with comment")) << "and the detail";
    EXPECT_FALSE(h_->find(c.last));
    EXPECT_FALSE(app().ui_state().decisions.disconnect);
    EXPECT_TRUE(app().remote_sending.empty()) << "no answer goes to the relay";
    EXPECT_NE(app().status_tone, Tone::Error) << app().status_text;
    EXPECT_EQ(answered(qid), "");
    EXPECT_EQ(app().questions_view.remote_questions.size(), 1u)
        << "the worker, on the system clock, still lists it: the window alone reached the second";

    // The asking Mac settles it, so the next case starts with an empty list.
    const questions::client::QuestionsClient asking(asker_);
    const std::string settled = R"({"outcome":"denied"})";
    auto body = envelope::Sealed::make(key_->bytes(), envelope::settle_aad(team_, qid, key_->key_id()),
                                       crypto::view(settled));
    ASSERT_TRUE(body && asking.settle(qid, *body));
    app().questions_worker->wake();
    ASSERT_TRUE(frames_until([&] { return app().questions_view.remote_questions.empty(); }));
  }
}

// An allow pressed while the question waited and confirmed after its expiry second: the
// relay refuses the answer, nothing reaches the asking Mac, and the question leaves this
// Mac's list at once.
TEST_F(RemoteQuestions, AnAllowConfirmedAfterTheExpirySecondIsRefused) {
  app().place_ = Decisions{};
  const std::string qid = ask(13);  // a little over the shortest life the relay takes
  ASSERT_TRUE(frames_until([&] { return row().has_value(); }));
  ASSERT_TRUE(h_->press(*row()));
  h_->ui_frames(2);
  ASSERT_TRUE(h_->press("Allow"));
  h_->ui_frames(2);
  ASSERT_TRUE(app().owner_dialog());
  // The owner types the passphrase only once the question's last second has passed.
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(expires_)));
  h_->clocks().set_unix_seconds(unix_now());
  ASSERT_TRUE(testing::confirm_owner_check(*h_, testing::kSyncPassphrase));
  ASSERT_TRUE(frames_until([&] { return app().remote_sending.empty(); }));
  // The relay says so when it still had the answer asked of it; the list may have dropped
  // the question first, and then the answer was never sent.
  EXPECT_TRUE(app().status_text == "Expired." || app().status_text == "This question no longer waits on this computer.")
      << app().status_text;
  EXPECT_EQ(app().status_tone, Tone::Error);
  EXPECT_TRUE(frames_until([&] { return app().questions_view.remote_questions.empty(); }));
  EXPECT_EQ(answered(qid), "");
}

}  // namespace
}  // namespace tovrel::desktop
