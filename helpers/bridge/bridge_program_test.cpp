// The real bridge started as the app starts it, the AutoFill stand-in host at the
// extension's place, and this test playing the app on the bridge's pipes.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "helpers/bridge_shared/bridge.hpp"
#include "helpers/testing/app_tree.hpp"

namespace tovrel::helpers::bridge {
namespace {

using helpers::testing::AppTree;
using helpers::testing::Child;
using json::Json;

// Gives each test its own app tree with the bridge and the extension host at their places in the
// bundle. A test plays the app: it reads the bridge's request lines and answers them, and it plays
// the user by writing presses to the host. Both programs run as real processes, so the order
// matters: read the bridge's ready line, start the host, then answer the requests as they come.
class BridgeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = tree_.install_built("Contents/MacOS/tovrel-credential-bridge");
    host_ = tree_.install_built("Contents/PlugIns/TovrelAutoFill.appex/Contents/MacOS/TovrelAutoFill");
    home_ = tree_.root() / "home";
    std::filesystem::create_directories(home_);
  }
  // Every child of a test shares this home inside the tree, which is also what makes two bridges
  // of one test collide.
  std::vector<std::string> env() const { return {"HOME=" + home_.string()}; }
  // The tree's parent program is what runs here, with the bridge's path as its argument. The
  // bridge is therefore a child of that program, and pid() of the result is the parent's pid, not
  // the bridge's.
  std::unique_ptr<Child> start_bridge() {
    return std::make_unique<Child>(std::vector<std::string>{tree_.parent().string(), bridge_.string()}, env());
  }
  // The host takes its request as one JSON line on its input; later lines are button presses.
  std::unique_ptr<Child> start_host(const Json& request) {
    auto host = std::make_unique<Child>(std::vector<std::string>{host_.string()}, env());
    host->write(request.dump() + "\n");
    return host;
  }
  // The next line of the host that carries `key`.
  static Json host_line(Child& host, const std::string& key) {
    // Lines without the key are skipped. A null value means that the output ended or that 50 lines
    // went by, so callers must check for it.
    for (int i = 0; i < 50; ++i) {
      const std::string line = host.read_line();
      if (line.empty()) return Json();
      auto j = Json::parse(line);
      if (j.contains(key)) return j[key];
    }
    return Json();
  }
  // Answers the bridge's request lines as the app would, until one of `op` arrives; gives it.
  static Json next_request(Child& bridge, const std::string& op, const Json& identities_answer = Json()) {
    // Requests with another op are used up here without an answer, except for the identities call,
    // which gets empty lists unless the caller gave an answer. A test must therefore ask for
    // requests in the order they arrive. Null means that the output ended or that 20 lines did not
    // bring the op.
    for (int i = 0; i < 20; ++i) {
      const std::string line = bridge.read_line();
      if (line.empty()) return Json();
      auto j = Json::parse(line);
      if (j["type"] != "request") continue;
      if (j["payload"]["op"] == op) return j;
      if (j["payload"]["op"] == "credential_identities")
        answer(bridge, j["rid"], identities_answer.is_null()
                                     ? Json{{"ok", true}, {"result", {{"identities", Json::array()}, {"passkeys", Json::array()}, {"totp", Json::array()}}}}
                                     : identities_answer);
    }
    return Json();
  }
  // The rid of the request is sent back unchanged, as it ties the response to its request.
  static void answer(Child& bridge, const Json& rid, const Json& result) {
    bridge.write(Json{{"type", "response"}, {"rid", rid}, {"result", result}}.dump() + "\n");
  }

  AppTree tree_;
  std::filesystem::path bridge_, host_, home_;
};

// The extra pair of braces around the login makes "matches" an array of one object; with one pair
// less it would be the object itself.
const Json kLogins = {{"ok", true},
                      {"result", {{"matches", {{{"id", 7}, {"title", "Example"}, {"username", "ann"}, {"has_totp", false}}}},
                                  {"others", Json::array()}}}};

// Follows one password from the request to the host's outcome: list the logins, show them, press a
// row, fetch the secret, hand it over and shut down.
TEST_F(BridgeProgram, AnApprovedFillReachesTheHostThroughTheRealBridge) {
  auto bridge = start_bridge();
  auto ready = Json::parse(bridge->read_line());
  ASSERT_EQ(ready["type"], "ready") << ready;
  EXPECT_TRUE(ready["socket"].get<std::string>().ends_with("/bridge/cp.sock"));

  auto host = start_host({{"entry", "prepare_credential_list"},
                          {"service_identifiers", {{{"type", 0}, {"identifier", "example.com"}}, {{"type", 2}, {"identifier", "com.app"}}}}});
  auto list = next_request(*bridge, "autofill_list");
  ASSERT_FALSE(list.is_null());
  // Of the two identifiers just the one of type 0 is passed on as a domain; the one of type 2 is
  // left out.
  EXPECT_EQ(list["payload"]["domains"], Json::array({"example.com"}));
  // Listing needs no owner check, while fetching the password further down does.
  EXPECT_EQ(list["owner_check"], false);
  EXPECT_EQ(list["peer"]["signing_identifier"], "com.ostrun.tovrel.autofill");
  EXPECT_EQ(list["peer"]["path"], std::filesystem::canonical(tree_.app() / "Contents/PlugIns/TovrelAutoFill.appex").string());
  answer(*bridge, list["rid"], kLogins);

  // Nothing is filled until the owner picks the login.
  Json screen;
  // Other screens may come first, so up to ten are read until the wanted heading shows. The
  // is_object test comes first because screen starts as null and is null again when the host's
  // output ends.
  for (int i = 0; i < 10 && !(screen.is_object() && screen["lines"][0] == "Fill a password for example.com"); ++i)
    screen = host_line(*host, "screen");
  ASSERT_EQ(screen["sections"][0]["rows"][0]["title"], "Example") << screen;
  host->write(R"({"press":"choose:match:0"})" "\n");
  // This request can only follow the press, and its id of 7 shows that row 0 was traced back to
  // the login in kLogins.
  auto fill = next_request(*bridge, "autofill_credential");
  ASSERT_FALSE(fill.is_null());
  EXPECT_EQ(fill["owner_check"], true);
  EXPECT_EQ(fill["payload"]["id"], 7);
  answer(*bridge, fill["rid"], {{"ok", true}, {"result", {{"username", "ann"}, {"password", "s3cret"}}}});
  auto outcome = host_line(*host, "outcome");
  EXPECT_EQ(outcome, (Json{{"type", "password"}, {"user", "ann"}, {"password", "s3cret"}}));
  EXPECT_EQ(host->wait(), 0);

  // The end of its input is the bridge's signal to stop: it exits with 0 and takes its socket file
  // away.
  bridge->close_input();
  EXPECT_EQ(bridge->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(ready["socket"].get<std::string>()));
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Follows a passkey sign-in through three requests: the passkeys, the logins shown beside them,
// and the signature for the picked row.
TEST_F(BridgeProgram, APasskeySignInIsCheckedBeforeTheHostGetsIt) {
  auto bridge = start_bridge();
  ASSERT_EQ(Json::parse(bridge->read_line())["type"], "ready");
  const std::string cdh = codec::base64_encode(Bytes(32, 9));
  const std::string credential = codec::base64_encode(bytes_of("cred-1"));
  auto host = start_host({{"entry", "prepare_passkey_list"},
                          {"service_identifiers", {{{"type", 0}, {"identifier", "example.com"}}}},
                          {"request", {{"rp_id", "example.com"}, {"client_data_hash", cdh}, {"allowed", Json::array()}}}});
  auto list = next_request(*bridge, "passkey_list");
  ASSERT_FALSE(list.is_null());
  // The second passkey differs from the requested site just in the case of its rp_id, so it shows
  // that the comparison is exact.
  answer(*bridge, list["rid"],
         {{"ok", true},
          {"result", {{"passkeys", {{{"id", 3}, {"title", "Example"}, {"rp_id", "example.com"}, {"user_name", "ann"},
                                     {"user_display_name", "Ann"}, {"credential_id", credential}, {"user_handle", "dQ=="}},
                                    {{"id", 4}, {"title", "Other"}, {"rp_id", "EXAMPLE.com"}, {"user_name", "bob"},
                                     {"user_display_name", "Bob"}, {"credential_id", credential}, {"user_handle", "dQ=="}}}}}}});
  // The login list fails on purpose. The passkeys must still be offered, which leaves the sheet
  // with one section.
  auto logins = next_request(*bridge, "autofill_list");
  answer(*bridge, logins["rid"], {{"ok", false}, {"error", {{"code", "internal"}, {"message", "no"}}}});
  Json screen;
  for (int i = 0; i < 10 && !(screen.is_object() && screen["lines"][0] == "Sign in to example.com"); ++i)
    screen = host_line(*host, "screen");
  ASSERT_EQ(screen["sections"].size(), 1u) << screen;
  EXPECT_EQ(screen["sections"][0]["rows"].size(), 1u);  // the other site's passkey is dropped
  host->write(R"({"press":"choose:passkey:0"})" "\n");
  auto sign = next_request(*bridge, "passkey_assert");
  ASSERT_FALSE(sign.is_null());
  EXPECT_EQ(sign["payload"]["client_data_hash"], cdh);
  // Authenticator data starts with the SHA-256 hash of the site's rp_id. The 32 hash bytes, one
  // byte of flags and a four-byte counter of 1 make 37 bytes, the shortest form WebAuthn allows.
  const auto rp_hash = crypto::sha256(crypto::view("example.com"));
  Bytes data(rp_hash.begin(), rp_hash.end());
  data.insert(data.end(), {0x1D, 0, 0, 0, 1});
  answer(*bridge, sign["rid"],
         {{"ok", true},
          {"result", {{"credential_id", credential}, {"user_handle", "dQ=="}, {"authenticator_data", codec::base64_encode(data)},
                      {"signature", codec::base64_encode(Bytes(70, 1))}}}});
  auto outcome = host_line(*host, "outcome");
  EXPECT_EQ(outcome["type"], "passkey_assertion") << outcome;
  EXPECT_EQ(outcome["credential_id"], credential);
}

// An "ok" that is the number 1 instead of true makes the answer unusable. The host then shows a
// problem screen, and closing it ends the request as failed.
TEST_F(BridgeProgram, MalformedAnswersOfTheAppNeverReachTheHost) {
  auto bridge = start_bridge();
  ASSERT_EQ(Json::parse(bridge->read_line())["type"], "ready");
  auto host = start_host({{"entry", "prepare_credential_list"}, {"service_identifiers", Json::array()}});
  auto list = next_request(*bridge, "autofill_list");
  ASSERT_FALSE(list.is_null());
  answer(*bridge, list["rid"], {{"ok", 1}, {"result", Json::object()}});
  Json screen;
  for (int i = 0; i < 10 && !(screen.is_object() && screen["buttons"][0]["action"] == "close_problem"); ++i)
    screen = host_line(*host, "screen");
  EXPECT_EQ(screen["lines"][0], "Tovrel sent an answer that AutoFill cannot use.") << screen;
  host->write(R"({"press":"close_problem"})" "\n");
  EXPECT_EQ(host_line(*host, "outcome"), (Json{{"type", "failed"}, {"code", 0}}));
}

// The test process connects by itself, from outside the extension's place, so it is refused
// whatever it sends.
TEST_F(BridgeProgram, APeerThatIsNotTheExtensionGetsNoFrame) {
  auto bridge = start_bridge();
  auto ready = Json::parse(bridge->read_line());
  const int fd = connect_unix(ready["socket"]);
  ASSERT_GE(fd, 0);
  // The frame is well formed, so its content cannot be the cause of the refusal. The result of the
  // write is ignored because the bridge may have closed the connection already.
  auto frame = encode_frame(R"({"op":"credential_identities"})", kMaxRequestBytes);
  (void)write_all(fd, std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()));
  char byte;
  EXPECT_LE(::read(fd, &byte, 1), 0);  // closed (or reset) without a frame
  ::close(fd);
  bridge->close_input();
  // Waiting for the exit before reading the error output makes sure that the log is complete.
  EXPECT_EQ(bridge->wait(), 0);
  const std::string log = bridge->read_error();
  EXPECT_EQ(log.find("credential_identities"), std::string::npos);  // bodies are never logged
  EXPECT_NE(log.find("refused a peer: The other process is not com.ostrun.tovrel.autofill"), std::string::npos);
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The part must not be empty,
// since the search moves on by its length and would stay in place.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The two refusals tell apart a program that is not the extension at all and a real copy of it
// that sits in another app tree.
constexpr std::string_view kNotTheExtension =
    "refused a peer: The other process is not com.ostrun.tovrel.autofill of the Tovrel team (1).";
constexpr std::string_view kNotThisTreesExtension =
    "refused a peer: The other process is not the copy of com.ostrun.tovrel.autofill inside this Tovrel app.";

// The same program at the same place in another tree never passes, before or after this
// tree's extension did.
TEST_F(BridgeProgram, OnlyTheExtensionOfThisTreePassesWhicheverCameFirst) {
  AppTree other;
  const auto other_host = other.install_built("Contents/PlugIns/TovrelAutoFill.appex/Contents/MacOS/TovrelAutoFill");
  auto bridge = start_bridge();
  ASSERT_EQ(Json::parse(bridge->read_line())["type"], "ready");
  const Json request = {{"entry", "prepare_credential_list"}, {"service_identifiers", {{{"type", 0}, {"identifier", "example.com"}}}}};
  const auto ours_path = std::filesystem::canonical(tree_.app() / "Contents/PlugIns/TovrelAutoFill.appex").string();
  auto list_from = [&](const std::filesystem::path& program) {
    auto host = std::make_unique<Child>(std::vector<std::string>{program.string()}, env());
    host->write(request.dump() + "\n");
    return host;
  };
  // The first round has this tree's extension accepted before the other copy tries. The second has
  // it come back after the other was refused, so neither result may carry over to the next peer.
  for (int round = 0; round < 2; ++round) {
    auto ours = list_from(host_);
    auto list = next_request(*bridge, "autofill_list");
    ASSERT_FALSE(list.is_null());
    answer(*bridge, list["rid"], kLogins);
    Json shown;
    for (int i = 0; i < 10 && !(shown.is_object() && shown["lines"][0] == "Fill a password for example.com"); ++i)
      shown = host_line(*ours, "screen");
    EXPECT_EQ(shown["lines"][0], "Fill a password for example.com") << shown;

    // The same request from the same program gets a problem screen here, as only the place of the
    // program differs.
    auto theirs = list_from(other_host);
    Json screen;
    for (int i = 0; i < 10 && !(screen.is_object() && screen["buttons"][0]["action"] == "close_problem"); ++i)
      screen = host_line(*theirs, "screen");
    EXPECT_EQ(screen["buttons"][0]["action"], "close_problem") << screen;
    // Whatever reached the app came from this tree's extension.
    for (std::string line = bridge->read_line(std::chrono::milliseconds(300)); !line.empty();
         line = bridge->read_line(std::chrono::milliseconds(300)))
      EXPECT_EQ(Json::parse(line)["peer"]["path"], ours_path) << line;
  }
  bridge->close_input();
  EXPECT_EQ(bridge->wait(), 0);
  // A lower bound, as the test does not fix how often a refused host connects.
  EXPECT_GE(count_of(bridge->read_error(), std::string(kNotThisTreesExtension)), 2u);  // each round's
}

// A peer that was this tree's extension when it connected but runs other code under the
// same pid, or is gone, by the time the bridge looks at it. The bridge is held stopped meanwhile; a
// connection of this test (refused, as it is no extension) then shows that the peer's,
// queued before it, was checked.
TEST_F(BridgeProgram, APeerThatRunsOtherCodeWhenCheckedIsRefused) {
  // One helper program is installed at the extension's place in both trees. It connects first and
  // later replaces itself with other code, keeping its pid and its connection.
  const std::string relative = "Contents/PlugIns/TovrelAutoFill.appex/Contents/MacOS/TovrelAutoFill";
  const auto peer = tree_.install(TOVREL_TEST_PARENT_EXE, relative);
  AppTree other;
  const auto other_peer = other.install(TOVREL_TEST_PARENT_EXE, relative);
  struct Case {
    std::vector<std::string> code;  // empty: the peer keeps its code
    bool gone;                      // the new code ends and is reaped before the check
    std::vector<std::pair<std::string, std::size_t>> log;  // refusals, the test's own one included
  };
  const std::string not_the_extension(kNotTheExtension), not_this_tree(kNotThisTreesExtension);
  const std::string no_token = "refused a peer: The audit token of the peer is not available.";
  // The test's own connection adds one "not the extension" refusal to each case. An unchanged peer
  // passes, so the count stays 1; sleep is refused the same way, which makes 2; the other tree's
  // copy adds the second text instead; and a process that is gone has no audit token left.
  const Case cases[] = {
      {{}, false, {{not_the_extension, 1}, {not_this_tree, 0}}},
      {{"/bin/sleep", "60"}, false, {{not_the_extension, 2}, {not_this_tree, 0}}},
      {{other_peer.string(), "--pause"}, false, {{not_the_extension, 1}, {not_this_tree, 1}}},
      {{"/bin/true", "x"}, true, {{not_the_extension, 1}, {no_token, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.empty() ? "unchanged" : c.code[0]);
    auto bridge = start_bridge();
    auto ready = Json::parse(bridge->read_line());
    ASSERT_EQ(ready["type"], "ready");
    const std::string socket = ready["socket"];
    // The started process is the tree's parent program, so the bridge to be stopped is its first
    // child.
    const auto bridge_pid = testing::first_child(bridge->pid());
    ASSERT_TRUE(bridge_pid);
    // The stop comes after the ready line, when the socket already listens. The system then
    // completes the peer's connection, but the bridge cannot look at it yet.
    ASSERT_EQ(::kill(*bridge_pid, SIGSTOP), 0);
    // The helper is given a command in each case. In the unchanged case it is never told to run
    // it, so the placeholder has no effect.
    const std::vector<std::string> code = c.code.empty() ? std::vector<std::string>{"/bin/true", "x"} : c.code;
    Child connected({peer.string(), "--connect-then-exec", socket, code[0], code[1]}, env());
    EXPECT_EQ(connected.read_line(), "connected");
    // This input is what makes the helper run the new code, and it is sent only once the helper
    // has said that it is connected.
    if (!c.code.empty()) connected.write("x");
    if (c.gone) {
      // wait() also reaps the process, so its pid no longer names anything when the bridge looks.
      EXPECT_EQ(connected.wait(), 0);
    } else if (!c.code.empty()) {
      // Without this wait the bridge could go on while the peer still runs the extension's code,
      // and would accept it.
      ASSERT_TRUE(testing::wait_until_runs(connected.pid(), c.code));
    }
    ASSERT_EQ(::kill(*bridge_pid, SIGCONT), 0);
    const int fd = connect_unix(socket);
    ASSERT_GE(fd, 0);
    char byte;
    EXPECT_LE(::read(fd, &byte, 1), 0);
    ::close(fd);
    bridge->close_input();
    EXPECT_EQ(bridge->wait(), 0);
    const std::string log = bridge->read_error();
    for (const auto& [text, count] : c.log) EXPECT_EQ(count_of(log, text), count) << text << "\n" << log;
  }
}

// Each way to fail has its own status: 1 for a wrong caller or a missing extension, 2 for
// arguments and 3 for a second bridge.
TEST_F(BridgeProgram, StartFailuresEndWithTheirLineAndStatus) {
  {
    Child loose({bridge_.string()}, env());  // started by the test, not by the app
    auto line = Json::parse(loose.read_line());
    EXPECT_EQ(line["type"], "error");
    EXPECT_EQ(line["code"], "caller_not_allowed");
    EXPECT_EQ(loose.wait(), 1);
  }
  {
    // Here the message is plain text on the error output, not a JSON line for the app.
    Child args({tree_.parent().string(), bridge_.string(), "x"}, env());
    EXPECT_EQ(args.wait(), 2);
    EXPECT_EQ(args.read_error(), "tovrel-credential-bridge takes no arguments. Tovrel.app starts it.\n");
  }
  auto first = start_bridge();
  ASSERT_EQ(Json::parse(first->read_line())["type"], "ready");
  {
    // The first bridge must still be running here, as it is what makes the second one busy.
    auto second = start_bridge();
    auto line = Json::parse(second->read_line());
    EXPECT_EQ(line["code"], "busy");
    EXPECT_EQ(second->wait(), 3);
  }
  // The first bridge has to be gone before the next start, or that one would report busy and not
  // the missing extension.
  first->close_input();
  EXPECT_EQ(first->wait(), 0);
  std::filesystem::remove_all(tree_.app() / "Contents/PlugIns");
  auto bare = start_bridge();
  EXPECT_EQ(Json::parse(bare->read_line())["code"], "no_extension");
  EXPECT_EQ(bare->wait(), 1);
}

}  // namespace
}  // namespace tovrel::helpers::bridge
