// The installed app asks the owner's iPhone through the relay: the app runs under a virtual
// X server in a HOME of its own, from an app tree, with a vault whose questions team lives
// on the relay in-process on loopback; tovrel-mcp, started as an agent host starts it, asks
// for a run that needs a secret and waits for the owner; the independent Python phone finds
// the sealed card on the relay and allows it; the app applies the answer and the run goes on.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/e2e/app_agent_run.hpp"
#include "tests/e2e/phone_questions_team.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xvfb_window.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json::Json;
using testing::ChildProcess;
using testing::XvfbWindow;

const fs::path kPython = "/usr/bin/python3";
constexpr std::string_view kSecret = "sk_live_relay_road_9174";

class RelayQuestionsApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    if (testing::run_process(kPython, {"-c", "import cryptography"}).exit_status != 0) {
      GTEST_SKIP() << "python3-cryptography is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(team_.start(window_.home()));
    ASSERT_NO_FATAL_FAILURE(make_vault());
    macos_ = testing::app_tree(window_.home() / "prefix");
  }

  // The vault the app finds at start, with the questions team, this computer and the phone as
  // trusted devices. Closed again before the app opens it.
  void make_vault() {
    auto made = testing::agent_vault(window_.data(), kSecret);
    ASSERT_TRUE(made);
    token_ = made->token;
    item_ = made->item;
    ASSERT_NO_FATAL_FAILURE(team_.seat(made->vault));
  }

  Json step(ChildProcess& phone) { return testing::PhoneQuestionsTeam::step(phone); }

  XvfbWindow window_;
  testing::TempDir work_;
  testing::ScopedEnv no_model_{"TOVREL_BOUNCER_URL", std::nullopt};
  testing::ScopedEnv no_claude_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
  testing::PhoneQuestionsTeam team_;
  std::string token_;
  std::uint64_t item_ = 0;
  fs::path macos_;
};

TEST_F(RelayQuestionsApp, AnAgentRunWaitsForTheOwnerWhoseIPhoneAllowsItThroughTheRelayAndTheRunGoesOn) {
  ASSERT_NO_FATAL_FAILURE(window_.start(macos_ / "tovrel"));
  ASSERT_NO_FATAL_FAILURE(window_.unlock());
  auto phone = team_.start_phone("approve");
  ASSERT_EQ(step(*phone)["step"], "signed_in") << phone->error_output();
  testing::McpAgent mcp(macos_, window_.home(), token_);
  ASSERT_NO_FATAL_FAILURE(mcp.handshake());

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(mcp.ask_run(item_, work_.path()));
  const Json card = step(*phone);
  const auto on_relay = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(card["step"], "card") << phone->error_output();
  EXPECT_EQ(card["agent"], "claude");
  std::printf("The card was on the relay %lld ms after the run started.\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(on_relay).count()));
  ASSERT_EQ(step(*phone)["step"], "answered") << phone->error_output();
  ASSERT_NO_FATAL_FAILURE(testing::expect_masked_run(mcp.answer(60s), item_, kSecret));

  const Json settle = step(*phone);
  EXPECT_EQ(settle["outcome"], "approved");
  EXPECT_EQ(settle["kind"], "approve");
  EXPECT_EQ(settle["device_kind"], "iphone");
  EXPECT_EQ(phone->wait(), 0) << phone->error_output();
  EXPECT_EQ(mcp.end(), 0) << mcp.error_output();
  window_.close_window();
}

}  // namespace
}  // namespace tovrel
