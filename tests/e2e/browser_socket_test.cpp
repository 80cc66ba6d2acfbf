// The app's browser socket as the browser reaches it: the headless app started by its real
// start-up serves "browser.sock", and the tovrel-browser-host of the build's app tree,
// started on its pipes as a browser starts it, carries the extension's frames to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "browser/caller.hpp"
#include "common/json.hpp"
#include "common/socket_files.hpp"
#include "common/unique_fd.hpp"
#include "tests/e2e/app_tree.hpp"
#include "tests/e2e/known_browser.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/passphrase.hpp"
#include "vault/vault.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using json::Json;
namespace fs = std::filesystem;

using testing::kBrowserHost;
using testing::kExtensionOrigin;
using testing::kPassphrase;

class BrowserSocket : public ::testing::Test {
 protected:
  BrowserSocket() : app_(testing::app_tree_browser_deps()) {}

  fs::path socket() const { return app_.data_dir() / "browser.sock"; }

  // One extension request through a fresh host, with the window's frames run on this
  // thread while another one waits for the host's answer frame.
  Json ask(std::string_view body) {
    testing::ChildProcess host(kBrowserHost, {kExtensionOrigin}, {{"TOVREL_BROWSER_SOCKET", socket().string()}});
    EXPECT_TRUE(host.write(testing::native_message(body)));
    std::string answer;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      const std::string prefix = host.read_bytes(4, 20s);
      if (prefix.size() == 4) {
        std::uint32_t length = 0;
        std::memcpy(&length, prefix.data(), 4);
        answer = host.read_bytes(length, 20s);
      }
      done = true;
    });
    for (int i = 0; i < 2000 && !done; ++i) {
      app_.frame();
      std::this_thread::sleep_for(5ms);
    }
    reader.join();
    host.close_input();
    EXPECT_EQ(host.wait(), 0);
    return answer.empty() ? Json() : Json::parse(answer);
  }

  std::int64_t add_login(std::string title, std::string user, std::string site) {
    vault::ItemDraft d;
    d.title = std::move(title);
    d.kind = vault::CredentialKind::Login;
    d.fields.push_back(vault::Field{"username", vault::SecretValue(user), false});
    d.fields.push_back(vault::Field{"website", vault::SecretValue(site), false});
    d.fields.push_back(vault::Field{"password", vault::SecretValue("pw-" + user), true});
    auto guard = app_.app().owner.session.unlocked();
    auto added = (*guard)->add(std::move(d));
    EXPECT_TRUE(added);
    return added ? added->id : 0;
  }

  testing::DesktopHarness app_;
};

TEST_F(BrowserSocket, StartsPrivateAndEndsWithTheApp) {
  struct stat st {};
  ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(app_.app().browser.start_error, "");
  app_.exit();
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(BrowserSocket, TheExtensionsStatusComesBackThroughTheHostWithTheVaultState) {
  auto answer = ask(R"({"v":1,"cmd":"status"})");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["message"], "No vault is open in Tovrel.");
  EXPECT_EQ(answer["data"]["vault"], "none");
  EXPECT_EQ(answer["data"]["version"], "0.5.20");

  ASSERT_TRUE(app_.app().owner.session.create_file((app_.home() / "v.db").string(), kPassphrase));
  EXPECT_EQ(ask(R"({"v":1,"cmd":"status"})")["message"], "Tovrel is locked.");
  EXPECT_EQ(ask(R"({"v":1,"cmd":"logins","url":"https://github.com/login"})")["code"], "vault_locked");
  ASSERT_TRUE(app_.app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
  EXPECT_EQ(ask(R"({"v":1,"cmd":"status"})")["message"], "Tovrel is unlocked.");
}

TEST_F(BrowserSocket, LoginsAndSuggestionsAreReadFromTheOpenVault) {
  ASSERT_TRUE(app_.app().owner.session.create_file((app_.home() / "v.db").string(), kPassphrase));
  ASSERT_TRUE(app_.app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
  const auto alice = add_login("GitHub", "alice", "https://github.com");
  add_login("Work GitHub", "bob", "https://github.com");
  add_login("Elsewhere", "carol", "https://example.com");

  auto all = ask(R"({"v":1,"cmd":"logins","url":"https://github.com/login"})");
  EXPECT_EQ(all["message"], "2 logins are for github.com.");
  ASSERT_EQ(all["data"]["logins"].size(), 2u);
  EXPECT_EQ(all["data"]["logins"][0]["item"], alice);
  EXPECT_EQ(all["data"]["logins"][0]["username"], "alice");
  EXPECT_EQ(all.dump().find("pw-"), std::string::npos);  // a list never carries a password

  auto typed = ask(R"({"v":1,"cmd":"suggestions","url":"https://github.com/login","username":"B"})");
  ASSERT_EQ(typed["data"]["logins"].size(), 1u);
  EXPECT_EQ(typed["data"]["logins"][0]["username"], "bob");
  EXPECT_EQ(ask(R"({"v":1,"cmd":"logins","url":"https://nothing.test/"})")["message"], "No login is for nothing.test.");
}

TEST_F(BrowserSocket, OnlyTheHostOfThisAppTreeIsAnswered) {
  // This test program is not the host: refused on the connection thread, with no frame run.
  auto answer = Json::parse(testing::ask_line(socket(), R"({"v":1,"cmd":"status"})"));
  EXPECT_EQ(answer["code"], "refused");
  EXPECT_EQ(answer["message"], desktop::browser::BrowserWire::kNotOurHost);
}

TEST_F(BrowserSocket, FourConnectionsAtOnceAreServedAndAFifthIsBusy) {
  const auto connect_idle = [&] {
    const auto address = socket_files::socket_address(socket());
    files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)), 0);
    return fd;
  };
  std::vector<files::UniqueFd> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(connect_idle());
  // The server admits them on its own thread: asked until it has.
  const auto answer_code = [&] {
    return Json::parse(testing::ask_line(socket(), R"({"v":1,"cmd":"status"})"))["code"].get<std::string>();
  };
  std::string code;
  for (int i = 0; i < 200 && code != "busy"; ++i) {
    code = answer_code();
    if (code != "busy") std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(code, "busy");
  EXPECT_EQ(Json::parse(testing::ask_line(socket(), R"({"v":1,"cmd":"status"})"))["message"],
            "Tovrel has too many browser connections.");
  idle.pop_back();  // that connection ends unanswered, and its slot is free again
  for (int i = 0; i < 200 && code == "busy"; ++i) {
    code = answer_code();
    if (code == "busy") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(code, "refused");  // served: this test program is not the host
}

TEST(BrowserSocketStart, AnUnusablePathIsRecordedAndTheAppGoesOn) {
  desktop::DesktopDeps deps = testing::app_tree_browser_deps();
  const std::string too_long = "/tmp/" + std::string(120, 'x') + "/browser.sock";
  deps.browser_socket = too_long;
  testing::DesktopHarness app(std::move(deps));
  EXPECT_EQ(app.app().browser.start_error,
            "The browser socket did not start at " + too_long + ": the socket path is too long");
  EXPECT_TRUE(app.app().cli.server.has_value());
  app.frame();  // a frame without a browser socket takes nothing in
}

}  // namespace
}  // namespace tovrel
