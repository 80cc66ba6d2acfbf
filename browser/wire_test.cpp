/*
 * Pins the exact text of responses, including key order, escapes and the choice between a null and
 * a missing key. Each data shape is wrapped in a success response, written out and compared with a
 * literal, then parsed again. A separate test covers how the socket path is chosen from the
 * environment.
 */
#include "browser/wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::browser::wire {
namespace {

// Copies the text within the one expression, while the object that `write()` returns is still
// alive to back the view.
std::string written(const Response& response) { return std::string(response.write().view()); }

// Sets every field, as the counterpart to the empty `Bypass` shape.
trust::InstanceIdentity chrome() {
  return {"com.google.Chrome", "EQHXZ8M8AV", "/Users/me/Chrome", "9222", {"remote-debugging-port"}};
}

TEST(WireResponse, ErrorsCarryNoData) {
  // `data` is still present in an error, with the type "none".
  EXPECT_EQ(written(Response::error("busy", "An owner check is open.")),
            R"({"ok":false,"code":"busy","message":"An owner check is open.","data":{"type":"none"}})");
  // In the raw literal `\n` is two characters, so the real line break of the message must come out
  // escaped and the response stays on one line.
  EXPECT_EQ(written(Response::error(bad("A \"quoted\"\nline."))),
            R"({"ok":false,"code":"bad_request","message":"A \"quoted\"\nline.","data":{"type":"none"}})");
}

TEST(WireResponse, EachShapeWritesTypeFirstAndItsFieldsInOrder) {
  struct Case {
    std::string name;
    Data data;
    std::string json;
  };
  std::vector<Case> cases;
  cases.push_back({"agent_wait", shape::AgentWait{true}, R"({"type":"agent_wait","pending":true})"});
  // The writer passes a negative window ID through, though a request with one is refused. The
  // quote in the password must be escaped, and the empty code is written as "", not left out.
  cases.push_back({"agent_fill",
                   shape::AgentFill{"r1", "https://a.example", BrowserDocument{-1, 2, 0, "d", "g"}, AgentSecret("me"),
                                    AgentSecret("pw\""), AgentSecret("")},
                   R"({"type":"agent_fill","receipt":"r1","origin":"https://a.example","document":{"window_id":-1,"tab_id":2,"frame_id":0,"document_id":"d","generation":"g"},"username":"me","password":"pw\"","code":""})"});
  // Unset values of this shape keep their keys and become null.
  cases.push_back({"bypass unknown", shape::Bypass{}, R"({"type":"bypass","identity":null,"remaining":null})"});
  // A remaining time of 0 is written as 0, which must stay distinct from the null above.
  cases.push_back({"bypass", shape::Bypass{chrome(), 0},
                   R"({"type":"bypass","identity":{"bundle_id":"com.google.Chrome","team_id":"EQHXZ8M8AV","profile_dir":"/Users/me/Chrome","debugging":"9222","unsafe_switches":["remote-debugging-port"]},"remaining":0})"});
  cases.push_back({"status", shape::Status{VaultState::unlocked, "0.5.20"},
                   R"({"type":"status","vault":"unlocked","version":"0.5.20"})"});
  cases.push_back({"logins",
                   shape::Logins{"https://a.example", "a.example", {{3, "Mail", "me", true}, {4, "Old", "", false}}},
                   R"({"type":"logins","origin":"https://a.example","host":"a.example","logins":[{"item":3,"title":"Mail","username":"me","has_totp":true},{"item":4,"title":"Old","username":"","has_totp":false}]})"});
  cases.push_back({"fill", shape::Fill{3, "https://a.example", "me", AgentSecret("pw")},
                   R"({"type":"fill","item":3,"origin":"https://a.example","username":"me","password":"pw"})"});
  cases.push_back({"saved", shape::Saved{9}, R"({"type":"saved","item":9})"});
  cases.push_back({"updated", shape::Updated{9, "https://a.example", "me"},
                   R"({"type":"updated","item":9,"origin":"https://a.example","username":"me"})"});
  // Unset extensions lose their keys altogether, unlike the nulls of `Bypass`.
  cases.push_back({"passkey without extensions", shape::Passkey{"rid", "Y3I=", "dWg=", "YWQ=", "c2k=", "Y2Q=", -7, {}, {}},
                   R"({"type":"passkey","rid":"rid","credential_id":"Y3I=","user_handle":"dWg=","authenticator_data":"YWQ=","signature":"c2k=","client_data_json":"Y2Q=","algorithm":-7})"});
  // Only the first PRF result is set, so "second" must not appear. A bool in the blob result is
  // written as "written".
  shape::Passkey with_extensions{"rid", "c", "u", "a", "s", "j", -7, PasskeyPrfResults{SecretText("Zg=="), std::nullopt},
                                 PasskeyLargeBlobResult{true}};
  cases.push_back({"passkey with extensions", std::move(with_extensions),
                   R"({"type":"passkey","rid":"rid","credential_id":"c","user_handle":"u","authenticator_data":"a","signature":"s","client_data_json":"j","algorithm":-7,"prf":{"first":"Zg=="},"large_blob":{"written":true}})"});
  // Here the blob result holds a text instead, which changes its key to "data".
  shape::Passkey read_blob{"r", "c", "u", "a", "s", "j", -8, PasskeyPrfResults{SecretText("MQ=="), SecretText("Mg==")},
                           PasskeyLargeBlobResult{SecretText("YmxvYg==")}};
  cases.push_back({"passkey with a blob read", std::move(read_blob),
                   R"({"type":"passkey","rid":"r","credential_id":"c","user_handle":"u","authenticator_data":"a","signature":"s","client_data_json":"j","algorithm":-8,"prf":{"first":"MQ==","second":"Mg=="},"large_blob":{"data":"YmxvYg=="}})"});
  cases.push_back({"passkey_created", shape::PasskeyCreated{"r", 5, "c", "o", "a", "k", -7, "j"},
                   R"({"type":"passkey_created","rid":"r","item":5,"credential_id":"c","attestation_object":"o","authenticator_data":"a","public_key_spki":"k","algorithm":-7,"client_data_json":"j"})"});
  cases.push_back({"code", shape::Code{5, "https://a.example", AgentSecret("123456"), 17},
                   R"({"type":"code","item":5,"origin":"https://a.example","code":"123456","remaining":17})"});
  // Not const, because the data is moved out of each row; a row can be used only once.
  for (auto& c : cases) {
    const std::string line = written(Response::success("Done.", std::move(c.data)));
    EXPECT_EQ(line, R"({"ok":true,"code":"ok","message":"Done.","data":)" + c.json + "}") << c.name;
    // Guards the expected texts as well: a literal with broken JSON could match a writer with the
    // same mistake.
    EXPECT_TRUE(json::parse_strict(line)) << c.name;
  }
}

TEST(WireSocketPath, EnvironmentOrTheDataDirectory) {
  testing::TempHome home;
  {
    // The block limits this override, so it is over before the fallback is tested.
    testing::ScopedEnv env("TOVREL_BROWSER_SOCKET", "/tmp/x/browser.sock");
    EXPECT_EQ(default_socket_path(), "/tmp/x/browser.sock");
  }
  // Reads HOME only after `TempHome` exists, so that both sides use the same directory.
  const std::filesystem::path fallback =
      std::filesystem::path(std::getenv("HOME")) / ".local" / "share" / "tovrel" / "browser.sock";
  // A variable that is set but empty counts as not set.
  testing::ScopedEnv empty("TOVREL_BROWSER_SOCKET", "");
  EXPECT_EQ(default_socket_path(), fallback);
  // Covers the variable being absent altogether, which must give the same path.
  testing::ScopedEnv unset("TOVREL_BROWSER_SOCKET", std::nullopt);
  EXPECT_EQ(default_socket_path(), fallback);
}

}  // namespace
}  // namespace tovrel::browser::wire
