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

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "relay/directory/directory.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/start/relay.hpp"
#include "sync/relay_crypto/head.hpp"
#include "tests/e2e/app_agent_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xvfb_window.hpp"
#include "vault/devices/question_keys.hpp"
#include "vault/devices/trusted_device.hpp"
#include "vault/devices/trusted_device_membership.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json::Json;
using testing::ChildProcess;
using testing::XvfbWindow;
using vault::trusted_device::MembershipPurpose;
using vault::trusted_device::TrustedDeviceKind;

const fs::path kPython = "/usr/bin/python3";
const fs::path kPhone = fs::path(TOVREL_E2E_SOURCE_DIR) / "phone" / "phone.py";
constexpr std::string_view kSecret = "sk_live_relay_road_9174";
constexpr std::string_view kMacUuid = "mac-0001";
constexpr std::string_view kPhoneUuid = "phone-0001";
constexpr std::uint64_t kPhoneRelayId = 2;

sync::relay_crypto::DeviceKey new_key() {
  auto key = sync::relay_crypto::DeviceKey::generate();
  if (!key) throw std::runtime_error("no device key");
  return std::move(*key);
}

class RelayQuestionsApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    if (testing::run_process(kPython, {"-c", "import cryptography"}).exit_status != 0) {
      GTEST_SKIP() << "python3-cryptography is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(make_relay());
    ASSERT_NO_FATAL_FAILURE(make_vault());
    macos_ = testing::app_tree(window_.home() / "prefix");
  }

  void TearDown() override {
    if (relay_) relay_->stop();
  }

  // The relay with a team whose owner "ada" has this Mac (device 1) and the phone (device 2).
  void make_relay() {
    const std::uint16_t port = testing::free_port();
    tovrel_relay::config::RelayConfig config;
    config.data_dir = window_.home() / "relay";
    config.backups_dir = window_.home() / "backups";
    config.public_url = fmt::format("http://127.0.0.1:{}", port);
    config.master_key = SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = io::SocketAddr::loopback_v4(port);
    ASSERT_TRUE(tovrel_relay::server::Relay::init_empty(config));
    const std::uint64_t now = tovrel_relay::now_unix();
    auto directory = tovrel_relay::server::directory::Directory::open(config);
    ASSERT_TRUE(directory);
    auto code = directory->insert_code(false, now + 3600, now);
    ASSERT_TRUE(code);
    std::optional<tovrel_relay::ids::TeamId> made;
    const std::vector<std::uint8_t> mac_public(mac_key_.public_key().begin(), mac_key_.public_key().end());
    auto team = tovrel_relay::server::hub::create_from_code(*directory, config, code->view(), "Platform", "ada",
                                                            {"Ada's Mac", mac_public}, now, made);
    ASSERT_TRUE(team) << team.error().message;
    team_ = team->id.str();
    const auto sql = fmt::format(
        "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'Ada''s iPhone', x'{}', 1)",
        codec::hex_encode(phone_sign_.public_key()));
    ASSERT_TRUE(team->store->with([&](sql::Connection& conn) -> tovrel_relay::error::RelayStatus {
      if (auto ok = conn.exec(sql.c_str()); !ok) return fail("relay_error", ok.error().message);
      return {};
    }));
    auto running = tovrel_relay::server::Relay::start(std::move(config), {});
    ASSERT_TRUE(running) << running.error().message;
    relay_.emplace(std::move(*running));
    origin_ = fmt::format("http://127.0.0.1:{}", relay_->main_addr().port());
  }

  // The vault the app finds at start, with the questions team, this Mac and the phone as
  // trusted devices. Closed again before the app opens it.
  void make_vault() {
    auto made = testing::agent_vault(window_.data(), kSecret);
    ASSERT_TRUE(made);
    vault::Vault* v = &made->vault;
    token_ = made->token;
    item_ = made->item;
    vault::trusted_device::RelayMembership membership;
    membership.team_id = team_;
    membership.relay_url = origin_;
    membership.device_id = 1;
    membership.public_key.assign(mac_key_.public_key().begin(), mac_key_.public_key().end());
    membership.key_pkcs8 = mac_key_.pkcs8().clone();
    membership.purposes = {MembershipPurpose::Questions};
    ASSERT_TRUE(v->add_relay_membership(membership));
    ASSERT_TRUE(v->register_trusted_device(kMacUuid, "Ada's Mac", TrustedDeviceKind::Mac, mac_key_.public_key(),
                                           std::nullopt));
    ASSERT_TRUE(v->set_trusted_device_relay_id(kMacUuid, team_, 1));
    ASSERT_TRUE(v->register_trusted_device(kPhoneUuid, "Ada's iPhone", TrustedDeviceKind::Iphone,
                                           phone_sign_.public_key(), phone_answer_.public_key()));
    ASSERT_TRUE(v->set_trusted_device_relay_id(kPhoneUuid, team_, kPhoneRelayId));
    auto key = v->ensure_question_key();
    ASSERT_TRUE(key);
    question_key_hex_ = codec::hex_encode(key->bytes());
  }

  // The phone signed in to the relay, waiting for a card; secrets go on standard input.
  std::unique_ptr<ChildProcess> start_phone(std::string_view kind) {
    auto phone = std::make_unique<ChildProcess>(
        kPython, std::vector<std::string>{kPhone.string(), origin_, team_, std::to_string(kPhoneRelayId),
                                          std::string(kPhoneUuid), std::string(kind)});
    EXPECT_TRUE(phone->write(question_key_hex_ + "\n" + codec::hex_encode(phone_sign_.pkcs8().bytes()) + "\n" +
                             codec::hex_encode(phone_answer_.pkcs8().bytes()) + "\n"));
    phone->close_input();
    return phone;
  }

  Json step(ChildProcess& phone) {
    auto line = phone.read_line(60s);
    EXPECT_TRUE(line) << phone.error_output();
    return line ? Json::parse(*line, nullptr, false) : Json();
  }

  XvfbWindow window_;
  testing::TempDir work_;
  testing::ScopedEnv no_model_{"TOVREL_BOUNCER_URL", std::nullopt};
  testing::ScopedEnv no_claude_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
  sync::relay_crypto::DeviceKey mac_key_ = new_key();
  sync::relay_crypto::DeviceKey phone_sign_ = new_key();
  sync::relay_crypto::DeviceKey phone_answer_ = new_key();
  std::optional<tovrel_relay::server::RunningRelay> relay_;
  std::string origin_, team_, token_, question_key_hex_;
  std::uint64_t item_ = 0;
  fs::path macos_;
};

TEST_F(RelayQuestionsApp, AnAgentRunWaitsForTheOwnerWhoseIPhoneAllowsItThroughTheRelayAndTheRunGoesOn) {
  ASSERT_NO_FATAL_FAILURE(window_.start(macos_ / "tovrel"));
  ASSERT_NO_FATAL_FAILURE(window_.unlock());
  auto phone = start_phone("approve");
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
