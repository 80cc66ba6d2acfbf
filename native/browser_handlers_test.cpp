#include "native/browser_handlers.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::browser {
namespace {

using namespace std::chrono_literals;

class RecordingGui final : public GuiContext {
 public:
  void request_repaint() override { ++repaints; }
  void request_repaint_after(Clock::duration delay) override { after.push_back(delay); }
  void bring_to_front() override { ++fronts; }
  int repaints = 0;
  int fronts = 0;
  std::vector<Clock::duration> after;
};

class FakeSession final : public BrowserSession {
 public:
  bwire::VaultState state = bwire::VaultState::unlocked;
  std::vector<bwire::LoginRow> rows;
  std::optional<ExistingLogin> existing;
  bwire::VaultState vault_state() override { return state; }
  Status page_login(std::uint64_t, const Page&) override { return {}; }
  Result<std::uint64_t> page_login_update_target(std::uint64_t, const Page&, std::string_view) override { return 4; }
  Status page_code(std::uint64_t, const Page&, std::optional<std::string_view>) override { return {}; }
  Result<std::optional<ExistingLogin>> login_with_username(const Page&, std::string_view) override { return existing; }
  Result<std::vector<bwire::LoginRow>> suggestions_for_page(const Page&, std::string_view) override { return rows; }
  Result<std::vector<bwire::LoginRow>> all_logins_for_page(const Page&) override { return rows; }
  Result<LoginValues> fill_login(std::uint64_t, const Page&, const OwnerProof&) override {
    return LoginValues{"alice", SecretText(std::string_view("pw"))};
  }
  Result<std::uint64_t> save_login(std::string_view, std::string_view, const SecretText& password, const Page&,
                                   const OwnerProof&) override {
    saved_password = std::string(password.view());
    return 9;
  }
  Result<Created> create_login(std::string_view, std::string_view, const Page&, std::uint32_t, bool,
                               const OwnerProof&) override {
    return Created{10, SecretText(std::string_view("generated"))};
  }
  Result<Code> fill_code(std::uint64_t, std::optional<std::string_view>, const Page&, const OwnerProof&) override {
    return Code{SecretText(std::string_view("123456")), 20};
  }
  Result<UpdatedLogin> update_page_login(std::uint64_t item, std::uint64_t, std::string_view username, const Page&,
                                         const SecretText&, const OwnerProof&) override {
    return UpdatedLogin{"https://a.test", std::string(username), item};
  }
  std::string saved_password;
};

class FakeChecks final : public OwnerChecks {
 public:
  bool open() const override { return pending.has_value(); }
  BrowserTicket* held_ticket() override { return ticket ? &*ticket : nullptr; }
  void ask(BrowserOwnerRequest request, std::optional<BrowserTicket> t, bool window) override {
    pending = std::move(request);
    ticket = std::move(t);
    allowed_window = window;
  }
  bool native_check_starts() const override { return false; }
  void close() override {
    pending.reset();
    ticket.reset();
  }
  std::optional<BrowserOwnerRequest> pending;
  std::optional<BrowserTicket> ticket;
  bool allowed_window = false;
};

class FakeStatus final : public StatusLine {
 public:
  void plain(std::string t) override { last = "plain: " + t; }
  void ok(std::string t) override { last = "ok: " + t; }
  void error(std::string t) override { last = "error: " + t; }
  std::string last;
};

class BrowserHandlers : public ::testing::Test {
 protected:
  BrowserRequest request(const std::string& line) {
    auto parsed = BrowserWire({}, {}).parse(line);
    EXPECT_TRUE(parsed) << line;
    return std::move(*parsed);
  }
  // Handles one line and gives the answers it produced at once.
  std::vector<bwire::Response>& handle(const std::string& line, std::optional<InstanceIdentity> caller = std::nullopt) {
    auto r = request(line);
    if (caller) r.caller->identity = caller;
    answers.clear();
    take_browser_request(app, std::move(r), [this](bwire::Response a) {
      answers.push_back(std::move(a));
      return true;
    }, Clock::now());
    return answers;
  }

  // First, so that tickets still parked in the fakes can answer into it when they go.
  std::vector<bwire::Response> answers;
  FakeSession session;
  FakeChecks checks;
  FakeStatus status;
  RecordingGui gui;
  BrowserHost host;
  BrowserApp app{session, checks, status, gui, host, std::nullopt, std::nullopt};
};

const std::string kStatus = R"({"v":1,"cmd":"status"})";
const std::string kFill = R"({"v":1,"cmd":"fill","url":"https://a.test/login","item":3})";
const std::string kSave =
    R"({"v":1,"cmd":"save","url":"https://a.test/login","title":"A","username":"alice","password":"pw-1"})";

TEST_F(BrowserHandlers, StatusNamesTheVaultState) {
  const std::vector<std::pair<bwire::VaultState, std::string>> cases = {
      {bwire::VaultState::none, "No vault is open in Tovrel."},
      {bwire::VaultState::locked, "Tovrel is locked."},
      {bwire::VaultState::unlocked, "Tovrel is unlocked."}};
  for (const auto& [state, message] : cases) {
    session.state = state;
    auto& a = handle(kStatus);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].message, message);
    EXPECT_EQ(std::get<bwire::shape::Status>(a[0].data).vault, state);
    EXPECT_EQ(std::get<bwire::shape::Status>(a[0].data).version, "0.5.20");
  }
  session.state = bwire::VaultState::locked;
  EXPECT_EQ(handle(kFill).at(0).code, "vault_locked");
}

TEST_F(BrowserHandlers, LoginsListsAtMostFifty) {
  session.rows.assign(51, bwire::LoginRow{1, "A", "alice", false});
  auto& a = handle(R"({"v":1,"cmd":"logins","url":"https://a.test/"})");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].message, "50 logins are for a.test.");
  EXPECT_EQ(std::get<bwire::shape::Logins>(a[0].data).logins.size(), 50u);
  session.rows.resize(1);
  EXPECT_EQ(handle(R"({"v":1,"cmd":"logins","url":"https://a.test/"})").at(0).message, "1 login is for a.test.");
}

TEST_F(BrowserHandlers, OneOwnerCheckAtATime) {
  EXPECT_TRUE(handle(kSave).empty());  // parked in the check
  ASSERT_TRUE(checks.open());
  EXPECT_TRUE(std::holds_alternative<request::BrowserSave>(*checks.pending));
  EXPECT_EQ(checks.ticket->page_secret->view(), "pw-1");
  EXPECT_EQ(gui.fronts, 1);
  auto& busy = handle(kFill);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].code, "busy");
  EXPECT_TRUE(std::holds_alternative<request::BrowserSave>(*checks.pending));  // the open check stays

  // The check passes: the page secret moves over and the completion stores the login.
  host.page_secret = std::move(checks.ticket->page_secret);
  complete_save(app, "A", "alice", "https://a.test/login", OwnerProof{});
  EXPECT_EQ(session.saved_password, "pw-1");
  EXPECT_EQ(host.saved, 9u);
  EXPECT_EQ(status.last, "ok: The login \"A\" is saved.");
  complete_save(app, "A", "alice", "https://a.test/login", OwnerProof{});
  EXPECT_EQ(status.last, "error: The password from the page is gone. Nothing was saved.");
}

TEST_F(BrowserHandlers, SavingAUsernameThePageHasIsRefused) {
  session.existing = BrowserSession::ExistingLogin{"Work", "alice"};
  auto& a = handle(kSave);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code, "exists");
  EXPECT_EQ(a[0].message, "\"Work\" is in Tovrel for this page with the username alice. Nothing was saved.");
  EXPECT_FALSE(checks.open());
}

TEST_F(BrowserHandlers, AWaitingCheckEndsWhenTheBrowserLeavesOrStopsWaiting) {
  auto& delivered = answers;
  auto r = request(kFill);
  auto flag = r.cancelled;
  take_browser_request(app, std::move(r), [&](bwire::Response a) {
    delivered.push_back(std::move(a));
    return true;
  }, Clock::now());
  ASSERT_TRUE(checks.open());
  expire_browser_check(app, Clock::now());
  EXPECT_TRUE(checks.open());
  EXPECT_LE(gui.after.back(), 500ms);
  flag->store(true);
  expire_browser_check(app, Clock::now());
  EXPECT_FALSE(checks.open());
  EXPECT_EQ(status.last, "plain: The browser cancelled the request. Nothing was signed, filled, or saved.");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].code, "cancelled");

  (void)handle(kFill);
  ASSERT_TRUE(checks.open());
  expire_browser_check(app, Clock::now() + 216s);
  EXPECT_FALSE(checks.open());
  EXPECT_EQ(status.last, "error: The browser stopped waiting for the owner check. Nothing was filled.");
}

InstanceIdentity unsafe() {
  return {"com.google.Chrome", "EQHXZ8M8AV", "/home/o/.config/google-chrome", "9222", {"remote-debugging-port"}};
}

TEST_F(BrowserHandlers, AnUnsafeInstanceNeedsTheOwnersBypass) {
  const std::string code =
      R"({"v":1,"cmd":"fill_code","url":"https://a.test/","item":3,"bypass_nonce":"0f8fad5b-d9cb-469f-a165-70867728950e","host_connection":"77-1"})";
  auto& refused = handle(code, unsafe());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].code, "unsafe_browser");
  EXPECT_EQ(refused[0].message, std::string(kUnsafeBrowser));
  EXPECT_EQ(host.refusals.size(), 1u);

  // The extension asks on the same connection; the owner is asked, not the browser.
  const std::string ask =
      R"({"v":1,"cmd":"bypass_request","scope":"once","bypass_nonce":"0f8fad5b-d9cb-469f-a165-70867728950e","host_connection":"77-1"})";
  auto& asked = handle(ask, unsafe());
  ASSERT_EQ(asked.size(), 1u) << (asked.empty() ? "" : asked[0].message);
  EXPECT_EQ(asked[0].message, "Answer Allow or Dismiss in Tovrel.");
  ASSERT_TRUE(checks.open());
  const auto question = std::get<request::BrowserBypass>(*checks.pending);
  EXPECT_EQ(question.description, "Fill one-time code at https://a.test");
  checks.close();

  // The owner allowed it once: the repeat passes once, a second repeat is refused again.
  host.bypass = tovrel::browser::bypass::OwnerPasskeyCodeBypass::approved(unsafe(), false, BootClock::now());
  host.bypass->bound = question.binding;
  EXPECT_TRUE(handle(code, unsafe()).empty());  // on to the owner check
  EXPECT_TRUE(checks.open());
  checks.close();
  EXPECT_EQ(handle(code, unsafe()).at(0).code, "unsafe_browser");

  // Another connection has no refusal to refer to.
  EXPECT_EQ(handle(R"({"v":1,"cmd":"bypass_request","scope":"once","bypass_nonce":"0f8fad5b-d9cb-469f-a165-70867728950e","host_connection":"78-1"})",
                   unsafe())
                .at(0)
                .code,
            "bad_request");
}

}  // namespace
}  // namespace tovrel::desktop::browser
