// The command-line tests' fixture: the real app on a temporary HOME with a new vault, and
// owner-wire commands sent over its real "owner.sock", answered at once or after the owner
// confirmed (or cancelled) the window's check.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "owner/store_session/item_reading.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/harness_vault.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/owner_line.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::cli_testing {

using namespace std::chrono_literals;
using json::Json;
using testing::DesktopHarness;

inline constexpr std::string_view kPass = testing::kHarnessPassphrase;

class CliCommands : public ::testing::Test {
 protected:
  // With `clipboard`, the app has a helper program whose clipboard the test reads.
  explicit CliCommands(bool clipboard = false) : h(deps(clipboard)) {}

  desktop::DesktopDeps deps(bool clipboard) {
    desktop::DesktopDeps d;
    if (clipboard) d.locate_helper = [helper = helper] { return helper; };
    return d;
  }

  void SetUp() override {
    ASSERT_TRUE(testing::open_new_vault(h));
  }

  std::string line(const std::string& command) const {
    if (session.empty()) return R"({"v":1,"command":)" + command + "}";
    return R"({"v":1,"session":")" + session + R"(","command":)" + command + "}";
  }

  std::future<std::string> send(const std::string& command) {
    return std::async(std::launch::async, [path = h.data_dir() / "owner.sock", l = line(command)] {
      return testing::ask_line(path, l);
    });
  }

  static bool ready(std::future<std::string>& reply) { return reply.wait_for(0s) == std::future_status::ready; }

  // A command answered without the owner.
  Json ask(const std::string& command) {
    auto reply = send(command);
    EXPECT_TRUE(h.frames_until([&] { return ready(reply); }));
    return Json::parse(reply.get());
  }

  // A command that waits for the owner's check, confirmed (or cancelled) in the window.
  Json ask_owner(const std::string& command, bool confirm = true) {
    auto reply = send(command);
    if (!h.frames_until([&] { return ready(reply) || h.app().owner_dialog() != nullptr; })) return Json();
    if (ready(reply)) {
      ADD_FAILURE() << "answered without the owner";
      return Json::parse(reply.get());
    }
    EXPECT_EQ(h.app().owner_dialog()->behind, owner_check::Behind::CommandLine);
    EXPECT_TRUE(confirm ? testing::confirm_owner_check(h, kPass) : testing::cancel_owner_check(h))
        << (h.app().owner_dialog() && h.app().owner_dialog()->error ? *h.app().owner_dialog()->error : h.app().status_text);
    // A check left open would keep the command waiting for the line server's deadline.
    if (h.app().owner_dialog()) h.app().close_owner_check();
    EXPECT_TRUE(h.frames_until([&] { return ready(reply); }));
    return Json::parse(reply.get());
  }

  void login() {
    auto answer = ask_owner(R"({"cmd":"login"})");
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    session = answer["data"]["token"];
  }

  std::int64_t add_raw(vault::ItemDraft d) {
    auto guard = h.app().owner.session.unlocked();
    auto added = (*guard)->add(std::move(d));
    EXPECT_TRUE(added) << added.error().to_string();
    return added ? added->id : 0;
  }

  // A credential whose custom detail holds a one-time-code setting.
  void add_code_item(std::string title) {
    vault::ItemDraft d;
    d.title = std::move(title);
    d.kind = vault::CredentialKind::Custom;
    d.fields.push_back(vault::Field{"api_secret", vault::SecretValue("s3cret"), true});
    d.fields.push_back(vault::Field{owner::owner_store::detail_field_name("One-time password"),
                                    vault::SecretValue("otpauth://totp/Mail?secret=JBSWY3DPEHPK3PXP"), true});
    add_raw(std::move(d));
  }

  // The kinds of a credential's history events, newest first.
  std::vector<std::string> event_kinds(const std::string& item) {
    auto history = ask(R"({"cmd":"item_history","item":")" + item + R"("})");
    EXPECT_EQ(history["ok"], true) << history.dump();
    std::vector<std::string> kinds;
    for (const auto& e : history["data"]["events"]) kinds.push_back(e["kind"]);
    return kinds;
  }
  std::string newest_event(const std::string& item) {
    const auto kinds = event_kinds(item);
    return kinds.empty() ? std::string() : kinds.front();
  }

  // Declared before the harness, which takes it at its start.
  std::shared_ptr<testing::FakeHelper> helper = std::make_shared<testing::FakeHelper>();
  DesktopHarness h;
  std::string session;
};

}  // namespace tovrel::desktop::cli_testing
