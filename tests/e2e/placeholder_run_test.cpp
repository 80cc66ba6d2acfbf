// A placeholder run of an installed app tree: the app on a virtual X server finds the
// network forwarder beside itself, the agent's curl runs in the run's own network
// namespace with a placeholder in its environment, and reaches a TLS service on loopback
// only through the run proxy, which puts the real value on the wire for the credential's
// own host. The owner allows the run in the floating prompt as a hand does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/json.hpp"
#include "tests/e2e/agent_at_window.hpp"
#include "tests/e2e/desktop_session.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xvfb_window.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/vault.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wire = agent::wire;
using json::Json;
using testing::DesktopSession;
using testing::eventually;
using testing::XvfbWindow;

constexpr std::string_view kSecret = "sk_live_placeholder_run_7f3a9c";

class PlaceholderRunApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbWindow::available()) GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    if (!DesktopSession::available()) GTEST_SKIP() << "dbus-daemon, gnome-keyring or python3-dbus is not installed";
    if (!fs::exists("/usr/bin/curl") || !fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "curl or bubblewrap is missing";
    session_.emplace(w_.home());
    ASSERT_TRUE(session_->ready()) << "the session bus, the keyring or the logind stand-in did not start";
    ASSERT_NO_FATAL_FAILURE(make_vault());
    // The run proxy trusts the system's roots, which the test's CA stands in for.
    const fs::path roots = w_.home() / "roots.pem";
    std::ofstream(roots) << pki_.ca.pem();
    roots_.emplace("SSL_CERT_FILE", roots.string());
    const fs::path program = testing::installed_tree(w_.home());
    ASSERT_TRUE(fs::exists(program.parent_path() / "tovrel-netns-forward"));
    ASSERT_NO_FATAL_FAILURE(w_.start(program));
    ASSERT_NO_FATAL_FAILURE(w_.unlock());
  }

  // A vault where the app finds it at start: an API key whose placeholder only the
  // service's host may receive, and an agent that sees it.
  void make_vault() {
    auto v = testing::vault_with_agent(w_.data(), "builder", token_);
    ASSERT_TRUE(v);
    vault::ItemDraft d;
    d.title = "Stripe key";
    d.kind = vault::CredentialKind::ApiKey;
    d.fields.push_back(vault::Field{"token", vault::SecretValue(kSecret), true});
    auto added = v->add(std::move(d));
    ASSERT_TRUE(added);
    item_ = static_cast<std::uint64_t>(added->id);
    vault::agents::Declaration declaration;
    declaration.project = "app";
    ASSERT_TRUE(v->set_declaration(added->id, declaration));
    ASSERT_TRUE(v->set_env_binding_with(added->id, "STRIPE_KEY", "token",
                                        std::vector<std::string>{"localhost:" + std::to_string(service_.port())}));
  }

  // The agent's run of a shell script.
  std::future<Json> ask_run(std::string script) const {
    wire::Run run;
    run.items = {item_};
    run.command = {"/bin/sh", "-c", std::move(script)};
    run.cwd = w_.home().string();
    run.purpose = "check the latest charges";
    run.user_request = "check that payments work";
    return testing::ask_broker(w_.data(), token_, wire::Action(std::move(run)));
  }

  // Where Allow lies in the prompt window.
  static constexpr int kAllowX = 44, kAllowY = 236;

  testing::TestPki pki_ = testing::TestPki::make("localhost");
  testing::LoopbackServer service_{[](testing::Exchange& ex) {
                                     ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                                   },
                                   pki_.server};
  XvfbWindow w_;
  std::optional<DesktopSession> session_;
  std::optional<testing::ScopedEnv> roots_;
  std::string token_;
  std::uint64_t item_ = 0;
};

TEST_F(PlaceholderRunApp, CurlReachesTheServiceThroughTheRunProxyWithTheRealValue) {
  auto pending = ask_run(fmt::format(
      "printf 'env=%s\\n' \"$STRIPE_KEY\"; "
      "curl -sS -H \"Authorization: Bearer $STRIPE_KEY\" -w '\\nstatus=%{{http_code}}\\n' https://localhost:{}/v1/charges; "
      "curl -sS --noproxy '*' --max-time 5 https://localhost:{}/direct || echo direct=refused",
      service_.port(), service_.port()));
  ASSERT_NO_FATAL_FAILURE(testing::allow_in_prompt(w_, kAllowX, kAllowY, "placeholder-run"));
  const Json answer = testing::answer_of(pending);
  w_.keep_screen("placeholder-run-ran");
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  const std::string out = answer["result"]["stdout"];
  // The child held the placeholder, the service got the real value, and no way around the
  // proxy was open.
  EXPECT_NE(out.find("env=[tovrel:STRIPE_KEY]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("status=200"), std::string::npos) << out;
  EXPECT_NE(out.find("direct=refused"), std::string::npos) << out;
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("Authorization: Bearer " + std::string(kSecret)), std::string::npos);
  EXPECT_EQ(answer["result"]["network"]["rule"], "netns") << answer.dump();
  EXPECT_EQ(answer["result"]["network"]["requests"][0]["outcome"], "swapped") << answer.dump();
  EXPECT_EQ(answer.dump().find(kSecret), std::string::npos);
  w_.close_window();
}

}  // namespace
}  // namespace tovrel
