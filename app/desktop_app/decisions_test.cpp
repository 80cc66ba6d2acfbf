// The Decisions place in the headless window: a real vault in a temporary HOME, the app's
// real approval queue with runs registered by waiting threads, widgets pressed through the
// accessibility list, and the floating prompt both as a second toolkit context and in its
// fallback.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "broker/actions/connector.hpp"
#include "broker/actions/obtain.hpp"
#include "broker/approval_queue/queue.hpp"
#include "broker/run/question.hpp"
#include "desktop/ui/decisions/answers.hpp"
#include "desktop/ui/decisions/model.hpp"
#include "desktop/ui/kit/access_texts.hpp"
#include "desktop/ui/kit/accessible_window.hpp"
#include "tests/support/decisions_floating.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/window_texts.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "vault/testing/records_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using broker::approvals::ApprovalQueue;
using broker::approvals::Outcome;
using broker::approvals::PendingRun;
using broker::approvals::Settled;
using broker::approvals::WaitOutcome;
using testing::DesktopHarness;
namespace decisions = ui::decisions;

using testing::kPassphrase;

broker::approvals::Digest digest(std::uint8_t fill) {
  broker::approvals::Digest d;
  d.fill(fill);
  return d;
}

// One broker thread waiting in the queue, as a run that asks the owner.
class Waiter {
 public:
  // The request digest is the run's own unless given, as the broker's command runs register
  // it; connector calls and captures register digests of their own.
  Waiter(ApprovalQueue& queue, PendingRun run, std::uint8_t n,
         std::optional<broker::approvals::Digest> registered = std::nullopt,
         broker::approvals::Clock::duration timeout = 60s) {
    const auto request = registered.value_or(broker::run::request_digest(run));
    result_ = std::async(std::launch::async, [&queue, run = std::move(run), n, request, timeout]() mutable {
      return queue.wait_for_question(std::move(run), n, request, digest(static_cast<std::uint8_t>(n + 100)), timeout,
                                     [] { return true; });
    });
  }
  std::optional<Outcome> outcome(std::chrono::milliseconds within = 2s) {
    if (result_.wait_for(within) != std::future_status::ready) return std::nullopt;
    const WaitOutcome o = result_.get();
    if (const auto* s = std::get_if<Settled>(&o)) return s->outcome;
    return std::nullopt;
  }

 private:
  std::future<WaitOutcome> result_;
};

PendingRun run_of(std::string agent, std::vector<std::string> command) {
  PendingRun run;
  run.agent = std::move(agent);
  run.command = std::move(command);
  run.cwd = "/work/shop";
  run.purpose = "deploy the shop";
  run.question.item_ids = {1};
  run.question.items = {broker::approvals::QuestionItem{1, "Stripe key", false, false, false}};
  run.question.valid_answers = {broker::approvals::AnswerKind{}};
  return run;
}

std::vector<PendingRun> await_pending(ApprovalQueue& queue, std::size_t count) {
  for (int i = 0; i < 400; ++i) {
    auto runs = queue.pending();
    if (runs.size() >= count) return runs;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "no run started waiting";
  return {};
}

class DecisionsTest : public ::testing::Test {
 protected:
  void open(DesktopHarness& h) {
    ASSERT_TRUE(h.app().owner.session.create_file((h.home() / "v.db").string(), kPassphrase));
    ASSERT_TRUE(h.app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
    h.app().place_ = Decisions{};
  }
  ApprovalQueue& queue(DesktopHarness& h) {
    EXPECT_NE(h.app().approvals(), nullptr);
    return *h.app().approvals();
  }
};

TEST_F(DecisionsTest, DismissDeniesAtOnceAndAStaleDismissChangesNothing) {
  DesktopHarness h;
  open(h);
  Waiter w(queue(h), run_of("claude", {"deploy"}), 1);
  const auto runs = await_pending(queue(h), 1);
  decisions::apply(h.app(), runs[0], decisions::answer::Dismiss{});
  EXPECT_EQ(w.outcome(), Outcome::Denied);
  EXPECT_EQ(h.app().status_text, "Denied. claude gets a refusal.");
  decisions::apply(h.app(), runs[0], decisions::answer::Dismiss{});
  EXPECT_EQ(h.app().status_text, "The run was already answered. Nothing more was approved.");
  EXPECT_EQ(h.app().status_tone, Tone::Error);
}

TEST_F(DecisionsTest, RefusedAnswersSayWhyAndLeaveTheRunWaiting) {
  DesktopHarness h;
  open(h);
  Waiter w(queue(h), run_of("claude", {"deploy"}), 2);
  const auto runs = await_pending(queue(h), 1);
  const struct {
    decisions::Answer answer;
    std::string_view status;
  } cases[] = {
      {decisions::answer::Evaluation{}, "The bouncer permission is no longer offered. Review the question again."},
      {decisions::answer::InProject{vault::ActionKind::Change}, "This question has no project. Use Allow Once."},
      {decisions::answer::Production{vault::ActionKind::Deploy}, "This question has no project. Use Allow Once."},
      {decisions::answer::AsProduction{"Stripe key", 1}, "The question no longer offers this correction."},
  };
  for (const auto& c : cases) {
    decisions::apply(h.app(), runs[0], c.answer);
    EXPECT_EQ(h.app().status_text, c.status);
    EXPECT_EQ(h.app().owner_dialog(), nullptr);
  }
  EXPECT_EQ(queue(h).pending().size(), 1u);
  decisions::apply(h.app(), runs[0], decisions::answer::DismissWithComment{"not now"});
  EXPECT_EQ(w.outcome(), Outcome::Denied);
}

TEST_F(DecisionsTest, AllowGoesThroughTheOwnerCheckAndApprovesOnlyAfterIt) {
  DesktopHarness h;
  open(h);
  Waiter w(queue(h), run_of("claude", {"deploy"}), 3);
  h.ui_frames(2);
  ASSERT_TRUE(h.press("Allow"));
  h.ui_frames(1);
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  EXPECT_TRUE(h.app().owner_dialog()->request.is<owner_check::req::ApproveRun>());
  EXPECT_EQ(queue(h).pending().size(), 1u);  // nothing allowed before the owner confirmed
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  EXPECT_EQ(w.outcome(), Outcome::Approved) << h.app().status_text;
}

// Each kind of waiting request registers its own request digest; Allow and the passphrase
// approve every kind, not only the command runs whose digest the window could compute.
TEST_F(DecisionsTest, AllowApprovesEveryKindOfRequestWhateverItsDigest) {
  const std::vector<std::string> call = {"connector", "reporting-api-v0", "get_report_job_status", "job_id=j9"};
  const struct {
    std::string_view kind;
    std::optional<broker::approvals::Digest> digest;
  } cases[] = {
      {"command run", std::nullopt},
      {"connector call", broker::decide::call_request_digest(call, 1)},
      {"capture", broker::agent_items::capture_request_digest(call)},
  };
  std::uint8_t n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    DesktopHarness h;
    open(h);
    Waiter w(queue(h), run_of("claude", call), n++, c.digest);
    await_pending(queue(h), 1);
    h.ui_frames(2);
    ASSERT_TRUE(h.press("Allow"));
    h.ui_frames(1);
    ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
    EXPECT_EQ(w.outcome(), Outcome::Approved) << h.app().status_text;
    EXPECT_EQ(h.app().status_text, "The run is allowed once.");
  }
}

TEST_F(DecisionsTest, TheListShowsTheRunAndDismissInTheDetailRefusesIt) {
  DesktopHarness h;
  open(h);
  Waiter w(queue(h), run_of("claude", {"deploy", "--prod"}), 4);
  await_pending(queue(h), 1);
  h.ui_frames(3);
  EXPECT_NE(h.find("Stripe key, claude · No project (/work/shop), 5:00 left"), nullptr);
  EXPECT_NE(h.find("Dismiss with comment"), nullptr);
  ASSERT_TRUE(h.press("Dismiss"));
  h.ui_frames(2);
  EXPECT_EQ(w.outcome(), Outcome::Denied);
}

// Up and Down in the list show the request they reach, as a click on it does.
TEST_F(DecisionsTest, DownAndUpShowTheRequestTheyReach) {
  DesktopHarness h;
  open(h);
  Waiter first(queue(h), run_of("claude", {"deploy", "--prod"}), 4);
  await_pending(queue(h), 1);
  Waiter second(queue(h), run_of("codex", {"deploy", "--stage"}), 5);
  await_pending(queue(h), 2);
  h.ui_frames(3);
  const std::string claude = "Stripe key, claude \u00b7 No project (/work/shop), 5:00 left";
  const std::string codex = "Stripe key, codex \u00b7 No project (/work/shop), 5:00 left";
  ASSERT_NE(h.find(claude), nullptr);
  ASSERT_NE(h.find(codex), nullptr);
  // The list is in the order the runs came; the lower row is the one Down reaches.
  const bool claude_first = h.find(claude)->rect.Min.y < h.find(codex)->rect.Min.y;
  const std::string& top = claude_first ? claude : codex;
  const std::string& below = claude_first ? codex : claude;
  ASSERT_TRUE(h.click(top));
  h.ui_frames(3);
  ASSERT_EQ(h.find(top)->selected, true);
  h.events().tap(ui::kit::Key::ArrowDown);
  h.ui_frames(3);
  EXPECT_EQ(h.find(below)->selected, true);
  EXPECT_EQ(h.find(top)->selected, false);
  h.events().tap(ui::kit::Key::ArrowUp);
  h.ui_frames(3);
  EXPECT_EQ(h.find(top)->selected, true);
  // Return keeps its meaning: it presses the focused row, which stays the one shown.
  h.events().tap(ui::kit::Key::Enter);
  h.ui_frames(3);
  EXPECT_EQ(h.find(top)->selected, true);
  ASSERT_TRUE(h.press("Dismiss"));
  h.ui_frames(3);
  ASSERT_TRUE(h.click(below));
  h.ui_frames(3);
  ASSERT_TRUE(h.press("Dismiss"));
  h.ui_frames(3);
  EXPECT_EQ(first.outcome(), Outcome::Denied);
  EXPECT_EQ(second.outcome(), Outcome::Denied);
}

TEST_F(DecisionsTest, TheFloatingWindowHoldsPressesForHalfASecondThenAnswers) {
  testing::HeadlessFloating floating;
  DesktopDeps deps;
  deps.floating = floating.factory();
  DesktopHarness h(std::move(deps));
  open(h);
  h.app().place_ = CredentialList{};
  Waiter w(queue(h), run_of("claude", {"deploy"}), 5);
  await_pending(queue(h), 1);
  h.ui_frames(2);
  ASSERT_EQ(floating.record().opened.size(), 1u);
  const auto& spec = floating.record().opened[0];
  EXPECT_EQ(spec.width, 440);
  EXPECT_EQ(spec.height, 320);
  EXPECT_EQ(spec.position, std::pair(740.0f, 32.0f));
  EXPECT_NE(floating.find("Dismiss"), nullptr);
  // A press in the first half second is dropped: the run keeps waiting.
  ASSERT_TRUE(floating.press("Dismiss"));
  h.ui_frames(2);
  EXPECT_FALSE(w.outcome(50ms));
  h.clocks().advance(600ms);
  h.ui_frames(1);
  ASSERT_TRUE(floating.press("Dismiss"));
  h.ui_frames(2);
  EXPECT_EQ(w.outcome(), Outcome::Denied);
  EXPECT_EQ(h.app().status_text, "Denied. claude gets a refusal.");
  h.ui_frames(1);
  EXPECT_FALSE(floating.record().open);  // no run waits: the window closed
  EXPECT_TRUE(std::holds_alternative<CredentialList>(h.app().place_));
}

TEST_F(DecisionsTest, AllowInTheFloatingWindowStepsAsideForTheOwnerCheckUntilItEnds) {
  testing::HeadlessFloating floating;
  DesktopDeps deps;
  deps.floating = floating.factory();
  DesktopHarness h(std::move(deps));
  open(h);
  Waiter w(queue(h), run_of("claude", {"deploy"}), 7);
  await_pending(queue(h), 1);
  h.ui_frames(2);
  h.clocks().advance(600ms);
  h.ui_frames(1);
  ASSERT_TRUE(floating.press("Allow"));
  h.ui_frames(2);
  // The check opens in the main window, which comes forward; the prompt is not over it.
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  EXPECT_FALSE(floating.record().open);
  EXPECT_EQ(h.ctx().raises, 1);
  h.ui_frames(3);
  EXPECT_FALSE(floating.record().open);
  EXPECT_EQ(h.ctx().raises, 1);  // once, not in every frame of the check
  // Cancelled, the run still waits: the prompt comes back, holding presses again.
  ASSERT_TRUE(testing::cancel_owner_check(h));
  h.ui_frames(2);
  EXPECT_TRUE(floating.record().open);
  ASSERT_TRUE(floating.press("Allow"));
  h.ui_frames(2);
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  h.clocks().advance(600ms);
  h.ui_frames(1);
  ASSERT_TRUE(floating.press("Allow"));
  h.ui_frames(2);
  EXPECT_FALSE(floating.record().open);
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  EXPECT_EQ(w.outcome(), Outcome::Approved) << h.app().status_text;
}

// The run behind an open check times out: the check closes and says so, and the next run
// gets its floating prompt again.
TEST_F(DecisionsTest, ACheckForARunThatTimedOutClosesItselfAndTheNextRunFloats) {
  testing::HeadlessFloating floating;
  DesktopDeps deps;
  deps.floating = floating.factory();
  DesktopHarness h(std::move(deps));
  open(h);
  h.app().place_ = CredentialList{};
  Waiter w(queue(h), run_of("claude", {"deploy"}), 9, std::nullopt, 3s);
  await_pending(queue(h), 1);
  h.ui_frames(2);
  h.clocks().advance(600ms);
  h.ui_frames(1);
  ASSERT_TRUE(floating.press("Allow"));
  h.ui_frames(2);
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  ASSERT_TRUE(h.find("Cancel"));
  EXPECT_EQ(w.outcome(30s), Outcome::TimedOut);
  h.ui_frames(2);
  EXPECT_EQ(h.app().owner_dialog(), nullptr) << "the check of a run that ended stays open";
  EXPECT_FALSE(h.find("Cancel"));
  EXPECT_EQ(h.app().status_text, "The run timed out before your answer. Nothing was approved or opened.");
  EXPECT_EQ(h.app().status_tone, Tone::Error);

  Waiter next(queue(h), run_of("codex", {"deploy"}), 10);
  await_pending(queue(h), 1);
  h.ui_frames(2);
  EXPECT_TRUE(floating.record().open) << "the later run has no floating prompt";
  decisions::apply(h.app(), queue(h).pending().front(), decisions::answer::Dismiss{});
  EXPECT_EQ(next.outcome(), Outcome::Denied);
}

// At the window's size the quiet overview's "All clear" stands after its check mark, and the
// run's answer bar holds every button inside the window, where a hand's click answers.
TEST_F(DecisionsTest, AllClearStandsBesideItsMarkAndTheAnswerBarLiesInsideTheWindow) {
  DesktopHarness h;
  open(h);
  ui::kit::detail::record_texts(true);
  const auto text = [&](std::string_view label) -> std::optional<ui::kit::AccessNode> {
    for (const auto& n : ui::kit::detail::access_list_with_texts()) {
      if (n.label == label) return n;
    }
    return std::nullopt;
  };
  h.ui_frames(3);
  const auto clear = text("All clear"), week = text("This week");
  ASSERT_TRUE(clear && week);
  EXPECT_GE(clear->rect.Min.x, week->rect.Min.x + 16 + 6 - 0.5f) << "the words lie over the check mark";

  // A credential whose environment is unconfirmed: the bar's buttons take two lines.
  PendingRun run = run_of("claude", {"deploy"});
  run.question.item_ids = {1, 2};
  run.question.items = {broker::approvals::QuestionItem{1, "Stripe key", false, true, false},
                        broker::approvals::QuestionItem{2, "GitHub", false, false, false}};
  Waiter w(queue(h), std::move(run), 11);
  await_pending(queue(h), 1);
  h.ui_frames(4);
  const float bottom = ImGui::GetMainViewport()->Pos.y + ImGui::GetMainViewport()->Size.y;
  for (const std::string_view button : {"Allow as dev", "Allow as prod", "Dismiss", "Dismiss with comment"}) {
    const auto* node = h.find(button);
    ASSERT_TRUE(node) << button;
    EXPECT_LE(node->rect.Max.y, bottom) << button << " is cut by the window's edge";
  }
  ASSERT_TRUE(h.click("Dismiss with comment"));
  EXPECT_EQ(w.outcome(), Outcome::Denied);
  ui::kit::detail::record_texts(false);
}

TEST_F(DecisionsTest, AllowInTheFloatingWindowApprovesAConnectorCallOnceThePassphrasePasses) {
  testing::HeadlessFloating floating;
  DesktopDeps deps;
  deps.floating = floating.factory();
  DesktopHarness h(std::move(deps));
  open(h);
  h.app().place_ = CredentialList{};
  const std::vector<std::string> call = {"connector", "reporting-api-v0", "get_report_job_status", "job_id=j9"};
  Waiter w(queue(h), run_of("claude", call), 8, broker::decide::call_request_digest(call, 1));
  await_pending(queue(h), 1);
  h.ui_frames(2);
  h.clocks().advance(600ms);
  h.ui_frames(1);
  ASSERT_TRUE(floating.press("Allow"));
  h.ui_frames(2);
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  EXPECT_EQ(w.outcome(), Outcome::Approved) << h.app().status_text;
  EXPECT_EQ(h.app().status_text, "The run is allowed once.");
  h.ui_frames(2);
  EXPECT_FALSE(floating.record().open);  // nothing waits any more
}

TEST_F(DecisionsTest, WithoutSeparateWindowsTheRunOpensInTheMainWindowOnce) {
  DesktopHarness h;
  open(h);
  h.app().place_ = CredentialList{};
  Waiter w(queue(h), run_of("claude", {"deploy"}), 6);
  const auto runs = await_pending(queue(h), 1);
  h.ui_frames(1);
  EXPECT_TRUE(std::holds_alternative<Decisions>(h.app().place_));
  EXPECT_EQ(h.app().ui_state_.decisions.selected, decisions::Key::run(runs[0].id));
  EXPECT_EQ(h.app().ui_state_.decisions.floated, runs[0].id);
  // Later frames with the same run leave the owner's navigation alone.
  h.app().place_ = CredentialList{};
  h.ui_frames(2);
  EXPECT_TRUE(std::holds_alternative<CredentialList>(h.app().place_));
  decisions::apply(h.app(), runs[0], decisions::answer::Dismiss{});
  EXPECT_EQ(w.outcome(), Outcome::Denied);
}

TEST_F(DecisionsTest, ACredentialRequestIsSavedFromThePasteFieldAndTheTextIsWiped) {
  DesktopHarness h;
  open(h);
  const auto request = h.app().owner.session.with_vault([](vault::Vault& v) {
    auto agent = v.register_agent("claude");
    vault::agent_items::NewCredentialRequest r;
    r.agent_name = "claude";
    r.agent_id = agent ? agent->agent.id : 0;
    r.name = "Stripe key";
    r.purpose = "charges";
    r.where_to_get = "https://dashboard.stripe.com/apikeys";
    return v.open_credential_request(r);
  });
  ASSERT_TRUE(request && *request);
  h.ui_frames(2);
  auto& state = h.app().ui_state_.decisions;
  ASSERT_EQ(state.selected, (decisions::Key{decisions::Key::Kind::Credential, static_cast<std::uint64_t>(**request)}));
  EXPECT_NE(h.find("Paste the requested credential"), nullptr);
  ASSERT_EQ(state.paste.size(), decisions::kPasteCapacity);
  // Detection runs again only when the text changes, and keeps no value: only what it found.
  const std::string_view two = "STRIPE_SECRET_KEY=sk_live_4eC39HqLyjWDarjtT1zdp7dc\nGITHUB_TOKEN=ghp_16C7e42F292c6912E7710c838347Ae178B4a";
  std::memcpy(state.paste.data(), two.data(), two.size());
  h.ui_frames(2);
  ASSERT_TRUE(state.detected);
  EXPECT_EQ(state.detected->count, 2u);
  ASSERT_NE(h.find("Save"), nullptr);
  EXPECT_FALSE(h.find("Save")->enabled);
  std::memset(state.paste.data(), 0, state.paste.size());
  const std::string_view secret = "STRIPE_SECRET_KEY=sk_live_4eC39HqLyjWDarjtT1zdp7dc";
  std::memcpy(state.paste.data(), secret.data(), secret.size());
  h.ui_frames(2);
  EXPECT_EQ(state.detected->count, 1u);
  EXPECT_TRUE(h.find("Save")->enabled);
  ASSERT_TRUE(h.press("Save"));
  h.ui_frames(2);
  EXPECT_EQ(h.app().status_tone, Tone::Ok) << h.app().status_text;
  EXPECT_EQ(h.app().status_text, "Saved Stripe key for claude. The bouncer decides each use.");
  EXPECT_EQ(state.paste.size(), decisions::kPasteCapacity);
  for (std::size_t i = 0; i < state.paste.size(); ++i) ASSERT_EQ(state.paste.data()[i], 0) << i;
  auto open_requests = h.app().owner.session.open_credential_requests();
  ASSERT_TRUE(open_requests);
  EXPECT_TRUE(open_requests->empty());
}

// The notes are read once per vault change and kept between frames: each change made
// between two frames shows in the next one.
TEST_F(DecisionsTest, NotesWrittenOrAnsweredBetweenFramesShowInTheNextFrame) {
  DesktopHarness h;
  open(h);
  auto& session = h.app().owner.session;
  std::int64_t agent = 0, item = 0;
  session.with_vault([&](vault::Vault& v) {
    agent = vault::testing::add_agent(v, "claude", true);
    item = vault::testing::add_login(v, "Stripe", "sk_live_abcdefghijklmnop");
  });
  h.ui_frames(2);
  const auto note_ids = [&] {
    std::vector<std::int64_t> ids;
    for (const auto& r : decisions::open(h.app(), {}).requests) ids.push_back(r.id);
    return ids;
  };
  EXPECT_TRUE(note_ids().empty());
  auto& state = h.app().ui_state_.decisions;
  const auto asked = session.with_vault([&](vault::Vault& v) { return v.request_access(agent, item, "deploy", ""); });
  ASSERT_TRUE(asked && *asked);
  const std::int64_t note = (*asked)->first;
  h.ui_frame();
  EXPECT_EQ(note_ids(), std::vector<std::int64_t>{note});
  EXPECT_EQ(state.selected, (decisions::Key{decisions::Key::Kind::Request, static_cast<std::uint64_t>(note)}));
  const auto denied = session.with_vault([&](vault::Vault& v) { return v.deny_access_request(note); });
  ASSERT_TRUE(denied && *denied);
  h.ui_frame();
  EXPECT_TRUE(note_ids().empty());
  EXPECT_FALSE(state.selected);
  const auto again = session.with_vault([&](vault::Vault& v) { return v.request_access(agent, item, "deploy again", ""); });
  ASSERT_TRUE(again && *again);
  h.ui_frame();
  ASSERT_TRUE(session.lock_ending_runs(nullptr, "test"));
  h.ui_frame();
  EXPECT_TRUE(note_ids().empty());  // nothing is read, or kept, while the vault is locked
}

// Away from Decisions a waiting run shows as a notice at the top of the page, with the
// command and a hand's way to it: "Review" opens that run, "N more waiting" the list.
TEST_F(DecisionsTest, TheWaitingRunBannerIsANoticeWhoseButtonsTakeTheOwnerToTheRun) {
  DesktopHarness h;
  open(h);
  Waiter first(queue(h), run_of("claude", {"deploy", "--prod"}), 40);
  await_pending(queue(h), 1);
  Waiter second(queue(h), run_of("codex", {"make", "release"}), 41);
  const auto runs = await_pending(queue(h), 2);
  ASSERT_EQ(runs.size(), 2u);
  const struct {
    const char* page;
    Place place;
    const char* button;
    std::optional<decisions::Key> before, after;
  } cases[] = {
      {"credentials", CredentialList{}, "Review", std::nullopt, decisions::Key::run(runs[0].id)},
      {"logs", Logs{}, "Review", decisions::Key::run(runs[1].id), decisions::Key::run(runs[0].id)},
      {"credentials", CredentialList{}, "1 more waiting", decisions::Key::run(runs[1].id), decisions::Key::run(runs[1].id)},
  };
  const testing::WindowTexts texts;
  const auto shows = [&](std::string_view text) { return texts.shows(text); };
  h.ui_frames(3);  // without a floating window the window itself turns to the first run, once
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + ", " + c.button);
    h.app().ui_state_.decisions.selected = c.before;
    h.app().place_ = c.place;
    h.ui_frames(3);
    EXPECT_TRUE(shows(runs[0].agent + " waits for your answer"));
    EXPECT_TRUE(shows("deploy --prod"));
    ASSERT_TRUE(h.click(c.button));
    h.ui_frames(1);
    EXPECT_TRUE(std::holds_alternative<Decisions>(h.app().place()));
    EXPECT_EQ(h.app().ui_state_.decisions.selected, c.after);
  }
  h.ui_frames(2);
  EXPECT_FALSE(shows(runs[0].agent + " waits for your answer")) << "no banner on the Decisions page";
  for (const auto& run : runs) decisions::apply(h.app(), run, decisions::answer::Dismiss{});
  EXPECT_EQ(first.outcome(), Outcome::Denied);
  EXPECT_EQ(second.outcome(), Outcome::Denied);
}

// The banner stack (here a sync notice) heads the Decisions detail as every other page's body:
// over a waiting run and over the week's overview, where a hand closes it.
TEST_F(DecisionsTest, TheBannerStackHeadsTheDecisionsDetailBodies) {
  DesktopHarness h(testing::listed_deps());
  const std::string id = testing::open_unlocked(h, h.home() / "v.db", "Personal");
  h.app().place_ = Decisions{};
  ASSERT_TRUE(h.app().sync.on);
  Waiter w(queue(h), run_of("claude", {"deploy", "--prod"}), 42);
  const auto runs = await_pending(queue(h), 1);
  const testing::WindowTexts texts;
  const auto shows = [&](std::string_view text) { return texts.shows(text); };
  const auto notice = [&] { h.app().sync.notice = SyncNotice{"Sync of Personal stopped", "It goes on later.", id, true}; };
  notice();
  h.ui_frames(3);
  ASSERT_EQ(h.app().ui_state_.decisions.selected, decisions::Key::run(runs[0].id));
  EXPECT_TRUE(shows("Sync of Personal stopped")) << "over the run";
  ASSERT_TRUE(h.click("Close"));
  h.ui_frames(1);
  EXPECT_FALSE(h.app().sync.notice);

  decisions::apply(h.app(), runs[0], decisions::answer::Dismiss{});
  EXPECT_EQ(w.outcome(), Outcome::Denied);
  notice();
  h.ui_frames(3);
  EXPECT_FALSE(h.app().ui_state_.decisions.selected);
  EXPECT_TRUE(shows("Sync of Personal stopped")) << "over the overview";
}

TEST_F(DecisionsTest, TheBadgeCountsRunsAndRequestsButNotWhileLocked) {
  DesktopHarness h;
  open(h);
  (void)h.app().owner.session.with_vault([](vault::Vault& v) {
    vault::agent_items::NewCredentialRequest r;
    r.agent_name = "claude";
    r.agent_id = v.register_agent("claude")->agent.id;
    r.name = "Key";
    r.purpose = "p";
    return v.open_credential_request(r);
  });
  Waiter w(queue(h), run_of("claude", {"deploy"}), 7);
  const auto runs = await_pending(queue(h), 1);
  EXPECT_EQ(decisions::badge_count(h.app(), runs), 2u);
  ASSERT_TRUE(h.app().owner.session.lock_ending_runs(nullptr, "test"));
  EXPECT_EQ(decisions::badge_count(h.app(), runs), 1u);
  queue(h).deny(runs[0].id);
}

// The window's clock (the harness's, in 2027) is past the card's expiry (now plus five
// minutes on the real clock), so the open request offers no answer.
TEST_F(DecisionsTest, AScopedAccessRequestPastItsExpiryOffersNoAnswer) {
  DesktopHarness h;
  open(h);
  const std::string project = std::filesystem::canonical(h.home()).string();
  vault::access_once::set_project_lookup(
      [](const std::filesystem::path& folder, const std::optional<std::string>&) { return folder.string(); });
  auto made = h.app().owner.session.with_vault([&](vault::Vault& v) {
    const auto agent = vault::testing::add_agent(v, "claude", true);
    const auto item = vault::testing::add_login(v, "Stripe", "sk_live_abcdefghijklmnop");
    return v.create_scoped_access_request(vault::testing::scoped_card(v, agent, item, project, vault::access_once::now()));
  });
  ASSERT_TRUE(made && *made);
  h.ui_frames(2);
  auto& state = h.app().ui_state_.decisions;
  ASSERT_EQ(state.selected, (decisions::Key{decisions::Key::Kind::Access, (*made)->first}));
  for (std::string_view label : {"Allow once", "Deny", "Grant access on this computer…"}) {
    const auto* b = h.find(label);
    ASSERT_NE(b, nullptr) << label;
    EXPECT_FALSE(b->enabled) << label;
  }
  ASSERT_TRUE(h.press("Grant access on this computer…"));
  h.ui_frames(1);
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  vault::access_once::set_project_lookup(nullptr);
}


// Each window draws with its own font atlas: once the floating prompt opened, and after it
// closed, the main window's bold texts still take the bold face, so they keep their width.
TEST_F(DecisionsTest, TheMainWindowKeepsItsBoldFaceWhileAndAfterTheFloatingPromptShows) {
  testing::HeadlessFloating floating;
  DesktopDeps deps;
  deps.floating = floating.factory();
  DesktopHarness h(std::move(deps));
  open(h);
  h.app().place_ = CredentialList{};
  ui::kit::keep_texts(true);
  struct TextsOff {
    ~TextsOff() { ui::kit::keep_texts(false); }
  } texts_off;
  auto widths = [&] {
    h.ui_frames(2);
    std::map<std::string, float> out;
    for (const auto& n : ui::kit::accessible_window("Tovrel", {}).nodes) out[n.name] = n.width;
    return out;
  };
  // A title and a heading of the empty list, both drawn bold.
  const std::string bold[] = {"No credentials yet", "Paste your first credential"};
  const auto before = widths();
  for (const auto& text : bold) ASSERT_TRUE(before.contains(text)) << text;

  Waiter w(queue(h), run_of("claude", {"deploy"}), 5);
  await_pending(queue(h), 1);
  h.ui_frames(2);
  ASSERT_TRUE(floating.record().open);
  const auto during = widths();
  h.clocks().advance(600ms);
  h.ui_frames(1);
  ASSERT_TRUE(floating.press("Dismiss"));
  h.ui_frames(2);
  EXPECT_EQ(w.outcome(), Outcome::Denied);
  h.ui_frames(1);
  ASSERT_FALSE(floating.record().open);
  const auto after = widths();
  for (const auto& text : bold) {
    ASSERT_TRUE(during.contains(text) && after.contains(text)) << text;
    EXPECT_FLOAT_EQ(during.at(text), before.at(text)) << text << ", while the prompt shows";
    EXPECT_FLOAT_EQ(after.at(text), before.at(text)) << text << ", after the prompt closed";
  }
}

}  // namespace
}  // namespace tovrel::desktop
