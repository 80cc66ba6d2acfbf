// The floating owner prompt on a virtual X server: an agent's call through the broker
// socket waits for the owner, the prompt opens as a second X window of the running app,
// and Dismiss pressed there brings the agent its refusal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "broker/server_fixture.hpp"
#include "common/paths.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_window.hpp"
#include "tests/support/xvfb_app.hpp"
#include "vault/vault.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::testing::eventually;
namespace wire = tovrel::agent::wire;

const fs::path kTovrel = fs::path(TOVREL_BIN_DIR) / "tovrel";
constexpr std::string_view kPass = "correct horse battery staple";
// Where Dismiss lies in the prompt window, in its own coordinates (its layout is fixed).
const std::string kDismissX = "117", kDismissY = "251";

// xdotool's answer, trimmed; empty when it failed.
std::string xdotool(const std::vector<std::string>& args) {
  const auto r = tovrel::testing::run_process("/usr/bin/xdotool", args, {}, 10s);
  if (r.exit_status != 0) return {};
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::vector<std::string> windows_named(const std::string& name) {
  std::vector<std::string> out;
  std::istringstream lines(xdotool({"search", "--name", "^" + name + "$"}));
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) out.push_back(id);
  }
  return out;
}

// "WIDTHxHEIGHT" of the window, as xdotool reports its geometry.
std::string size_of(const std::string& window) {
  std::istringstream lines(xdotool({"getwindowgeometry", window}));
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find("Geometry: "); at != std::string::npos) return line.substr(at + 10);
  }
  return {};
}

TEST(FloatingPromptWindow, DismissInTheSecondWindowRefusesTheWaitingCall) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
    GTEST_SKIP() << "xvfb-run or xdotool is not installed";
  }
  tovrel::testing::TempHome home;
  tovrel::testing::ScopedEnv no_owner_socket("TOVREL_OWNER_SOCKET", std::nullopt);
  tovrel::testing::ScopedEnv no_broker_socket("TOVREL_BROKER_SOCKET", std::nullopt);
  tovrel::testing::ScopedEnv no_model("TOVREL_BOUNCER_URL", std::nullopt);
  const char* asan = std::getenv("ASAN_OPTIONS");
  tovrel::testing::ScopedEnv no_driver_leaks("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");
  const fs::path data = tovrel::paths::data_dir();

  // A vault the app finds at start, with an agent allowed to ask for one call of an item.
  std::string token;
  std::int64_t item = 0;
  {
    fs::create_directories(data / "vaults");
    fs::permissions(data, fs::perms::owner_all);
    fs::permissions(data / "vaults", fs::perms::owner_all);
    auto v = tovrel::vault::Vault::create(data / "vaults" / "e2e.db", kPass);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->unlock(kPass));
    auto agent = v->register_agent("claude");
    ASSERT_TRUE(agent);
    token = std::string(agent->token.view());
    tovrel::vault::ItemDraft draft;
    draft.title = "Reporting token";
    draft.kind = tovrel::vault::CredentialKind::ApiKey;
    draft.fields.push_back(
        tovrel::vault::Field{"token", tovrel::vault::SecretValue(std::string_view("rpt-0123456789")), true});
    auto added = v->add(std::move(draft));
    ASSERT_TRUE(added);
    item = added->id;
    ASSERT_TRUE(v->set_destination(item, "reporting-api-v0", "http://127.0.0.1:9"));
    ASSERT_TRUE(v->set_grant(static_cast<std::int64_t>(agent->agent.id), item, "get_report_job_status", true));
  }

  tovrel::testing::XvfbApp child(kTovrel, "-screen 0 1280x1024x24", home.path() / "display");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(eventually([&] { return fs::exists(data / "broker.sock") && child.has_display(); }, 60s));
  const auto [display, authority] = child.display();
  tovrel::testing::ScopedEnv x_authority("XAUTHORITY", authority);
  tovrel::testing::ScopedEnv x_display("DISPLAY", display);

  // The owner unlocks the vault in the main window.
  std::string main_window;
  ASSERT_TRUE(eventually([&] {
    const auto found = windows_named("Tovrel");
    if (found.size() == 1) main_window = found.front();
    return !main_window.empty();
  }, 30s));
  std::this_thread::sleep_for(2s);  // the unlock page has drawn and focused its field
  (void)xdotool({"windowfocus", "--sync", main_window});
  (void)xdotool({"type", "--delay", "30", std::string(kPass)});
  (void)xdotool({"key", "Return"});
  ASSERT_TRUE(eventually([&] {
    const std::string status =
        tovrel::testing::ask_line(data / "owner.sock", R"({"v":1,"command":{"cmd":"status"}})");
    return status.find("\"unlocked\"") != std::string::npos || status.find("is unlocked") != std::string::npos;
  }, 30s)) << tovrel::testing::ask_line(data / "owner.sock", R"({"v":1,"command":{"cmd":"status"}})");

  // The agent's call waits for the owner on its own thread.
  wire::Call call;
  call.item_id = static_cast<std::uint64_t>(item);
  call.operation = "get_report_job_status";
  call.params = {{"job_id", "j9"}};
  const std::string line =
      std::string(wire::write_request(tovrel::broker::testing::request_of(token, wire::Action(std::move(call)))).view()) +
      "\n";
  auto answer = std::async(std::launch::async, [&] {
    tovrel::broker::testing::LineClient client(data / "broker.sock");
    client.send_raw(line);
    return client.read_line();
  });

  // The prompt opens as a second window of 440 by 320 points.
  std::string prompt;
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : windows_named("Tovrel")) {
      if (w != main_window && size_of(w) == "440x320") prompt = w;
    }
    return !prompt.empty();
  }, 30s));
  std::this_thread::sleep_for(1500ms);  // presses in its first half second are held back
  const fs::path shot = home.path() / "prompt.png";
  if (::access("/usr/bin/import", X_OK) == 0) {
    (void)tovrel::testing::run_process("/usr/bin/import", {"-window", "root", shot.string()});
    if (const char* keep = std::getenv("TOVREL_E2E_SHOTS")) fs::copy_file(shot, fs::path(keep) / "prompt.png", fs::copy_options::overwrite_existing);
  }
  ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout);  // still waiting for the owner
  (void)xdotool({"mousemove", "--window", prompt, kDismissX, kDismissY});
  (void)xdotool({"click", "1"});

  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  const auto got = answer.get();
  ASSERT_TRUE(got);
  const auto parsed = wire::read_response(*got);
  ASSERT_TRUE(parsed) << *got;
  ASSERT_TRUE(parsed->error) << *got;
  EXPECT_EQ(parsed->error->code, "approval_denied");
  EXPECT_TRUE(eventually([&] { return windows_named("Tovrel").size() == 1; }, 10s));  // the prompt went

  ASSERT_TRUE(tovrel::testing::ask_window_to_close(display, "Tovrel"));
  ASSERT_TRUE(child.wait_for(60s));
}

}  // namespace
