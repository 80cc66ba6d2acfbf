/*
 * Sends platform calls through handle_platform with fake session, checks, status line and window
 * objects, and reads the JSON answers back from an in-memory channel. A call either answers at
 * once or parks a request and its ticket in the fake checks, which the helpers report as a null
 * answer. The tests then end the parked check in different ways: it passes, fails, is closed or
 * runs out of time. They compare the answer, the status text and what the session was asked to do.
 * Because an answer stays queued until it is read, each test must read one before making its next
 * call.
 */
#include "native/autofill_handling.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "native/browser_test_support.hpp"

namespace tovrel::desktop::passkey_socket {
namespace {

using json::Json;

// Tests set the data fields directly and read back what the handlers asked for. The lookups search
// those same lists, so a listed login or passkey is also one that can be found by its id.
class FakeSession final : public PlatformSession {
 public:
  PlatformVault state = PlatformVault::unlocked;
  std::vector<vault::passkey::PasskeyInfo> passkeys;
  std::vector<PlatformLogin> logins;
  // Counts only passkeys_for and system_logins, the two list reads that a handler makes on a
  // request. An unchanged count shows that a request was refused before it reached them.
  int calls = 0;

  PlatformVault vault_state() override { return state; }
  Result<std::vector<vault::passkey::PasskeyInfo>> passkeys_for(std::string_view,
                                                                std::span<const std::vector<std::uint8_t>>) override {
    ++calls;
    return passkeys;
  }
  Result<std::vector<vault::passkey::PasskeyInfo>> all_passkeys() override { return passkeys; }
  // Both the item id and the credential id must match. The site name is ignored, so a test cannot
  // use this fake to check that a passkey belongs to the site.
  Result<std::optional<vault::passkey::PasskeyInfo>> passkey_of(std::uint64_t item, std::string_view,
                                                                std::span<const std::uint8_t> credential) override {
    for (const auto& p : passkeys) {
      // The stored id is signed and the requested one unsigned, so the cast makes both sides the
      // same type before they are compared.
      if (static_cast<std::uint64_t>(p.item_id) == item && std::ranges::equal(p.credential_id, credential)) return p;
    }
    return std::nullopt;
  }
  Result<std::vector<PlatformLogin>> system_logins() override {
    ++calls;
    return logins;
  }
  Result<std::optional<PlatformLogin>> system_login(std::uint64_t item) override {
    for (const auto& l : logins) {
      if (l.id == item) return l;
    }
    return std::nullopt;
  }
  Result<std::string> item_title(std::uint64_t) override { return std::string("Work"); }
  // The action is noted before the refusal is looked at, so a test can compare it with the
  // confirmed action even when signing fails. Each output field holds a different byte, which
  // shows in the answer if two fields are swapped: {1} becomes "AQ==" and {4} becomes "BA==".
  Result<vault::passkey::PasskeyAssertion> sign_passkey(const OwnerAction& action, const OwnerProof&) override {
    acted = action;
    if (refusal) return std::unexpected(*refusal);
    vault::passkey::PasskeyAssertion out;
    out.credential_id = {1};
    out.user_handle = {2};
    out.authenticator_data = {3};
    out.signature = {4};
    return out;
  }
  // Continues the distinct bytes of sign_passkey: {5} becomes "BQ==" and {6} becomes "Bg==". The
  // item id 8 differs from the ids the tests put in their lists, so it can only have come from
  // here.
  Result<vault::passkey::PasskeyCreated> create_passkey(const OwnerAction& action, const OwnerProof&) override {
    acted = action;
    if (refusal) return std::unexpected(*refusal);
    vault::passkey::PasskeyCreated out;
    out.credential_id = {5};
    out.attestation_object = {6};
    out.item_id = 8;
    return out;
  }
  // Leaves acted alone, so fills are checked through the returned values and the recorded history
  // instead.
  Result<SystemFilled::LoginValues> system_fill(std::string_view, std::uint64_t, std::string_view,
                                                const OwnerProof&) override {
    if (refusal) return std::unexpected(*refusal);
    return SystemFilled::LoginValues{"alice", SecretText(std::string_view("pw"))};
  }
  // Keeps a copy of the field name, since the view may not outlive the call, and does so before a
  // refusal can return.
  Result<SystemFilled::CodeValues> system_code(std::string_view, std::uint64_t, std::string_view field,
                                               const OwnerProof&) override {
    code_field = std::string(field);
    if (refusal) return std::unexpected(*refusal);
    return SystemFilled::CodeValues{SecretText(std::string_view("123456")), 20};
  }
  // Keeps the calls in order with repeats, so a fill noted twice would show as two entries.
  Status record_fill(std::uint64_t item, std::string_view where) override {
    recorded.emplace_back(item, std::string(where));
    return {};
  }
  std::optional<OwnerAction> acted;
  // Once set, it fails each signing, creating, fill and code call until the test changes it. The
  // lookups do not consult it, so a call can still be parked while it is set.
  std::optional<Error> refusal;
  std::string code_field;
  std::vector<std::pair<std::uint64_t, std::string>> recorded;
};

// Holds at most one parked request. The request and its ticket are separate optionals, and code
// that takes them out must reset both.
class FakeChecks final : public PlatformChecks {
 public:
  bool open() const override { return pending.has_value(); }
  // The pointer goes into the optional, so it is dangling once close or a new ask has run.
  PlatformTicket* held_ticket() override { return ticket ? &*ticket : nullptr; }
  void ask(PlatformOwnerRequest request, PlatformTicket t, bool reuse) override {
    pending = std::move(request);
    // Building in place destroys a ticket that was still held, then makes the new one from the
    // moved argument.
    ticket.emplace(std::move(t));
    allow_reuse = reuse;
  }
  // With no native check starting, the owner has to be asked in the window, so the sign-in test
  // expects it to be brought to the front once.
  bool native_check_starts() const override { return false; }
  // Destroying the ticket is not silent: the registration test shows that a dropped ticket queues
  // a "cancelled" answer.
  void close() override {
    pending.reset();
    ticket.reset();
  }
  std::optional<PlatformOwnerRequest> pending;
  std::optional<PlatformTicket> ticket;
  bool allow_reuse = false;
};

// The request id has upper-case letters on purpose to the comparison: the tests expect it back
// letter for letter in the parked requests and the confirmed actions.
constexpr std::string_view kRid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// The order of the members matters. The two references point into channel_, and app refers to the
// session, checks, status, window and kept, so each of these must be built before the member that
// uses it.
class AutoFillHandling : public ::testing::Test {
 protected:
  // Handles one call and gives the "result" member of its answer, or null when it waits.
  Json call(std::string_view op, const Json& payload, CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false)) {
    // The sender is passed as an lvalue, so the fixture keeps its own end and can make a ticket
    // for each call. The default flag is made anew on each call, so one request cannot cancel
    // another.
    handle_platform(app, op, payload, PlatformTicket(std::string(kRid), out, std::move(cancelled), nullptr));
    return next_answer();
  }
  Json next_answer() {
    // Does not block, so a parked call gives null instead of hanging the test.
    auto line = answers.try_receive();
    if (!line) return nullptr;
    Json result = Json::parse(std::get<OutLine>(*line).bytes.view()).at("result");
    // A success gives the inner result alone, while a failure gives the whole object, so that
    // code_of and message_of can still find its "error" member. A missing "ok" counts as a
    // failure.
    if (result.value("ok", false)) return result.at("result");
    return result;
  }
  // Gives an empty string for null and for a success, so a test that expects an error code fails
  // with a plain mismatch instead of throwing. The contains test must come first, because indexing
  // a const object by a missing key is not allowed.
  static std::string code_of(const Json& result) {
    return result.is_object() && result.contains("error") ? result["error"]["code"].get<std::string>() : "";
  }
  static std::string message_of(const Json& result) {
    return result.is_object() && result.contains("error") ? result["error"]["message"].get<std::string>() : "";
  }

  std::pair<Sender<Out>, Receiver<Out>> channel_ = channel<Out>();
  Sender<Out>& out = channel_.first;
  Receiver<Out>& answers = channel_.second;
  FakeSession session;
  FakeChecks checks;
  browser::testing::FakeStatus status;
  browser::testing::RecordingGui gui;
  std::optional<PlatformResult> kept;
  PlatformApp app{session, checks, status, gui, &kept};
};

vault::passkey::PasskeyInfo passkey(std::int64_t item, std::vector<std::uint8_t> credential) {
  vault::passkey::PasskeyInfo p;
  p.item_id = item;
  p.title = "Example";
  p.rp_id = "example.com";
  p.user_name = "ada";
  p.credential_id = std::move(credential);
  p.user_handle = {1};
  return p;
}

PlatformLogin login(std::uint64_t id, std::vector<std::string> websites, bool password = true, bool code = false) {
  // The fields are filled by position, and the code flag comes before the password flag here, the
  // reverse of the parameters. Both are bool, so the compiler would not notice a swap.
  return {"Login " + std::to_string(id), "ada", std::move(websites), code, id, 3, password, false};
}

// Thirty-two bytes of 7, which is 44 base64 characters with one "=" at the end. The sign-in test
// expects the same 32 bytes back after decoding.
const std::string kHash = codec::base64_encode(std::vector<std::uint8_t>(32, 7));

Json item(std::uint64_t id) {
  Json out = Json::object();
  out["id"] = id;
  return out;
}

// All n entries are the same name, so the limit test shows that entries are counted as sent and
// not after duplicates are merged.
Json domains(std::size_t n) {
  Json out = Json::object();
  out["domains"] = std::vector<std::string>(n, "example.com");
  return out;
}

// "CQk=" is the base64 of the bytes {9, 9}, so this request matches passkey(5, {9, 9}) only when
// the id is 5 as well.
Json assertion(std::uint64_t id) {
  return {{"id", id}, {"rp_id", "example.com"}, {"credential_id", "CQk="}, {"client_data_hash", kHash}};
}

// A complete request that is accepted as it stands. Tests copy it and change single members, so a
// refusal can be traced to the member they changed.
Json registration() {
  return {{"rp_id", "example.com"},   {"user_name", "ada@example.com"}, {"user_display_name", "Ada"},
          {"user_handle", "AQID"},    {"client_data_hash", kHash},      {"algorithms", {-7}},
          {"excluded", Json::array()}, {"title", "Example"}};
}

TEST_F(AutoFillHandling, UnknownOpsAndALockedVault) {
  // These are beginnings of real names. They must be refused, which shows that names are compared
  // whole and not by prefix. The vault is still unlocked here, so the lock cannot be the cause.
  for (const auto op : {"autofill_lis", "autofill_cred", "passkey"}) {
    const auto answer = call(op, Json::object());
    EXPECT_EQ(code_of(answer), "unsupported") << op;
    EXPECT_EQ(message_of(answer), "Tovrel does not do this for the macOS passkey sheet.");
  }
  session.state = PlatformVault::locked;
  // The payloads are well formed, so the lock is the only reason left for a refusal. A malformed
  // one could hide the lock behind a "bad_request".
  const std::vector<std::pair<std::string, Json>> known = {
      {"passkey_list", Json::parse(R"({"rp_id":"example.com"})")},
      {"autofill_list", Json::parse(R"({"domains":["example.com"]})")},
      {"credential_identities", Json::object()},
      {"passkey_assert", assertion(1)},
      {"passkey_register", registration()},
      {"autofill_credential", Json::parse(R"({"id":1})")},
      {"autofill_code", Json::parse(R"({"id":1})")},
  };
  for (const auto& [op, payload] : known) {
    const auto answer = call(op, payload);
    EXPECT_EQ(code_of(answer), "locked") << op;
    EXPECT_EQ(message_of(answer), "Tovrel is locked. Unlock it to use passkeys.") << op;
  }
  // Covers both loops: neither an unknown name nor a locked vault led to a list read.
  EXPECT_EQ(session.calls, 0);
}

TEST_F(AutoFillHandling, TheFillListMatchesLoginsWithAPasswordToTheDomains) {
  // Login 4 is for a requested site but has no password, so it must appear in neither "matches"
  // nor "others".
  session.logins = {login(1, {"https://example.com/login"}), login(2, {"http://localhost:3000"}),
                    login(3, {"https://other.test"}), login(4, {"https://example.com"}, false, true)};
  // One domain has spaces around it and the other is a full origin with a port. Both still have to
  // match, so the input is trimmed and is not limited to bare host names.
  const auto listed = call("autofill_list", Json::parse(R"({"domains":[" example.com ","http://localhost:3000"]})"));
  ASSERT_TRUE(listed.contains("matches")) << listed.dump();
  ASSERT_EQ(listed["matches"].size(), 2u);
  EXPECT_EQ(listed["matches"][0]["id"], 1);
  EXPECT_EQ(listed["matches"][0]["website"], "https://example.com/login");
  EXPECT_EQ(listed["matches"][1]["id"], 2);
  ASSERT_EQ(listed["others"].size(), 1u);
  EXPECT_EQ(listed["others"][0]["id"], 3);

  // Sixteen domains are the most, refused before the vault is read.
  const int before = session.calls;
  EXPECT_EQ(message_of(call("autofill_list", domains(17))),
            "The AutoFill list request names too many websites.");
  EXPECT_EQ(session.calls, before);
  const auto sixteen = call("autofill_list", domains(16));
  EXPECT_TRUE(sixteen.contains("matches")) << sixteen.dump();

  // The login without a password still gives its code identity.
  session.passkeys = {passkey(5, {9, 9})};
  // Logins 1, 2 and 3 have a password and make up the three identities. Login 4 has only a code,
  // so it is listed under "totp" alone.
  const auto identities = call("credential_identities", Json::object());
  EXPECT_EQ(identities["identities"].size(), 3u);
  ASSERT_EQ(identities["totp"].size(), 1u);
  EXPECT_EQ(identities["totp"][0]["id"], 4);
  EXPECT_EQ(identities["passkeys"][0]["credential_id"], "CQk=");
}

TEST_F(AutoFillHandling, ASignInWaitsForTheOwnerWithThePasskeyFound) {
  session.passkeys = {passkey(5, {9, 9})};
  // The credential is the right one but the item id is not, so a match on the credential alone
  // must not be enough.
  const auto other_item = call("passkey_assert", assertion(6));
  EXPECT_EQ(code_of(other_item), "not_found");
  EXPECT_EQ(message_of(other_item), "Tovrel has no such passkey for example.com.");

  EXPECT_TRUE(call("passkey_assert", assertion(5)).is_null());
  ASSERT_TRUE(checks.open());
  EXPECT_TRUE(checks.allow_reuse);
  EXPECT_EQ(gui.fronts, 1);
  const auto get = std::get<request::PlatformPasskeyGet>(*checks.pending);
  EXPECT_EQ(get.rid, kRid);
  EXPECT_EQ(get.account.item_id, 5);
  const auto action = passkey_action(get);
  const auto* sign_in = action.get<broker::approvals::owner_auth::act::PasskeySignIn>();
  ASSERT_NE(sign_in, nullptr);
  EXPECT_FALSE(sign_in->browser_binding) << "a macOS request";
  // Compares the decoded bytes, so it would fail if the base64 text itself had been stored.
  EXPECT_EQ(sign_in->client_data_hash, (std::array<std::uint8_t, 32>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                                     7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));

  // A second one meanwhile is busy; the first stays.
  EXPECT_EQ(code_of(call("passkey_assert", assertion(5))), "busy");
  EXPECT_TRUE(checks.open());

  // macOS gives up: the next frame closes the check.
  checks.ticket->set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  expire_platform_check(app);
  EXPECT_FALSE(checks.open());
  EXPECT_EQ(status.last, "plain: macOS cancelled the passkey request. Nothing was signed or saved.");
}

TEST_F(AutoFillHandling, ARegistrationChecksItsNamesAndTarget) {
  // The functions change a fresh copy of the valid registration, so one case does not affect the
  // next.
  struct Case {
    std::function<void(Json&)> change;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {[](Json& p) { p["algorithms"] = {-257}; }, "unsupported",
       "The request asks for a passkey type that Tovrel does not make."},
      {[](Json& p) { p["user_name"] = " \t "; }, "bad_request", "A new passkey needs the name of the account."},
      {[](Json& p) { p["attach_id"] = 4u; }, "bad_request", "Adding a passkey to a login needs its id and its revision."},
  };
  for (const auto& c : cases) {
    Json payload = registration();
    c.change(payload);
    const auto answer = call("passkey_register", payload);
    EXPECT_EQ(code_of(answer), c.code) << payload.dump();
    EXPECT_EQ(message_of(answer), c.message);
  }
  // A refused registration must not leave a check behind, or the next call would be answered
  // "busy".
  EXPECT_FALSE(checks.open());

  // Three unusual inputs that are accepted: an empty algorithm list, a title of spaces, and a name
  // of 70 characters. The name is cut to 64 with an ellipsis added, and the blank title gives way
  // to the domain in the new login's target.
  Json any = registration();
  any["algorithms"] = Json::array();
  any["title"] = "  ";
  any["user_name"] = std::string(70, 'a');
  EXPECT_TRUE(call("passkey_register", any).is_null());
  const auto create = std::get<request::PlatformPasskeyCreate>(*checks.pending);
  EXPECT_EQ(create.registration.user_name, std::string(64, 'a') + "…");
  const OwnerAction confirmed = passkey_action(create);
  const auto* action = confirmed.get<broker::approvals::owner_auth::act::CreatePasskey>();
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->request.target, vault::passkey::PasskeyTarget(vault::passkey::NewLogin{"example.com"}));
  // The check has to be closed before the next registration can be parked. Its "cancelled" answer
  // must then be read as well, or the next call would return that line instead of its own result.
  checks.close();
  EXPECT_EQ(code_of(next_answer()), "cancelled");  // the closed check's ticket

  // With both the id and the revision present, the target is the existing login at that revision.
  // The title shown to the owner comes from item_title, so it is "Work" and not the "Example" of
  // the request.
  Json attach = registration();
  attach["attach_id"] = 4u;
  attach["attach_revision"] = 2u;
  const auto parked = call("passkey_register", attach);
  EXPECT_TRUE(parked.is_null()) << parked.dump();
  const auto joined = std::get<request::PlatformPasskeyCreate>(*checks.pending);
  EXPECT_EQ(joined.attach_title, "Work");
  EXPECT_EQ(passkey_action(joined).get<broker::approvals::owner_auth::act::CreatePasskey>()->request.target,
            vault::passkey::PasskeyTarget(vault::passkey::ExistingLogin{4, 2}));
}

TEST_F(AutoFillHandling, FillsNeedTheValueTheyFill) {
  // Login 1 has a code but no password, and login 2 a password but no code, so each is refused for
  // one kind of fill. The accepted call comes last because it leaves a check open.
  session.logins = {login(1, {"https://example.com"}, false, true), login(2, {"https://example.com"})};
  EXPECT_EQ(message_of(call("autofill_credential", item(9))), "This login is not in Tovrel.");
  EXPECT_EQ(message_of(call("autofill_credential", item(1))),
            "This login has no password: it signs in with a passkey only.");
  EXPECT_EQ(message_of(call("autofill_code", item(2))), "This login has no one-time password.");
  EXPECT_TRUE(call("autofill_code", item(1)).is_null());
  const auto code = std::get<request::PlatformCode>(*checks.pending);
  EXPECT_EQ(code.item, 1u);
  EXPECT_EQ(code.title, "Login 1");
}

// ---- the end of a passed check ----

class AutoFillFinish : public AutoFillHandling {
 protected:
  // The owner's check for the parked call passed: its answer, or null when none went out.
  Json pass() {
    // Both are moved out and then reset before the check is finished. A moved-from optional still
    // has a value, so without the resets open() would stay true and a later call in the same test
    // would be "busy".
    auto pending = std::move(*checks.pending);
    auto ticket = std::move(*checks.ticket);
    checks.pending.reset();
    checks.ticket.reset();
    finish_platform_check(app, pending, std::move(ticket), OwnerProof{}, std::nullopt);
    return next_answer();
  }
};

TEST_F(AutoFillFinish, FillsAnswerWithTheValuesAndNoteTheHistory) {
  session.logins = {login(1, {"https://example.com"}, true, true)};
  // Set after login() has built the entry, since that helper has no parameter for it. The code
  // action and system_code must both receive this name.
  session.logins[0].code_field = "totp";
  ASSERT_TRUE(call("autofill_credential", item(1)).is_null());
  // The action that the owner confirms carries the request id, the title and the item. The code
  // action further down has the field name in place of the title.
  EXPECT_EQ(platform_action(*checks.pending),
            OwnerAction(broker::approvals::owner_auth::act::SystemFillLogin{std::string(kRid), "Login 1", 1}));
  const auto filled = pass();
  EXPECT_EQ(filled, (Json{{"password", "pw"}, {"username", "alice"}}));
  EXPECT_EQ(status.last, "ok: The login is filled with macOS AutoFill.");
  EXPECT_EQ(session.recorded, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "macOS AutoFill"}}));
  EXPECT_FALSE(kept);  // taken out to answer

  ASSERT_TRUE(call("autofill_code", item(1)).is_null());
  EXPECT_EQ(platform_action(*checks.pending),
            OwnerAction(broker::approvals::owner_auth::act::SystemFillCode{std::string(kRid), "totp", 1}));
  const auto code = pass();
  EXPECT_EQ(code["code"], "123456");
  EXPECT_EQ(session.code_field, "totp");
  EXPECT_EQ(status.last, "ok: The one-time code is filled with macOS AutoFill.");
}

TEST_F(AutoFillFinish, AFillErrorReachesTheTicketUnderItsCode) {
  session.logins = {login(1, {"https://example.com"})};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not_found", "not_found"}, {"no_code", "not_found"}, {"stale_item", "refused"}};
  for (const auto& [code, answered] : cases) {
    // The message has to reach both the answer and the status line unchanged, while the code may
    // be mapped: "no_code" is answered as "not_found" and "stale_item" as "refused".
    session.refusal = Error{code, "That login changed."};
    ASSERT_TRUE(call("autofill_credential", item(1)).is_null());
    const auto failed = pass();
    EXPECT_EQ(code_of(failed), answered) << code;
    EXPECT_EQ(message_of(failed), "That login changed.");
    EXPECT_EQ(status.last, "error: That login changed.");
  }
  // A fill that failed must leave no trace in the history.
  EXPECT_TRUE(session.recorded.empty());
}

TEST_F(AutoFillFinish, WhenMacOSStoppedWaitingTheStatusSaysWhatHappened) {
  session.logins = {login(1, {"https://example.com"})};
  ASSERT_TRUE(call("autofill_credential", item(1)).is_null());
  // Moves the deadline into the past while the call is parked, so the passed check finds its
  // ticket expired without the test having to wait.
  checks.ticket->set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(code_of(pass()), "cancelled");
  EXPECT_EQ(status.last, "error: macOS stopped waiting. Nothing was filled.");
  // Nothing was delivered, so the history must stay empty although the owner's check passed.
  EXPECT_TRUE(session.recorded.empty());

  session.passkeys = {passkey(5, {9, 9})};
  ASSERT_TRUE(call("passkey_assert", assertion(5)).is_null());
  checks.ticket->set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(code_of(pass()), "cancelled");
  EXPECT_EQ(status.last, "error: macOS stopped waiting. Nothing was signed in.");

  ASSERT_TRUE(call("passkey_register", registration()).is_null());
  checks.ticket->set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(code_of(pass()), "cancelled");
  // Unlike a fill or a sign-in, a registration has already changed the vault when the answer
  // cannot be delivered, so the text must say that the passkey exists.
  EXPECT_EQ(status.last,
            "error: The new passkey is saved in Tovrel, but macOS stopped waiting for it. Remove it in Tovrel, or add "
            "the passkey again.");
}

TEST_F(AutoFillFinish, PasskeysAnswerWithWhatTheVaultMade) {
  session.passkeys = {passkey(5, {9, 9})};
  ASSERT_TRUE(call("passkey_assert", assertion(5)).is_null());
  // Taken before pass(), which empties the pending request. The later comparison with
  // session.acted shows that the session signed exactly what was confirmed.
  const auto confirmed = platform_action(*checks.pending);
  const auto signed_ = pass();
  EXPECT_EQ(signed_["credential_id"], "AQ==");
  EXPECT_EQ(signed_["signature"], "BA==");
  EXPECT_EQ(session.acted, confirmed);
  EXPECT_EQ(status.last, "ok: You are signed in with a passkey from Tovrel.");

  ASSERT_TRUE(call("passkey_register", registration()).is_null());
  const auto created = pass();
  EXPECT_EQ(created, (Json{{"attestation_object", "Bg=="}, {"credential_id", "BQ=="}, {"id", 8}}));
  EXPECT_EQ(status.last, "ok: The new passkey is saved in Tovrel.");

  // For a registration, "excluded" and "unsupported" keep their code and "conflict" becomes
  // "refused". The session's message is passed on in all three cases.
  for (const auto& [code, answered] : std::vector<std::pair<std::string, std::string>>{
           {"excluded", "excluded"}, {"unsupported", "unsupported"}, {"conflict", "refused"}}) {
    session.refusal = Error{code, "Nothing was saved."};
    ASSERT_TRUE(call("passkey_register", registration()).is_null());
    const auto failed = pass();
    EXPECT_EQ(code_of(failed), answered);
    EXPECT_EQ(message_of(failed), "Nothing was saved.");
  }
  // A sign-in is stricter than a registration: the answer has neither the session's code nor its
  // text, only "refused" and a fixed sentence.
  session.refusal = Error{"not_found", "Gone."};
  ASSERT_TRUE(call("passkey_assert", assertion(5)).is_null());
  const auto refused = pass();
  EXPECT_EQ(code_of(refused), "refused");
  EXPECT_EQ(message_of(refused), "Tovrel did not sign.");
}

TEST_F(AutoFillFinish, AFailedCheckTellsAutoFillWhy) {
  session.logins = {login(1, {"https://example.com"})};
  ASSERT_TRUE(call("autofill_credential", item(1)).is_null());
  fail_platform_check(std::move(*checks.ticket), "The passphrase is not correct.");
  // The ticket was moved from but the optional still holds it, so it is emptied before the answer
  // is read.
  checks.ticket.reset();
  const auto failed = next_answer();
  EXPECT_EQ(code_of(failed), "owner_check_failed");
  EXPECT_EQ(message_of(failed), "The passphrase is not correct.");
}

}  // namespace
}  // namespace tovrel::desktop::passkey_socket
