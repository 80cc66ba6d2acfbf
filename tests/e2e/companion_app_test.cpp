// The installed app asks the owner's paired iPhone over the companion's HTTPS server on the
// local network: the app runs under a virtual X server in a HOME of its own, from an app
// tree, with a vault whose companion is on and has the phone paired (pairing through the
// window is the Devices page's test); tovrel-mcp, started as an agent host starts it, asks
// for a run that needs a secret; the independent Python phone reads the run from the inbox
// and approves it with its approval key; the run goes on. The listener admits no peer of
// this machine, so the phone runs in a network namespace of its own behind a veth pair.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "sync/relay_crypto/head.hpp"
#include "tests/e2e/app_agent_run.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xvfb_window.hpp"
#include "vault/device_records/companion_records.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::run_process;
using testing::XvfbWindow;

const fs::path kPython = "/usr/bin/python3";
const fs::path kPhone = fs::path(TOVREL_E2E_SOURCE_DIR) / "phone" / "companion_phone.py";
constexpr std::string_view kSecret = "sk_live_companion_road_5521";
constexpr std::string_view kDeviceId = "0123456789abcdef0123456789abcdef";
// Names and addresses of their own, so that the Devices page's test may run beside this one.
constexpr const char* kNamespace = "tovrel-phone-run";
constexpr const char* kMacLink = "tvrunmac0";
constexpr const char* kPhoneLink = "tvrunphone0";
constexpr const char* kMacAddress = "10.213.0.5";

int ip(std::vector<std::string> args) { return run_process("/usr/sbin/ip", std::move(args)).exit_status; }

// A network namespace for the phone with a veth link to this one; removed again at the end.
class PhoneNetwork {
 public:
  bool up() {
    (void)ip({"netns", "del", kNamespace});
    return ip({"netns", "add", kNamespace}) == 0 &&
           ip({"link", "add", kMacLink, "type", "veth", "peer", "name", kPhoneLink, "netns", kNamespace}) == 0 &&
           ip({"addr", "add", std::string(kMacAddress) + "/30", "dev", kMacLink}) == 0 &&
           ip({"link", "set", kMacLink, "up"}) == 0 &&
           ip({"-n", kNamespace, "addr", "add", "10.213.0.6/30", "dev", kPhoneLink}) == 0 &&
           ip({"-n", kNamespace, "link", "set", kPhoneLink, "up"}) == 0 &&
           ip({"-n", kNamespace, "link", "set", "lo", "up"}) == 0;
  }
  ~PhoneNetwork() {
    (void)ip({"link", "del", kMacLink});
    (void)ip({"netns", "del", kNamespace});
  }
};

sync::relay_crypto::DeviceKey new_key() {
  auto key = sync::relay_crypto::DeviceKey::generate();
  if (!key) throw std::runtime_error("no device key");
  return std::move(*key);
}

std::string pem_of(std::span<const std::uint8_t> pkcs8) {
  const std::string text = codec::base64_encode(pkcs8);
  std::string out = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t at = 0; at < text.size(); at += 64) out += text.substr(at, 64) + "\n";
  return out + "-----END PRIVATE KEY-----\n";
}

class CompanionApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    if (run_process(kPython, {"-c", "import cryptography"}).exit_status != 0) {
      GTEST_SKIP() << "python3-cryptography is not installed";
    }
    if (::geteuid() != 0 || !network_.up()) GTEST_SKIP() << "no network namespace can be made for the phone";
    ASSERT_NO_FATAL_FAILURE(make_vault());
    macos_ = testing::app_tree(window_.home() / "prefix");
  }

  // The vault the app finds at start, its companion on at a port of its own with the phone
  // paired; the phone's state file names the Mac's address, port and certificate as the
  // pairing link did. Closed again before the app opens it.
  void make_vault() {
    auto made = testing::agent_vault(window_.data(), kSecret);
    ASSERT_TRUE(made);
    vault::Vault& v = made->vault;
    token_ = made->token;
    item_ = made->item;
    const std::uint16_t port = testing::free_port();
    ASSERT_TRUE(v.set_companion_enabled(true));
    {
      auto conn = v.connection();
      ASSERT_TRUE(conn);
      auto moved = (*conn)->prepare("UPDATE companion_setting SET port = ?1 WHERE id = 1");
      ASSERT_TRUE(moved);
      moved->bind(1, static_cast<std::int64_t>(port));
      ASSERT_TRUE(moved->run());
    }
    auto certificate = v.ensure_companion_certificate();
    ASSERT_TRUE(certificate);
    const vault::companion::PairingConsent consent(
        [](const vault::companion::PairingRequest&, const std::array<std::uint8_t, 32>&)
            -> std::expected<void, vault::companion::ConsentRefusal> { return {}; });
    ASSERT_TRUE(v.add_companion_device(consent, kDeviceId, "Ada's iPhone", request_key_.public_key(),
                                       approval_key_.public_key()));

    const nlohmann::json state = {{"host", kMacAddress},
                                  {"port", port},
                                  {"fingerprint", codec::base64url_encode(crypto::sha256(certificate->cert_der))},
                                  {"device_id", kDeviceId},
                                  {"request", pem_of(request_key_.pkcs8().bytes())},
                                  {"approval", pem_of(approval_key_.pkcs8().bytes())}};
    std::ofstream(state_) << state.dump();
    fs::permissions(state_, fs::perms::owner_read | fs::perms::owner_write);
  }

  // One step of the phone, run inside its namespace; its JSON answer. Unless `may_fail`,
  // the step must end well.
  nlohmann::json phone(const std::vector<std::string>& args, bool may_fail = false) const {
    std::vector<std::string> all = {"netns", "exec", kNamespace, kPython.string(), kPhone.string()};
    all.insert(all.end(), args.begin(), args.end());
    auto result = run_process("/usr/sbin/ip", all);
    if (!may_fail) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
    }
    return nlohmann::json::parse(result.out, nullptr, false);
  }

  PhoneNetwork network_;
  XvfbWindow window_;
  testing::TempDir work_;
  testing::ScopedEnv no_model_{"TOVREL_BOUNCER_URL", std::nullopt};
  testing::ScopedEnv no_claude_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
  sync::relay_crypto::DeviceKey request_key_ = new_key();
  sync::relay_crypto::DeviceKey approval_key_ = new_key();
  const std::string state_ = (window_.home() / "phone.json").string();
  std::string token_;
  std::uint64_t item_ = 0;
  fs::path macos_;
};

TEST_F(CompanionApp, AnAgentRunWaitsForTheOwnerWhosePairedIPhoneApprovesItOverTheLocalNetworkAndTheRunGoesOn) {
  ASSERT_NO_FATAL_FAILURE(window_.start(macos_ / "tovrel"));
  ASSERT_NO_FATAL_FAILURE(window_.unlock());
  // The listener starts with the unlocked vault; until then the phone finds no one there.
  ASSERT_TRUE(testing::eventually([&] { return phone({"get", state_, "/v1/status"}, true)["status"] == 200; }, 30s));

  testing::McpAgent mcp(macos_, window_.home(), token_);
  ASSERT_NO_FATAL_FAILURE(mcp.handshake());
  ASSERT_TRUE(mcp.ask_run(item_, work_.path()));
  nlohmann::json inbox;
  ASSERT_TRUE(testing::eventually([&] {
    inbox = phone({"get", state_, "/v1/inbox"});
    return inbox["body"]["runs"].size() == 1;
  }, 30s)) << inbox.dump();
  const nlohmann::json& run = inbox["body"]["runs"][0];
  EXPECT_EQ(run["agent"], "claude");

  const auto approved = phone({"approve", state_, run["id"].get<std::string>()});
  ASSERT_EQ(approved["status"], 200) << approved.dump();
  EXPECT_EQ(approved["body"]["outcome"], "approved");
  ASSERT_NO_FATAL_FAILURE(testing::expect_masked_run(mcp.answer(60s), item_, kSecret));
  EXPECT_EQ(phone({"get", state_, "/v1/inbox"})["body"]["runs"].size(), 0u) << "the run still waits";
  EXPECT_EQ(mcp.end(), 0) << mcp.error_output();
  window_.close_window();
}

}  // namespace
}  // namespace tovrel
