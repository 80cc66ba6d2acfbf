/*
 * Drives the browser handlers with JSON lines and fakes, from the first request to the answer
 * after the owner's check. A line is parsed and given to take_browser_request, which either
 * answers at once into a vector or parks the request and its ticket in the fake checks.
 * FakeSession stands in for the vault: it returns fixed values and records what it was asked, so
 * tests can compare both ends. The first fixture looks at parked requests, expires them or calls
 * completions directly, while the second passes them through finish_browser_check. An open check
 * makes the next request that needs one "busy", so tests close it between requests.
 */
#include "native/browser_handlers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "native/browser_test_support.hpp"

namespace tovrel::desktop::browser {
namespace {

using namespace std::chrono_literals;
using testing::FakeChecks;
using testing::FakeStatus;
using testing::RecordingGui;

// Public fields serve two ends: some are set by a test to steer the replies, others record what
// the handlers passed in. The owner proof is ignored in every method, so a default OwnerProof is
// enough for the completions.
class FakeSession final : public BrowserSession {
 public:
  bwire::VaultState state = bwire::VaultState::unlocked;
  // Given back by both the suggestions and the full list, whatever page or text is asked for.
  std::vector<bwire::LoginRow> rows;
  // When set, login_with_username reports it for any page and username; when empty, saving finds
  // no clash.
  std::optional<ExistingLogin> existing;
  bwire::VaultState vault_state() override { return state; }
  Result<std::string> page_login(std::uint64_t, const Page&) override { return std::string("Work"); }
  Result<UpdateTarget> page_login_update_target(std::uint64_t, const Page&, std::string_view) override {
    // The 4 turns up again as the last field of UpdatePassword in the test of confirmed actions.
    return UpdateTarget{4, "Work"};
  }
  Result<CodeTarget> page_code(std::uint64_t, const Page&, std::optional<std::string_view>) override {
    // Names the field "otp" whatever was asked for, so a test can tell the vault's label from the
    // "OTP" in the request.
    return CodeTarget{"otp", "Work"};
  }
  Result<std::optional<ExistingLogin>> login_with_username(const Page&, std::string_view) override { return existing; }
  Result<std::vector<bwire::LoginRow>> suggestions_for_page(const Page&, std::string_view) override { return rows; }
  Result<std::vector<bwire::LoginRow>> all_logins_for_page(const Page&) override { return rows; }
  Result<LoginValues> fill_login(std::uint64_t, const Page&, const OwnerProof&) override {
    return LoginValues{"alice", SecretText(std::string_view("pw"))};
  }
  Result<std::uint64_t> save_login(std::string_view, std::string_view, const SecretText& password, const Page&,
                                   const OwnerProof&) override {
    // Copied into a plain string, because the SecretText belongs to the caller and may be gone
    // when the test looks.
    saved_password = std::string(password.view());
    // The id that tests expect in host.saved and in the Saved answer.
    return 9;
  }
  Result<Created> create_login(std::string_view, std::string_view, const Page&, std::uint32_t, bool,
                               const OwnerProof&) override {
    return Created{10, SecretText(std::string_view("generated"))};
  }
  Result<Code> fill_code(std::uint64_t, std::string_view field, const Page&, const OwnerProof&) override {
    code_field = std::string(field);
    return Code{SecretText(std::string_view("123456")), 20};
  }
  Status record_fill(std::uint64_t item, std::string_view where) override {
    // One entry for each fill that was noted, in order, so a test can also prove that none was.
    recorded.emplace_back(item, std::string(where));
    return {};
  }
  Result<UpdatedLogin> update_page_login(std::uint64_t item, std::uint64_t, std::string_view username, const Page&,
                                         const SecretText&, const OwnerProof&) override {
    return UpdatedLogin{"https://a.test", std::string(username), item};
  }
  Result<std::vector<vault::passkey::PasskeyInfo>> passkeys_for(std::string_view rp_id,
                                                                std::span<const std::vector<std::uint8_t>> allowed) override {
    // The arguments are recorded but do not filter the list: the handler gets all of passkeys,
    // whatever the site or the allowed ids.
    asked_rp = std::string(rp_id);
    asked_allowed.assign(allowed.begin(), allowed.end());
    // Returns a copy, so the handler may move names and ids out of its result while the fake keeps
    // its own list for the next request.
    return passkeys;
  }
  Result<std::optional<AttachTarget>> passkey_attach_target(const Page&, std::string_view username) override {
    attach_asked_for = std::string(username);
    return attach;
  }
  Result<vault::passkey::PasskeyAssertion> sign_passkey(const OwnerAction& action, const OwnerProof&) override {
    // Recorded before the error is looked at, so the action is there for a signing that fails too.
    signed_action = action;
    if (sign_error) return std::unexpected(*sign_error);
    vault::passkey::PasskeyAssertion out;
    // Differs on purpose from the credentials the tests offer, such as {9, 9}, so an answer with
    // {1, 2} can only come from this result.
    out.credential_id = {1, 2};
    out.user_handle = {3};
    out.authenticator_data = {4, 5, 6};
    out.signature = {7};
    out.large_blob = vault::passkey::LargeBlobWritten{true};
    return out;
  }
  Result<vault::passkey::PasskeyCreated> create_passkey(const OwnerAction& action, const OwnerProof&) override {
    created_action = action;
    if (create_error) return std::unexpected(*create_error);
    vault::passkey::PasskeyCreated out;
    out.credential_id = {1};
    // Comes back as item 12 in the PasskeyCreated answer.
    out.item_id = 12;
    return out;
  }
  std::string saved_password;
  std::string code_field;
  std::vector<std::pair<std::uint64_t, std::string>> recorded;
  std::vector<vault::passkey::PasskeyInfo> passkeys;
  std::string asked_rp;
  std::vector<std::vector<std::uint8_t>> asked_allowed;
  // Empty means that no login takes the passkey, so the create action asks for a new login.
  std::optional<AttachTarget> attach;
  std::string attach_asked_for;
  std::optional<OwnerAction> signed_action;
  std::optional<OwnerAction> created_action;
  // Stays in force until a test clears it, so every signing after it is set fails.
  std::optional<Error> sign_error;
  std::optional<Error> create_error;
};

// GoogleTest builds a new fixture for each test, so session state, open checks and answers do not
// carry over from one test to the next.
class BrowserHandlers : public ::testing::Test {
 protected:
  BrowserRequest request(const std::string& line) { return testing::parsed_request(line); }
  // Handles one line and gives the answers it produced at once.
  std::vector<bwire::Response>& handle(const std::string& line, std::optional<InstanceIdentity> caller = std::nullopt) {
    auto r = request(line);
    // Without a caller argument the identity stays as parsed_request made it, which the tests use
    // as the ordinary browser.
    if (caller) r.caller->identity = caller;
    // The returned reference is to this one member, so a later call to handle empties what an
    // earlier result refers to. Read an answer before sending the next line.
    answers.clear();
    take_browser_request(app, std::move(r), [this](bwire::Response a) {
      answers.push_back(std::move(a));
      // Reports the answer as delivered; park in the other fixture can report the opposite.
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
  // Built from the members above, so it has to be declared after them. Changes a test makes to
  // session, checks or host later are seen through it.
  BrowserApp app{session, checks, status, gui, host, std::nullopt, std::nullopt};
};

const std::string kStatus = R"({"v":1,"cmd":"status"})";
const std::string kFill = R"({"v":1,"cmd":"fill","url":"https://a.test/login","item":3})";
// The title "A" and the password "pw-1" are looked for again in the status text and in
// session.saved_password.
const std::string kSave =
    R"({"v":1,"cmd":"save","url":"https://a.test/login","title":"A","username":"alice","password":"pw-1"})";

// Status is answered in each of the three vault states, unlike a fill, which a locked vault
// refuses.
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
    // A literal, so it has to change together with the version that the status command reports.
    EXPECT_EQ(std::get<bwire::shape::Status>(a[0].data).version, "0.5.20");
  }
  // The loop ends with the vault unlocked, so the lock has to be set again before the fill.
  session.state = bwire::VaultState::locked;
  EXPECT_EQ(handle(kFill).at(0).code, "vault_locked");
}

TEST_F(BrowserHandlers, LoginsListsAtMostFifty) {
  // One row more than the limit, so the cut shows both in the count of the message and in the
  // length of the list.
  session.rows.assign(51, bwire::LoginRow{1, "A", "alice", false});
  auto& a = handle(R"({"v":1,"cmd":"logins","url":"https://a.test/"})");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].message, "50 logins are for a.test.");
  EXPECT_EQ(std::get<bwire::shape::Logins>(a[0].data).logins.size(), 50u);
  // A single row checks the other wording, "1 login is" in place of "50 logins are".
  session.rows.resize(1);
  EXPECT_EQ(handle(R"({"v":1,"cmd":"logins","url":"https://a.test/"})").at(0).message, "1 login is for a.test.");
}

TEST_F(BrowserHandlers, OneOwnerCheckAtATime) {
  // No answer means that the request waits for the owner; the save is answered only when its check
  // ends.
  EXPECT_TRUE(handle(kSave).empty());  // parked in the check
  ASSERT_TRUE(checks.open());
  EXPECT_TRUE(std::holds_alternative<request::BrowserSave>(*checks.pending));
  // The page password waits in the ticket, and from there it has to be moved to the host before
  // complete_save can use it.
  EXPECT_EQ(checks.ticket->page_secret->view(), "pw-1");
  EXPECT_EQ(gui.fronts, 1);
  auto& busy = handle(kFill);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].code, "busy");
  EXPECT_TRUE(std::holds_alternative<request::BrowserSave>(*checks.pending));  // the open check stays

  // The check passes: the page secret moves over and the completion stores the login.
  host.page_secret = std::move(checks.ticket->page_secret);
  // Takes the password out of the host, which is why the same call further down finds none and
  // reports an error.
  complete_save(app, "A", "alice", "https://a.test/login", OwnerProof{});
  EXPECT_EQ(session.saved_password, "pw-1");
  EXPECT_EQ(host.saved, 9u);
  EXPECT_EQ(status.last, "ok: The login \"A\" is saved.");
  complete_save(app, "A", "alice", "https://a.test/login", OwnerProof{});
  EXPECT_EQ(status.last, "error: The password from the page is gone. Nothing was saved.");
}

TEST_F(BrowserHandlers, SavingAUsernameThePageHasIsRefused) {
  // Same username as in kSave, so the save ends in "exists" without the owner being asked.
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
  // The shared flag has to be taken before the request is moved away. That is why this test sends
  // the request itself instead of using handle.
  auto flag = r.cancelled;
  take_browser_request(app, std::move(r), [&](bwire::Response a) {
    delivered.push_back(std::move(a));
    return true;
  }, Clock::now());
  ASSERT_TRUE(checks.open());
  // With the flag unset and the time not run out, this leaves the check open and only asks the gui
  // to look again, within half a second at most.
  expire_browser_check(app, Clock::now());
  EXPECT_TRUE(checks.open());
  EXPECT_LE(gui.after.back(), 500ms);
  // Stands for the browser leaving; the next look ends the check and sends one "cancelled" answer.
  flag->store(true);
  expire_browser_check(app, Clock::now());
  EXPECT_FALSE(checks.open());
  EXPECT_EQ(status.last, "plain: The browser cancelled the request. Nothing was signed, filled, or saved.");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].code, "cancelled");

  (void)handle(kFill);
  ASSERT_TRUE(checks.open());
  // Passes a later time instead of sleeping. The test fixes only that the wait is over after 216
  // seconds, not where the limit lies.
  expire_browser_check(app, Clock::now() + 216s);
  EXPECT_FALSE(checks.open());
  EXPECT_EQ(status.last, "error: The browser stopped waiting for the owner check. Nothing was filled.");
}

// An instance started with a remote debugging port. Each call builds an equal value, so results
// can be compared with a fresh one.
InstanceIdentity unsafe() {
  return {"com.google.Chrome", "EQHXZ8M8AV", "/home/o/.config/google-chrome", "9222", {"remote-debugging-port"}};
}

// Walks through the whole exchange: a refused request is remembered, a bypass request with the
// same nonce and connection refers to it, and an approval lets it through once.
TEST_F(BrowserHandlers, AnUnsafeInstanceNeedsTheOwnersBypass) {
  const std::string code =
      R"({"v":1,"cmd":"fill_code","url":"https://a.test/","item":3,"bypass_nonce":"0f8fad5b-d9cb-469f-a165-70867728950e","host_connection":"77-1"})";
  auto& refused = handle(code, unsafe());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].code, "unsafe_browser");
  EXPECT_EQ(refused[0].message, std::string(kUnsafeBrowser));
  // The refusal is kept on the host, where the bypass request that follows finds it.
  EXPECT_EQ(host.refusals.size(), 1u);

  // The extension asks on the same connection; the owner is asked, not the browser.
  const std::string ask =
      R"({"v":1,"cmd":"bypass_request","scope":"once","bypass_nonce":"0f8fad5b-d9cb-469f-a165-70867728950e","host_connection":"77-1"})";
  auto& asked = handle(ask, unsafe());
  ASSERT_EQ(asked.size(), 1u) << (asked.empty() ? "" : asked[0].message);
  EXPECT_EQ(asked[0].message, "Answer Allow or Dismiss in Tovrel.");
  ASSERT_TRUE(checks.open());
  // A copy, because the check is closed two lines on while the binding is still needed for the
  // bypass.
  const auto question = std::get<request::BrowserBypass>(*checks.pending);
  EXPECT_EQ(question.description, "Fill one-time code at https://a.test");
  checks.close();

  // The owner allowed it once: the repeat passes once, a second repeat is refused again.
  host.bypass = tovrel::browser::bypass::OwnerPasskeyCodeBypass::approved(unsafe(), false, BootClock::now());
  // Ties the approval to the refused request, using the binding the owner was shown the question
  // for.
  host.bypass->bound = question.binding;
  // This pass uses the approval up, although its check is then closed without a fill.
  EXPECT_TRUE(handle(code, unsafe()).empty());  // on to the owner check
  EXPECT_TRUE(checks.open());
  checks.close();
  // Leaves a fresh refusal for connection 77-1, so the last request below fails because it names
  // 78-1, not because no refusal exists.
  EXPECT_EQ(handle(code, unsafe()).at(0).code, "unsafe_browser");

  // Another connection has no refusal to refer to.
  EXPECT_EQ(handle(R"({"v":1,"cmd":"bypass_request","scope":"once","bypass_nonce":"0f8fad5b-d9cb-469f-a165-70867728950e","host_connection":"78-1"})",
                   unsafe())
                .at(0)
                .code,
            "bad_request");
}


// Sends the same poll twice, and only the caller's identity differs. The refused one leaves that
// identity in app.waiting_trust.
TEST_F(BrowserHandlers, AnUnsafeInstanceRefusedAgentFillsWaitsForTrust) {
  const std::string poll =
      R"({"v":1,"cmd":"agent_poll","instance":"fedcba9876543210fedcba9876543210","url":"https://a.test/","focused":true,"exposed":false,"filled":[]})";
  EXPECT_EQ(handle(poll).at(0).code, "ok");  // an ordinary browser is not asked to be trusted
  EXPECT_FALSE(app.waiting_trust);
  EXPECT_EQ(handle(poll, unsafe()).at(0).code, "unsafe_browser");
  EXPECT_EQ(app.waiting_trust, unsafe());
}

// ---- passkeys ----

const std::string kOrigin = "https://login.example.com";

// The one client data JSON a page may send, as standard base64.
std::string client_data(std::string_view type, std::string_view origin = kOrigin) {
  // Sixteen fixed bytes, so two calls with the same type give the same text. The comparison of the
  // check's client data with a second call rests on that.
  const std::string challenge = codec::base64url_encode(std::vector<std::uint8_t>(16, 0x2a));
  const std::string json = fmt::format(R"({{"type":"{}","challenge":"{}","origin":"{}","crossOrigin":false}})", type,
                                       challenge, origin);
  // The outer encoding is standard base64, while the challenge inside the JSON is base64url.
  return codec::base64_encode(codec::as_bytes(json));
}

// Both arguments are pasted in as raw JSON. extra follows the allowed list directly and so has to
// begin with a comma of its own.
std::string get_line(std::string_view allowed = "[]", std::string_view extra = "") {
  return fmt::format(
      R"({{"v":1,"cmd":"passkey_get","rid":"0123abcd-4567-89ef-0123-456789abcdef","origin":"{}","rp_id":"example.com","client_data_json":"{}","allowed":{}{}}})",
      kOrigin, client_data("webauthn.get"), allowed, extra);
}

// algorithms is raw JSON, while the other arguments land inside quotes. The default handle "AQID"
// decodes to {1, 2, 3} and the fixed excluded id "BAU=" to {4, 5}.
std::string create_line(std::string_view algorithms = "[-7]", std::string_view handle = "AQID",
                        std::string_view user = "me@example.com", std::string_view title = "Example") {
  return fmt::format(
      R"({{"v":1,"cmd":"passkey_create","rid":"0123abcd-4567-89ef-0123-456789abcdef","origin":"{}","rp_id":"example.com","client_data_json":"{}","user_handle":"{}","user_name":"{}","user_display_name":"Me","algorithms":{},"excluded":["BAU="],"title":"{}"}})",
      kOrigin, client_data("webauthn.create"), handle, user, algorithms, title);
}

// The title follows from the item, so item 7 becomes "Example 7"; the display name and the
// creation time keep their defaults.
vault::passkey::PasskeyInfo passkey(std::int64_t item, std::vector<std::uint8_t> credential, std::string user) {
  vault::passkey::PasskeyInfo p;
  p.item_id = item;
  p.credential_id = std::move(credential);
  p.rp_id = "example.com";
  p.title = "Example " + std::to_string(item);
  p.user_name = std::move(user);
  return p;
}

TEST_F(BrowserHandlers, PasskeyCommandsNeedAnUnlockedVault) {
  const std::vector<std::tuple<bwire::VaultState, std::string, std::string>> cases = {
      {bwire::VaultState::none, "none_open", "No vault is open. Open and unlock a vault in Tovrel."},
      {bwire::VaultState::locked, "vault_locked", "Tovrel is locked. Unlock it to use passkeys."}};
  for (const auto& [state, code, message] : cases) {
    session.state = state;
    // Both commands in both states make four refusals. As none of them opens a check, the loop has
    // nothing to close.
    for (const auto& line : {get_line(), create_line()}) {
      auto& a = handle(line);
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].code, code);
      EXPECT_EQ(a[0].message, message);
    }
  }
}

TEST_F(BrowserHandlers, PasskeyGetOffersTheSitesPasskeys) {
  // The fake's list is still empty here, so the answer is "no_match"; the site and the decoded ids
  // are recorded all the same.
  auto& none = handle(get_line(R"(["AQID"])"));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].code, "no_match");
  EXPECT_EQ(none[0].message, "Tovrel has no passkey for example.com.");
  EXPECT_EQ(session.asked_rp, "example.com");
  EXPECT_EQ(session.asked_allowed, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));

  // Preselected only when every passkey is for the same named account.
  struct Case {
    std::vector<vault::passkey::PasskeyInfo> found;
    std::optional<std::size_t> chosen;
  };
  // Two names leave the choice open, two passkeys of ada give 0, one nameless passkey leaves it
  // open again, and one named passkey gives 0.
  const Case cases[] = {
      {{passkey(1, {1}, "ada"), passkey(2, {2}, "grace")}, std::nullopt},
      {{passkey(1, {1}, "ada"), passkey(2, {2}, "ada")}, 0},
      {{passkey(1, {1}, "")}, std::nullopt},
      {{passkey(1, {1}, "ada")}, 0},
  };
  for (const auto& c : cases) {
    session.passkeys = c.found;
    EXPECT_TRUE(handle(get_line()).empty());
    ASSERT_TRUE(checks.open());
    const auto& get = std::get<request::BrowserPasskeyGet>(*checks.pending);
    EXPECT_EQ(get.chosen, c.chosen);
    EXPECT_EQ(get.accounts.size(), c.found.size());
    // There is an action to confirm exactly when an account is chosen.
    EXPECT_EQ(passkey_action(get).has_value(), c.chosen.has_value());
    // Left open, this check would turn the next case into "busy". It also ends the use of get,
    // which refers into the pending request.
    checks.close();
  }

  // The check carries the client data again and the hash the passkey signs.
  session.passkeys = {passkey(7, {9, 9}, "ada")};
  (void)handle(get_line());
  const auto get = std::get<request::BrowserPasskeyGet>(*checks.pending);
  EXPECT_EQ(get.client_data_json, client_data("webauthn.get"));
  const auto json = codec::base64_decode(get.client_data_json).value();
  // The hash is taken over the decoded JSON bytes, not over their base64 text.
  EXPECT_EQ(get.client_data_hash, crypto::sha256(json));
  const auto action = passkey_action(get);
  ASSERT_TRUE(action);
  // Gives a null pointer when the action is of another kind, so the test below guards the uses
  // that follow.
  const auto* sign_in = action->get<broker::approvals::owner_auth::act::PasskeySignIn>();
  ASSERT_NE(sign_in, nullptr);
  EXPECT_EQ(sign_in->site, "example.com");
  EXPECT_EQ(sign_in->item, 7u);
  EXPECT_EQ(sign_in->credential, (std::vector<std::uint8_t>{9, 9}));
  EXPECT_EQ(sign_in->browser_binding, "0123abcd-4567-89ef-0123-456789abcdef");
  EXPECT_EQ(sign_in->client_data_hash, get.client_data_hash);

  // A second passkey request while that check is open is refused, and the check stays.
  auto& busy = handle(get_line());
  // The check from the request above is still open on purpose; the passkey commands share the one
  // place with fills and saves.
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].code, "busy");
  EXPECT_TRUE(std::holds_alternative<request::BrowserPasskeyGet>(*checks.pending));
}

// Two passkeys of one site take different PRF inputs from the same request, depending on which is
// chosen.
TEST_F(BrowserHandlers, PasskeyGetGivesThePasskeyItsOwnPrfInputs) {
  // The general input is {1} and the one for credential {9, 9} is {2}. That credential is "CQk" as
  // a key of eval_by_credential and "CQk=" in the allowed list.
  const std::string eval = codec::base64_encode(std::vector<std::uint8_t>{1});
  const std::string mine = codec::base64_encode(std::vector<std::uint8_t>{2});
  const std::string extra = fmt::format(
      R"(,"prf":{{"eval":{{"first":"{}"}},"eval_by_credential":{{"CQk":{{"first":"{}"}}}}}},"large_blob":{{"read":true}})",
      eval, mine);
  session.passkeys = {passkey(7, {9, 9}, "ada"), passkey(8, {8, 8}, "ada")};
  EXPECT_TRUE(handle(get_line(R"(["CQk=","CAg="])", extra)).empty()) << answers.at(0).message;
  // A copy that can be changed, so that the choice can be switched to the second passkey further
  // down.
  auto get = std::get<request::BrowserPasskeyGet>(*checks.pending);
  // Takes the extensions by value, because the action they sit in is a temporary that ends with
  // this statement.
  const auto own = passkey_action(get)->get<broker::approvals::owner_auth::act::PasskeySignIn>()->extensions;
  ASSERT_TRUE(own.prf);
  EXPECT_EQ(own.prf->first, (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(own.large_blob, vault::passkey::LargeBlobRequest(vault::passkey::LargeBlobRead{}));
  // Credential {8, 8} has no entry of its own and falls back to the general input {1}.
  get.chosen = 1;
  const auto general = passkey_action(get)->get<broker::approvals::owner_auth::act::PasskeySignIn>()->extensions;
  ASSERT_TRUE(general.prf);
  EXPECT_EQ(general.prf->first, (std::vector<std::uint8_t>{1}));
}

TEST_F(BrowserHandlers, PasskeyCreateChecksTheRequestBeforeTheOwner) {
  struct Case {
    std::string line;
    std::string code;
    std::string message;
  };
  // The first line offers no ES256. The second has a name of two spaces, which counts as empty
  // once the page text is cleaned.
  const Case cases[] = {
      {create_line("[-257]"), "unsupported", "The site asks for a passkey type that Tovrel does not make."},
      {create_line("[-7]", "AQID", "  "), "bad_request", "A new passkey needs the name of the account."},
  };
  for (const auto& c : cases) {
    auto& a = handle(c.line);
    ASSERT_EQ(a.size(), 1u) << c.line;
    EXPECT_EQ(a[0].code, c.code);
    EXPECT_EQ(a[0].message, c.message);
    EXPECT_FALSE(checks.open());
  }

  // Names are cut for the owner's dialog as every page text is.
  EXPECT_TRUE(handle(create_line("[-257,-7]", "AQID", "me@example.com", std::string(70, 'x'))).empty());
  ASSERT_TRUE(checks.open());
  // A copy, since the check is closed before the attach case below.
  const auto create = std::get<request::BrowserPasskeyCreate>(*checks.pending);
  // Seventy characters are cut to 64 and the ellipsis is added after them, so the result is longer
  // than 64.
  EXPECT_EQ(create.title, std::string(64, 'x') + "…");
  EXPECT_EQ(create.user_handle, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(create.excluded, (std::vector<std::vector<std::uint8_t>>{{4, 5}}));
  // The vault was asked, as the recorded username shows, but had no login to offer, so the target
  // is a new one.
  EXPECT_FALSE(create.attach);
  EXPECT_EQ(session.attach_asked_for, "me@example.com");
  const auto action = passkey_action(create);
  const auto* asked = action.get<broker::approvals::owner_auth::act::CreatePasskey>();
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->request.target, vault::passkey::PasskeyTarget(vault::passkey::NewLogin{create.title}));
  // The site's whole list goes on in its order, including -257, which would not have been enough
  // by itself.
  EXPECT_EQ(asked->request.algorithms, (std::vector<std::int64_t>{-257, -7}));
  checks.close();

  // A login with that username on the page takes the new passkey.
  session.attach = BrowserSession::AttachTarget{5, 3, "Work"};
  (void)handle(create_line());
  // Item 5 and revision 3 of the offered login become the target; its title "Work" does not go
  // into it.
  const auto attach = std::get<request::BrowserPasskeyCreate>(*checks.pending);
  EXPECT_EQ(passkey_action(attach).get<broker::approvals::owner_auth::act::CreatePasskey>()->request.target,
            vault::passkey::PasskeyTarget(vault::passkey::ExistingLogin{5, 3}));
}

TEST_F(BrowserHandlers, PasskeyCompletionsAnswerFromTheVaultsResult) {
  session.passkeys = {passkey(7, {9, 9}, "ada")};
  (void)handle(get_line());
  const auto get = std::get<request::BrowserPasskeyGet>(*checks.pending);
  // Calls the completion directly, so the check stays open until it is closed by hand before the
  // create request.
  auto signed_ = complete_passkey_get(app, get, OwnerProof{});
  ASSERT_TRUE(signed_.ok);
  EXPECT_EQ(signed_.message, "Signed.");
  const auto& data = std::get<bwire::shape::Passkey>(signed_.data);
  EXPECT_EQ(data.rid, "0123abcd-4567-89ef-0123-456789abcdef");
  // Base64 of the {1, 2} the fake vault returns, not of the {9, 9} in the request, so the answer
  // is built from the vault's result.
  EXPECT_EQ(data.credential_id, "AQI=");
  EXPECT_EQ(data.authenticator_data, "BAUG");
  EXPECT_EQ(data.client_data_json, get.client_data_json);
  ASSERT_TRUE(data.large_blob);
  EXPECT_EQ(std::get<bool>(data.large_blob->outcome), true);
  // The completion hands the vault the same action that the request gives when it is built again.
  EXPECT_EQ(session.signed_action, passkey_action(get));

  // From here on signing fails. The reason shows only in the status, and the browser gets the
  // general refusal.
  session.sign_error = Error{"not_found", "The passkey is not in Tovrel any more."};
  auto refused = complete_passkey_get(app, get, OwnerProof{});
  EXPECT_EQ(refused.code, "refused");
  EXPECT_EQ(refused.message, "Tovrel did not sign.");
  EXPECT_EQ(status.last, "error: The passkey is not in Tovrel any more.");
  // Without this the create request would be "busy" and pending would still hold the sign-in.
  checks.close();

  (void)handle(create_line());
  const auto create = std::get<request::BrowserPasskeyCreate>(*checks.pending);
  auto made = complete_passkey_create(app, create, OwnerProof{});
  ASSERT_TRUE(made.ok);
  EXPECT_EQ(made.message, "Created.");
  EXPECT_EQ(std::get<bwire::shape::PasskeyCreated>(made.data).item, 12u);
  // "excluded" and "unsupported" pass through and "conflict" becomes "refused", while the message
  // reaches the browser in all three cases.
  for (const auto& [code, answered] : std::vector<std::pair<std::string, std::string>>{
           {"excluded", "excluded"}, {"unsupported", "unsupported"}, {"conflict", "refused"}}) {
    session.create_error = Error{code, "Nothing was saved."};
    auto failed = complete_passkey_create(app, create, OwnerProof{});
    EXPECT_EQ(failed.code, answered);
    EXPECT_EQ(failed.message, "Nothing was saved.");
  }
}

// ---- the end of a passed check ----

class BrowserChecksFinish : public BrowserHandlers {
 protected:
  // Parks one request in the owner check; `listening` is what its reply channel reports.
  void park(const std::string& line, bool listening = true) {
    answers.clear();
    take_browser_request(app, request(line), [this, listening](bwire::Response a) {
      answers.push_back(std::move(a));
      return listening;
    }, Clock::now());
    // A failed ASSERT leaves only park and not the test that called it, so the first failure
    // reported is the one to read.
    ASSERT_TRUE(answers.empty()) << answers[0].message;
    ASSERT_TRUE(checks.open());
  }
  // The owner's check passed.
  void pass() {
    // Request and ticket are moved out before the check closes, because finish_browser_check needs
    // both after that. The ticket may be empty, as for a bypass.
    auto pending = std::move(*checks.pending);
    auto ticket = std::move(checks.ticket);
    checks.close();
    finish_browser_check(app, pending, std::move(ticket), OwnerProof{}, std::nullopt);
  }
};

// Length 24 and no symbols come back as the 24 and 0 at the end of the CreateLogin action.
const std::string kCreate =
    R"({"v":1,"cmd":"create","url":"https://a.test/login","title":"A","username":"alice","length":24,"symbols":false})";
const std::string kUpdate =
    R"({"v":1,"cmd":"update","url":"https://a.test/login","item":3,"username":"alice","password":"pw-2"})";
// Asks for "OTP" in capitals, while the fake vault names the field "otp"; the action and the
// completion use the vault's name.
const std::string kCode = R"({"v":1,"cmd":"fill_code","url":"https://a.test/login","item":3,"field":"OTP"})";

// Each kind of request is parked and passed in turn, and has to give one answer with its own
// message and status. A created login is answered like a fill.
TEST_F(BrowserChecksFinish, EachKindAnswersFromItsCompletion) {
  struct Case {
    std::string line;
    std::string message;
    std::string status;
  };
  const std::vector<Case> cases = {
      {kFill, "Login values sent to the browser. The extension checks the form before filling.",
       "ok: The login is sent to your browser for https://a.test."},
      {kCreate, "Login values sent to the browser. The extension checks the form before filling.",
       "ok: The login is sent to your browser for https://a.test."},
      {kSave, "Saved.", "ok: The login \"A\" is saved."},
      {kUpdate, "Updated in Tovrel.", "ok: The login password is updated in Tovrel."},
      {kCode, "Filled.", "ok: The one-time code is filled in your browser."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Fills noted for an earlier case would otherwise be counted with this one.
    session.recorded.clear();
    park(c.line);
    pass();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].ok) << answers[0].message;
    EXPECT_EQ(answers[0].message, c.message);
    EXPECT_EQ(status.last, c.status);
    // What a completion leaves on the host must be gone once the answer is sent, or the next
    // request could pick up its values.
    EXPECT_FALSE(host.filled || host.saved || host.updated || host.filled_code || host.page_secret);
  }
  // What went out with each: the fill's values, the saved and updated ids, the code.
  park(kFill);
  pass();
  // Refers into answers, which the next park empties, so the values are compared before that.
  const auto& fill = std::get<bwire::shape::Fill>(answers.at(0).data);
  EXPECT_EQ(fill.username, "alice");
  EXPECT_EQ(fill.password.view(), "pw");
  // The list was last cleared before the code case of the loop, so this single entry also shows
  // that sending a code notes no fill.
  EXPECT_EQ(session.recorded, (std::vector<std::pair<std::uint64_t, std::string>>{{3, "https://a.test"}}));
  park(kSave);
  pass();
  EXPECT_EQ(std::get<bwire::shape::Saved>(answers.at(0).data).item, 9u);
  EXPECT_EQ(session.saved_password, "pw-1");
  park(kCode);
  pass();
  EXPECT_EQ(std::get<bwire::shape::Code>(answers.at(0).data).code.view(), "123456");
  EXPECT_EQ(session.code_field, "otp");  // the field the label named, as the owner confirmed it
}

TEST_F(BrowserChecksFinish, TheConfirmedActionIsTheOneTheCompletionPresents) {
  namespace act = broker::approvals::owner_auth::act;
  park(kFill);
  EXPECT_EQ(browser_action(*checks.pending), OwnerAction(act::FillLogin{"Work", "https://a.test", 3}));
  checks.close();
  park(kUpdate);
  // Item 3 comes from the request and 4 from the update target the fake vault gives.
  EXPECT_EQ(browser_action(*checks.pending), OwnerAction(act::UpdatePassword{"Work", "alice", "https://a.test", 3, 4}));
  checks.close();
  park(kCreate);
  EXPECT_EQ(browser_action(*checks.pending), OwnerAction(act::CreateLogin{"A", "alice", "https://a.test", 24, 0}));
  checks.close();
  park(kCode);
  EXPECT_EQ(browser_action(*checks.pending), OwnerAction(act::FillCode{"otp", "https://a.test", 3}));
  checks.close();
}

// Saving and updating happen in the vault before the answer is sent, so their texts say that the
// change stands. For a fill and a code nothing has reached the page.
TEST_F(BrowserChecksFinish, ABrowserThatStoppedWaitingGetsNothingAndTheStatusSaysSo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kFill, "error: The browser stopped waiting. Nothing was filled."},
      {kSave, "error: The login is saved in Tovrel, but the browser stopped waiting for the answer."},
      {kUpdate,
       "error: The password is updated in Tovrel, but the browser stopped waiting for the answer. Check the login "
       "before trying again."},
      {kCode, "error: The browser stopped waiting. No code was filled."},
  };
  for (const auto& [line, text] : cases) {
    SCOPED_TRACE(line);
    session.recorded.clear();
    // The reply channel takes the answer but reports that nobody is listening.
    park(line, false);
    pass();
    EXPECT_EQ(status.last, text);
    EXPECT_TRUE(session.recorded.empty());  // nothing reached the page, so no fill is noted
  }
}

TEST_F(BrowserChecksFinish, ACompletionThatFailedIsRefusedWithItsStatus) {
  park(kSave);
  // Makes the completion fail after the owner has agreed. The browser then gets "refused" with the
  // completion's own error text.
  checks.ticket->page_secret.reset();  // the page password is gone
  pass();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code, "refused");
  EXPECT_EQ(answers[0].message, "The password from the page is gone. Nothing was saved.");
}

TEST_F(BrowserChecksFinish, AnApprovedBypassLetsTheRefusedRequestThroughOnce) {
  const std::string code =
      R"({"v":1,"cmd":"fill_code","url":"https://a.test/","item":3,"bypass_nonce":"0f8fad5b-d9cb-469f-a165-70867728950e","host_connection":"77-1"})";
  // Has to come first, because the bypass request needs a remembered refusal with the same nonce
  // and connection.
  EXPECT_EQ(handle(code, unsafe()).at(0).code, "unsafe_browser");
  (void)handle(
      R"({"v":1,"cmd":"bypass_request","scope":"once","bypass_nonce":"0f8fad5b-d9cb-469f-a165-70867728950e","host_connection":"77-1"})",
      unsafe());
  ASSERT_TRUE(checks.open());
  // The extension already got its reply when it asked, so pass hands on an empty ticket and the
  // result shows only in the status.
  EXPECT_FALSE(checks.ticket);  // nobody waits for the owner's answer
  EXPECT_EQ(browser_action(*checks.pending),
            OwnerAction(broker::approvals::owner_auth::act::TrustBrowserInstance{
                unsafe(), std::get<request::BrowserBypass>(*checks.pending).binding, std::nullopt}));
  pass();
  // Here the approval is made by finish_browser_check itself, where the other bypass test puts it
  // on the host by hand.
  ASSERT_TRUE(host.bypass);
  EXPECT_EQ(status.last, "ok: This browser may make the refused request once. Try it again in the browser.");
  EXPECT_TRUE(handle(code, unsafe()).empty());  // on to its own owner check
  // Closed so that the last request meets no open check and its refusal is due to the spent
  // approval.
  checks.close();
  EXPECT_EQ(handle(code, unsafe()).at(0).code, "unsafe_browser");
}

}  // namespace
}  // namespace tovrel::desktop::browser
