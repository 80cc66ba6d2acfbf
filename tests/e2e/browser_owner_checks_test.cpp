// Browser requests that wait for the owner, end to end: the headless app serves its
// browser socket, the build's tovrel-browser-host carries the extension's frame to it, the
// window opens its owner check, and the test answers that check as the owner does in the
// overlay (or locks the vault under it) while the host waits for its answer frame.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "browser/caller.hpp"
#include "common/json.hpp"
#include "tests/e2e/known_browser.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/passphrase.hpp"
#include "tests/support/process.hpp"
#include "vault/vault.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using json::Json;
namespace fs = std::filesystem;

using testing::kBrowserHost;
using testing::kPassphrase;

// One extension request through a fresh host, started as its direct child by a browser of
// the known table: the host hands out credentials only to a browser it can verify. The
// answer frame is read on a thread of its own while the test runs the window's frames.
class HostCall {
 public:
  static bool available() { return testing::KnownBrowserStandIn::available(); }

  HostCall(const fs::path& socket, std::string_view body)
      : browser_(std::make_unique<testing::KnownBrowserStandIn>(kBrowserHost, socket)) {
    EXPECT_TRUE(browser_->send(body));
    reader_ = std::thread([this] {
      answer_ = browser_->answer(30s).value_or("");
      done_ = true;
    });
  }
  ~HostCall() { (void)finish(); }
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

  bool done() const { return done_; }
  // The answer, once it came (the window's frames run meanwhile); null when none did.
  Json wait(testing::DesktopHarness& app) {
    for (int i = 0; i < 4000 && !done_; ++i) {
      app.frame();
      std::this_thread::sleep_for(5ms);
    }
    return finish();
  }

 private:
  Json finish() {
    if (reader_.joinable()) reader_.join();
    if (browser_) {
      EXPECT_EQ(browser_->close(), 0);
      browser_.reset();
    }
    return answer_.empty() ? Json() : Json::parse(answer_);
  }

  std::unique_ptr<testing::KnownBrowserStandIn> browser_;
  std::string answer_;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

class BrowserOwnerChecks : public ::testing::Test {
 protected:
  BrowserOwnerChecks() : app_(testing::app_tree_browser_deps()) {}

  void SetUp() override {
    if (!HostCall::available()) GTEST_SKIP() << "no private mount namespace for the stand-in browser";
    ASSERT_TRUE(app_.app().owner.session.create_file((app_.home() / "v.db").string(), kPassphrase));
    ASSERT_TRUE(app_.app().owner.session.unlock_checked(kPassphrase, false, 0, 2));
    vault::ItemDraft d;
    d.title = "GitHub";
    d.kind = vault::CredentialKind::Login;
    d.fields.push_back(vault::Field{"username", vault::SecretValue("alice"), false});
    d.fields.push_back(vault::Field{"website", vault::SecretValue("https://github.com"), false});
    d.fields.push_back(vault::Field{"password", vault::SecretValue("pw-alice"), true});
    auto guard = app_.app().owner.session.unlocked();
    auto added = (*guard)->add(std::move(d));
    ASSERT_TRUE(added);
    item_ = added->id;
  }

  fs::path socket() const { return app_.data_dir() / "browser.sock"; }
  std::string fill() const {
    return R"({"v":1,"cmd":"fill","url":"https://github.com/login","item":)" + std::to_string(item_) + "}";
  }
  // Runs frames until the request waits in the window's owner check.
  bool check_opens(const HostCall& call) {
    return app_.frames_until([&] { return app_.app().owner_dialog() != nullptr || call.done(); }) &&
           app_.app().owner_dialog() != nullptr;
  }

  testing::DesktopHarness app_;
  std::int64_t item_ = 0;
};

TEST_F(BrowserOwnerChecks, AnApprovedFillSendsTheLoginToTheBrowser) {
  HostCall call(socket(), fill());
  ASSERT_TRUE(check_opens(call)) << call.wait(app_).dump() << app_.app().status_text;
  const auto* dialog = app_.app().owner_dialog();
  EXPECT_EQ(dialog->behind, desktop::owner_check::Behind::Browser);
  EXPECT_EQ(dialog->request.describe(), "Fill \"GitHub\" on https://github.com in your browser.");
  EXPECT_FALSE(call.done());  // the browser waits for the owner

  ASSERT_TRUE(testing::confirm_owner_check(app_, kPassphrase));
  const Json answer = call.wait(app_);
  ASSERT_TRUE(answer.is_object()) << "no answer";
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["message"], "Login values sent to the browser. The extension checks the form before filling.");
  EXPECT_EQ(answer["data"]["type"], "fill");
  EXPECT_EQ(answer["data"]["item"], item_);
  EXPECT_EQ(answer["data"]["username"], "alice");
  EXPECT_EQ(answer["data"]["password"], "pw-alice");
  EXPECT_EQ(app_.app().status_text, "The login is sent to your browser for https://github.com.");
}

TEST_F(BrowserOwnerChecks, ASaveAndAnUpdateAreCarriedOutByTheVaultAfterTheCheck) {
  HostCall save(
      socket(),
      R"({"v":1,"cmd":"save","url":"https://example.com/login","title":"Example","username":"bob","password":"pw-bob"})");
  ASSERT_TRUE(check_opens(save));
  ASSERT_TRUE(testing::confirm_owner_check(app_, kPassphrase));
  const Json saved = save.wait(app_);
  EXPECT_EQ(saved["message"], "Saved.") << saved.dump();
  const auto new_item = saved["data"]["item"].get<std::int64_t>();

  HostCall update(socket(), R"({"v":1,"cmd":"update","url":"https://github.com/login","item":)" +
                                std::to_string(item_) + R"(,"username":"alice","password":"pw-new"})");
  ASSERT_TRUE(check_opens(update));
  ASSERT_TRUE(testing::confirm_owner_check(app_, kPassphrase));
  const Json updated = update.wait(app_);
  EXPECT_EQ(updated["message"], "Updated in Tovrel.") << updated.dump();
  EXPECT_EQ(app_.app().status_text, "The login password is updated in Tovrel.");

  auto guard = app_.app().owner.session.unlocked();
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->reveal(new_item, "password")->view(), "pw-bob");
  EXPECT_EQ((*guard)->reveal(item_, "password")->view(), "pw-new");
}

TEST_F(BrowserOwnerChecks, ASecondRequestIsBusyWhileTheFirstWaits) {
  HostCall first(socket(), fill());
  ASSERT_TRUE(check_opens(first));
  HostCall second(socket(), fill());
  const Json busy = second.wait(app_);
  EXPECT_EQ(busy["code"], "busy");
  EXPECT_EQ(busy["message"], "Another owner check is open in Tovrel. Finish it, then try again.");
  EXPECT_FALSE(first.done());
  ASSERT_NE(app_.app().owner_dialog(), nullptr);  // the open check stays

  // The owner cancels: the waiting browser hears so and nothing was filled.
  ASSERT_TRUE(testing::cancel_owner_check(app_));
  const Json cancelled = first.wait(app_);
  EXPECT_EQ(cancelled["code"], "cancelled");
  EXPECT_EQ(cancelled["message"], "The owner check closed before it passed. Nothing was filled or updated.");
}

TEST_F(BrowserOwnerChecks, LockingTheVaultCancelsTheWaitingFill) {
  HostCall call(socket(), fill());
  ASSERT_TRUE(check_opens(call));
  app_.app().lock_vault(app_.ctx());
  const Json answer = call.wait(app_);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["code"], "cancelled");
  EXPECT_EQ(answer["message"], "The owner check closed before it passed. Nothing was filled or updated.");
  EXPECT_EQ(app_.app().owner_dialog(), nullptr);

  // Locked, the next fill is refused at once and opens nothing.
  HostCall locked(socket(), fill());
  EXPECT_EQ(locked.wait(app_)["code"], "vault_locked");
  EXPECT_EQ(app_.app().owner_dialog(), nullptr);
}

}  // namespace
}  // namespace tovrel
