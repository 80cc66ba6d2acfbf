#include "native/autofill_handling.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "native/browser_test_support.hpp"

namespace tovrel::desktop::passkey_socket {
namespace {

using json::Json;

class FakeSession final : public PlatformSession {
 public:
  PlatformVault state = PlatformVault::unlocked;
  std::vector<vault::passkey::PasskeyInfo> passkeys;
  std::vector<PlatformLogin> logins;
  int calls = 0;

  PlatformVault vault_state() override { return state; }
  Result<std::vector<vault::passkey::PasskeyInfo>> passkeys_for(std::string_view,
                                                                std::span<const std::vector<std::uint8_t>>) override {
    ++calls;
    return passkeys;
  }
  Result<std::vector<vault::passkey::PasskeyInfo>> all_passkeys() override { return passkeys; }
  Result<std::optional<vault::passkey::PasskeyInfo>> passkey_of(std::uint64_t item, std::string_view,
                                                                std::span<const std::uint8_t> credential) override {
    for (const auto& p : passkeys) {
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
};

class FakeChecks final : public PlatformChecks {
 public:
  bool open() const override { return pending.has_value(); }
  PlatformTicket* held_ticket() override { return ticket ? &*ticket : nullptr; }
  void ask(PlatformOwnerRequest request, PlatformTicket t, bool reuse) override {
    pending = std::move(request);
    ticket.emplace(std::move(t));
    allow_reuse = reuse;
  }
  bool native_check_starts() const override { return false; }
  void close() override {
    pending.reset();
    ticket.reset();
  }
  std::optional<PlatformOwnerRequest> pending;
  std::optional<PlatformTicket> ticket;
  bool allow_reuse = false;
};

constexpr std::string_view kRid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

class AutoFillHandling : public ::testing::Test {
 protected:
  // Handles one call and gives the "result" member of its answer, or null when it waits.
  Json call(std::string_view op, const Json& payload, CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false)) {
    handle_platform(app, op, payload, PlatformTicket(std::string(kRid), out, std::move(cancelled), nullptr));
    return next_answer();
  }
  Json next_answer() {
    auto line = answers.try_receive();
    if (!line) return nullptr;
    Json result = Json::parse(std::get<OutLine>(*line).bytes.view()).at("result");
    if (result.value("ok", false)) return result.at("result");
    return result;
  }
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
  PlatformApp app{session, checks, status, gui};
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
  return {"Login " + std::to_string(id), "ada", std::move(websites), code, id, 3, password, false};
}

const std::string kHash = codec::base64_encode(std::vector<std::uint8_t>(32, 7));

Json item(std::uint64_t id) {
  Json out = Json::object();
  out["id"] = id;
  return out;
}

Json domains(std::size_t n) {
  Json out = Json::object();
  out["domains"] = std::vector<std::string>(n, "example.com");
  return out;
}

Json assertion(std::uint64_t id) {
  return {{"id", id}, {"rp_id", "example.com"}, {"credential_id", "CQk="}, {"client_data_hash", kHash}};
}

Json registration() {
  return {{"rp_id", "example.com"},   {"user_name", "ada@example.com"}, {"user_display_name", "Ada"},
          {"user_handle", "AQID"},    {"client_data_hash", kHash},      {"algorithms", {-7}},
          {"excluded", Json::array()}, {"title", "Example"}};
}

TEST_F(AutoFillHandling, UnknownOpsAndALockedVault) {
  for (const auto op : {"autofill_lis", "autofill_cred", "passkey"}) {
    const auto answer = call(op, Json::object());
    EXPECT_EQ(code_of(answer), "unsupported") << op;
    EXPECT_EQ(message_of(answer), "Tovrel does not do this for the macOS passkey sheet.");
  }
  session.state = PlatformVault::locked;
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
  EXPECT_EQ(session.calls, 0);
}

TEST_F(AutoFillHandling, TheFillListMatchesLoginsWithAPasswordToTheDomains) {
  session.logins = {login(1, {"https://example.com/login"}), login(2, {"http://localhost:3000"}),
                    login(3, {"https://other.test"}), login(4, {"https://example.com"}, false, true)};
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
  const auto identities = call("credential_identities", Json::object());
  EXPECT_EQ(identities["identities"].size(), 3u);
  ASSERT_EQ(identities["totp"].size(), 1u);
  EXPECT_EQ(identities["totp"][0]["id"], 4);
  EXPECT_EQ(identities["passkeys"][0]["credential_id"], "CQk=");
}

TEST_F(AutoFillHandling, ASignInWaitsForTheOwnerWithThePasskeyFound) {
  session.passkeys = {passkey(5, {9, 9})};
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
  EXPECT_FALSE(checks.open());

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
  checks.close();
  EXPECT_EQ(code_of(next_answer()), "cancelled");  // the closed check's ticket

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

}  // namespace
}  // namespace tovrel::desktop::passkey_socket
