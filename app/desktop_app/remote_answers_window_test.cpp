// A question of this computer answered on another computer, as the Decisions place tells it, against a
// relay of the test's own on loopback: a run waits in the app's approval queue, the app's
// questions worker posts its question to the vault's questions team, and the second Mac of
// the team ("Studio") opens it and denies it through the relay. The overview then says which
// question was answered where, for ten minutes. A run whose question is too long for a card
// stays on this computer, and its body says why.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "desktop/companion_relay/questions_team.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "questions/answer.hpp"
#include "questions/client.hpp"
#include "sync/relay_client/call.hpp"
#include "sync/relay_client/devices.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_client/session.hpp"
#include "tests/support/decisions_floating.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/other_mac_team.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using broker::approvals::Outcome;
using broker::approvals::Settled;
using sync::relay::member::Member;
using sync::relay_crypto::DeviceKey;
namespace answer = questions::answer;

using testing::unix_now;

// Studio signs its answers with its own device key, as every member of the team does.
class StudioSigner final : public answer::AnswerSigner {
 public:
  explicit StudioSigner(const DeviceKey& key) : key_(key) {}
  Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const override {
    auto signature = key_.sign(message);
    if (!signature) return fail("signing_failed", "The device key could not sign.");
    return std::move(*signature);
  }

 private:
  const DeviceKey& key_;
};

class RemoteAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.emplace(testing::OnRealPort{}, dir_.path() / "relay");
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    url_.emplace(*sync::relay_http::RelayUrl::parse(relay_->origin()));
    h_.emplace([this] {
      DesktopDeps deps = testing::listed_deps();
      deps.floating = floating_.factory();  // a waiting run asks there, not in the main window
      return deps;
    }());
    h_->clocks().set_unix_seconds(unix_now());  // the questions expire by the real clock
    testing::open_unlocked(*h_, h_->home() / "v.db", "Personal");
    ASSERT_NO_FATAL_FAILURE(make_team());
  }
  void TearDown() override {
    if (settled_.valid()) {
      app().approval_queue()->invalidate_all();
      settled_.wait();
    }
    h_.reset();
    relay_.reset();
  }

  // This computer makes the vault's questions team; Studio joins it with a device link.
  void make_team() {
    testing::OtherMacTeam made;
    ASSERT_NO_FATAL_FAILURE(testing::make_other_mac_team(app(), *relay_, *url_, studio_key_, "mac-studio", made));
    team_ = made.team;
    key_ = std::move(made.key);
    studio_ = std::move(made.other);
  }

  DesktopApp& app() { return h_->app(); }

  // A run of claude's waits for the owner in the app's approval queue, on its own thread.
  void run_waits(std::vector<std::string> command = {"npm", "run", "deploy"}) {
    broker::approvals::PendingRun run;
    run.agent = "claude";
    run.command = std::move(command);
    run.cwd = "/home/ada/shop";
    run.question.why = "The agent asks to deploy.";
    settled_ = std::async(std::launch::async, [queue = app().approval_queue(), run] {
      const auto waited = queue->wait_for_question(run, 7, {1}, {2}, 60s, [] { return true; });
      const auto* settled = std::get_if<Settled>(&waited);
      return settled ? *settled : Settled{};
    });
  }

  // Studio, which syncs the same vault, opens this computer's open question and denies it; false
  // while the relay lists none.
  bool studio_denies() {
    const questions::client::QuestionsClient client(studio_);
    auto listed = client.list(0, 0s);
    if (!listed || listed->questions.empty()) return false;
    std::vector<vault::TrustedDevice> devices;
    {
      auto slot = app().session().slot();
      std::lock_guard lock(slot->mutex);
      devices = slot->vault->trusted_devices().value();
    }
    std::vector<vault::questions::QuestionKey> keys;
    keys.push_back(key_->clone());
    auto opened = answer::open_question(listed->questions.back(), team_, keys, devices, unix_now());
    EXPECT_TRUE(opened) << "opening failed: " << static_cast<int>(opened.error());
    if (!opened) return false;
    const StudioSigner signer(studio_key_);
    auto sent = answer::answer_from_mac(client, signer, *opened, "mac-studio", questions::envelope::choice::Deny{}, unix_now(),
                                        keys, std::nullopt, {});
    EXPECT_TRUE(sent) << sent.error().message();
    return sent.has_value();
  }

  // Whole frames until `done`, for at most 30 s; the worker and the relay answer on their threads.
  template <class F>
  bool frames_until(F&& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      h_->ui_frame();
      if (done()) return true;
      app().questions_worker->wake();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::TempDir dir_;
  std::optional<testing::LoopbackRelay> relay_;
  std::optional<sync::relay_http::RelayUrl> url_;
  testing::HeadlessFloating floating_;
  std::optional<testing::DesktopHarness> h_;
  std::future<Settled> settled_;
  std::string team_;
  DeviceKey studio_key_ = *DeviceKey::generate();
  std::shared_ptr<Member> studio_;
  std::optional<vault::questions::QuestionKey> key_;
};

TEST_F(RemoteAnswers, TheOverviewSaysForTenMinutesWhichQuestionWasAnsweredOnAnotherMac) {
  constexpr std::string_view kLine = "claude: Answered on Studio";
  app().place_ = Decisions{};
  h_->ui_frames(2);
  EXPECT_FALSE(h_->find(kLine));

  run_waits();
  ASSERT_TRUE(frames_until([&] { return studio_denies(); })) << "the question reaches the relay";
  ASSERT_TRUE(frames_until([&] { return settled_.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(settled_.get().outcome, Outcome::Denied) << "Studio's answer ends the run here";
  ASSERT_TRUE(frames_until([&] { return h_->find(kLine) != nullptr; }));

  // Ten minutes after the answer the line still shows; a second later it is gone.
  ASSERT_EQ(app().questions_view.remote_answered.size(), 1u);
  const std::uint64_t answered_at = app().questions_view.remote_answered.back().answered_at;
  h_->clocks().set_unix_seconds(answered_at + 600);
  h_->ui_frames(2);
  EXPECT_TRUE(h_->find(kLine));
  h_->clocks().set_unix_seconds(answered_at + 601);
  h_->ui_frames(2);
  EXPECT_FALSE(h_->find(kLine));
}

// A run whose question stays on this computer says why in its body; a run whose question went to
// the other devices says nothing of the kind.
TEST_F(RemoteAnswers, TheBodyOfARunKeptOnThisMacSaysWhy) {
  constexpr std::string_view kTooLong = "This question is too long for your other devices. Answer it on this computer.";
  std::vector<std::string> long_command{"echo"};
  for (int i = 0; i < 300; ++i) long_command.push_back(fmt::format("w{}", i));  // more words than a card holds
  struct Case {
    std::string name;
    std::vector<std::string> command;
    bool kept_here;
  };
  const std::vector<Case> cases = {
      {"posted", {"npm", "run", "deploy"}, false},
      {"too long for a card", long_command, true},
  };
  app().place_ = Decisions{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_waits(c.command);
    std::uint64_t id = 0;
    ASSERT_TRUE(frames_until([&] {
      const auto pending = app().approval_queue()->pending();
      if (pending.empty()) return false;
      id = pending.front().id;
      const auto& view = app().questions_view;
      return (c.kept_here ? view.local_runs : view.posted_runs).contains(id);
    }));
    // The owner opens the run from the list.
    std::optional<std::string> row;
    ASSERT_TRUE(frames_until([&] {
      for (const auto& n : ui::kit::access_list()) {
        if (n.label.starts_with("a credential, claude \u00b7 ")) row = n.label;
      }
      return row.has_value();
    }));
    ASSERT_TRUE(h_->press(*row));
    h_->ui_frames(2);
    ASSERT_TRUE(h_->find("Dismiss with comment")) << "the run's detail is shown";
    EXPECT_EQ(h_->find(kTooLong) != nullptr, c.kept_here);

    app().approval_queue()->invalidate_all();
    settled_.wait();
    ASSERT_TRUE(frames_until([&] { return app().approval_queue()->pending().empty(); }));
    h_->ui_frames(2);
  }
}

}  // namespace
}  // namespace tovrel::desktop
