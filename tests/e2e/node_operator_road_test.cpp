// The road of a new operator and of the stock clients that meet the self-hosted node, as the
// README walks it with the built `tovrel` alone: the node's help, a team made with the code
// that `tovrel pair` prints, a second member who joins with the invite link alone, `curl
// --cacert` with the node's certificate and no -k, and an agent run whose curl reaches its
// HTTPS service through the node's swap proxy with the certificate file its variable names.
#include <poll.h>
#include <signal.h>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>
#include <regex>
#include <thread>

#include "common/x509.hpp"
#include "relay/operator/operator_socket.hpp"
#include "tests/e2e/node_fixture.hpp"
#include "tests/support/loopback_server.hpp"

extern char** environ;

namespace {

using namespace tovrel::testing::node_e2e;
using tovrel::testing::ScopedEnv;

constexpr std::string_view kRoadValue = "sk_live_road_4Fq9Zt2Lw8Xc1Vb7";
// A public address on the loopback of the test's own network namespace: the swap proxy only
// goes to public addresses, as it would for a real service.
constexpr std::string_view kServiceAddress = "93.184.216.34";

// The text after `label` on its line.
std::string after(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return {};
  const auto start = at + label.size();
  return text.substr(start, text.find('\n', start) - start);
}

tovrel::io::SocketAddr address_of(std::string_view text, std::uint16_t port) {
  tovrel::io::SocketAddr addr;
  auto* in = reinterpret_cast<sockaddr_in*>(&addr.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(text).c_str(), &in->sin_addr);
  addr.length = sizeof(sockaddr_in);
  return addr;
}

class NodeRoad : public NodeTeamServe {
 protected:
  // The lock files a user's team commands left in their settings folder.
  std::vector<std::string> lock_files(const std::string& user) const {
    std::vector<std::string> out;
    const fs::path folder = dir_.path() / user / ".config" / "tovrel-team";
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".lock" && entry.path().filename().string().starts_with("device-")) {
        out.push_back(entry.path().filename().string());
      }
    }
    return out;
  }

  ScopedEnv no_ca_file_{"TOVREL_CA_FILE", std::nullopt};
};

TEST_F(NodeRoad, ThePairCodeMakesATeamAndTheInviteLinkAloneJoinsASecondMember) {
  ASSERT_EQ(tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_)}).exit_status, 0);
  ServeProcess serve(data_);
  auto state = started(serve);
  ASSERT_TRUE(state);
  const std::string origin = (*state)["origin"];

  // `tovrel pair` names the code, the pin and the command that makes a team with them.
  const auto paired = tovrel({"pair"});
  ASSERT_EQ(paired.exit_status, 0) << paired.err;
  const std::string code = after(paired.out, "Code:    ");
  const std::string pin = after(paired.out, "Pin:     ");
  ASSERT_TRUE(code.starts_with("tovrel_tcd_")) << paired.out;
  EXPECT_NE(paired.out.find("TOVREL_RELAY_PIN=" + pin + " tovrel team create --relay " + origin), std::string::npos)
      << paired.out;
  std::optional<ScopedEnv> given_pin(std::in_place, "TOVREL_RELAY_PIN", pin);
  const auto created =
      team("ada", {"create", "--relay", origin, "--team", "Research", "--name", "ada", "--device", "laptop"}, code + "\n");
  ASSERT_EQ(created.exit_status, 0) << created.err;
  given_pin.reset();

  // The link names the node and its pin: the joiner gives neither.
  const auto invited = team("ada", {"invite"});
  ASSERT_EQ(invited.exit_status, 0) << invited.err;
  const std::string link = first_line(invited);
  const auto asked = team("bob", {"join", "--name", "bob", "--device", "desk", "--no-wait"}, link + "\n");
  ASSERT_EQ(asked.exit_status, 0) << asked.err;
  const std::string words = after(asked.out, "Safety words: ");
  ASSERT_FALSE(words.empty()) << asked.out;
  const std::regex resume_hint("Use `tovrel team --team t_[^ ]+ join --resume` to wait again\\.");
  EXPECT_TRUE(std::regex_search(asked.err, resume_hint)) << asked.err;
  const auto joins = team("ada", {"--json", "joins"});
  ASSERT_EQ(joins.exit_status, 0) << joins.err;
  const auto listed = json::parse(joins.out)["result"];
  ASSERT_EQ(listed.size(), 1u) << joins.out;
  const auto confirmed = team("ada", {"confirm", std::to_string(listed[0]["id"].get<std::uint64_t>()), "--words", words});
  ASSERT_EQ(confirmed.exit_status, 0) << confirmed.err;
  const auto joined = team("bob", {"join", "--resume"});
  ASSERT_EQ(joined.exit_status, 0) << joined.err;
  EXPECT_TRUE(joined.out.starts_with("Joined Research as bob")) << joined.out;
  const auto me = team("bob", {"me"});
  ASSERT_EQ(me.exit_status, 0) << me.err;
  EXPECT_NE(me.out.find("bob"), std::string::npos) << me.out;

  // A removed member is told so in a member's words.
  ASSERT_EQ(team("ada", {"member", "revoke", "2"}).exit_status, 0);
  const auto removed = team("bob", {"me"});
  EXPECT_EQ(removed.exit_status, 4) << removed.err;
  EXPECT_NE(removed.err.find("This device is not in the team any more"), std::string::npos) << removed.err;
  EXPECT_EQ(removed.err.find("token"), std::string::npos) << removed.err;

  // A bare code still needs to be told its relay.
  const auto bare = team("carol", {"join"}, link.substr(link.find('#') + 1, link.find('&') - link.find('#') - 1));
  EXPECT_EQ(bare.exit_status, 2) << bare.err;
  EXPECT_NE(bare.err.find("A code without its link needs --relay URL."), std::string::npos) << bare.err;

  // A join that cannot reach the node fails and leaves no lock file, as none of the others did.
  EXPECT_EQ(tovrel({"serve", "--stop"}).exit_status, 0);
  EXPECT_EQ(serve.wait(), 0) << serve.errors();
  const auto unreachable = team("dave", {"join", "--name", "dave"}, link + "\n");
  EXPECT_EQ(unreachable.exit_status, 4) << unreachable.err;
  for (const std::string user : {"ada", "bob", "carol", "dave"}) {
    EXPECT_EQ(lock_files(user), std::vector<std::string>()) << user;
  }
}

TEST_F(NodeRoad, CurlTrustsTheNodesCertificateAndARunsCurlReachesItsServiceWithTheCertificateFile) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  ASSERT_EQ(tovrel::testing::run_process("/usr/sbin/ip", {"addr", "add", fmt::format("{}/32", kServiceAddress), "dev",
                                                           "lo"})
                .exit_status,
            0);
  auto pki = tovrel::testing::TestPki::make(std::string(kServiceAddress));
  tovrel::testing::LoopbackServer service(
      [](tovrel::testing::Exchange& ex) { ex.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"; }, pki.server,
      address_of(kServiceAddress, 0));
  // The service's own CA, which the node's setting adds to the swap proxy's roots.
  const fs::path roots = dir_.path() / "company-roots.pem";
  std::ofstream(roots) << pki.ca.pem();
  const auto up =
      tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_), "--upstream-roots", roots.string()});
  ASSERT_EQ(up.exit_status, 0) << up.err;
  const fs::path dialogs = dir_.path() / "dialogs";
  write_program(bin_ / "zenity", fmt::format("printf '%s\\n' \"$@\" >> '{}'\nexit 0\n", dialogs.string()));
  ServeProcess serve(data_);
  auto state = started(serve);
  ASSERT_TRUE(state);
  const std::string pin = (*state)["pin"];
  const std::string origin = (*state)["origin"];

  // The operator's copy of the node's certificate is all that curl needs, by address and by
  // the tailnet name.
  const fs::path node_pem = dir_.path() / "node.pem";
  {
    const std::string der = read_file(data_ / "front" / "cert.der");
    std::ofstream(node_pem) << tovrel::x509::Certificate{{der.begin(), der.end()}}.pem();
  }
  const std::string port = std::to_string(port_);
  const struct {
    std::vector<std::string> args;
  } reaches[] = {
      {{"https://" + std::string(kTailnetAddress) + ":" + port + "/healthz"}},
      {{"--resolve", "node.example.ts.net:" + port + ":" + std::string(kTailnetAddress),
        "https://node.example.ts.net:" + port + "/healthz"}},
  };
  for (const auto& r : reaches) {
    std::vector<std::string> args{"-sS", "--max-time", "30", "--cacert", node_pem.string(), "-o", "/dev/null", "-w",
                                  "%{http_code}"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const auto fetched = tovrel::testing::run_process("/usr/bin/curl", args, {}, 60s);
    EXPECT_EQ(fetched.exit_status, 0) << r.args.back() << ": " << fetched.err;
    EXPECT_EQ(fetched.out, "200") << r.args.back();
  }

  auto code = tovrel_relay::server::operator_commands::send(data_ / "relay" / "admin.sock",
                                                            tovrel_relay::server::operator_commands::TeamCode{1});
  ASSERT_TRUE(code) << code.error().message;
  {
    ScopedEnv given("TOVREL_RELAY_PIN", pin);
    const std::string team_code = (*code)["code"];
    const auto created = team(
        "ada", {"create", "--relay", origin, "--team", "Payments", "--name", "ada", "--device", "laptop"}, team_code + "\n");
    ASSERT_EQ(created.exit_status, 0) << created.err;
  }
  const auto collection = team("ada", {"collection", "create", "billing"});
  ASSERT_EQ(collection.exit_status, 0) << collection.err;
  const std::string collection_id = first_line(collection);
  ASSERT_EQ(team("ada", {"grant", "--collection", collection_id, "--member", "1"}).exit_status, 0);
  const std::string service_host = fmt::format("{}:{}", kServiceAddress, service.port());
  const auto item = team("ada",
                         {"item", "add", "--collection", collection_id, "--name", "Billing", "--env", "BILLING_KEY",
                          "--environment", "staging", "--host", service_host},
                         std::string(kRoadValue));
  ASSERT_EQ(item.exit_status, 0) << item.err;
  const std::string item_id = first_line(item);
  const auto agent = team("ada", {"agent", "create", "ci"});
  ASSERT_EQ(agent.exit_status, 0) << agent.err;
  const std::string agent_token = first_line(agent);

  tovrel::testing::PipedChild host;
  {
    ScopedEnv home("HOME", (dir_.path() / "ada").string());
    host = tovrel::testing::spawn_piped(kTovrel, {"team", "host", "--dialog"}, environ);
  }
  ::close(host.in);
  std::string host_said;
  if (read_until(host.err, host_said, " at " + origin).find(" at " + origin) == std::string::npos) {
    ::kill(host.pid, SIGKILL);
    ::waitpid(host.pid, nullptr, 0);
    FAIL() << "the host did not start: " << host_said;
  }

  tovrel::testing::ProcessResult ran;
  {
    fs::create_directories(dir_.path() / "agent");
    ScopedEnv home("HOME", (dir_.path() / "agent").string());
    ScopedEnv url("TOVREL_RELAY_URL", origin);
    ScopedEnv node_pin("TOVREL_RELAY_PIN", pin);
    ScopedEnv token("TOVREL_TOKEN", agent_token);
    ran = tovrel::testing::run_process(
        kTovrel,
        {"team", "run", "--items", item_id, "--purpose", "check the charges", "--request", "do payments work", "--wait",
         "120", "--", "sh", "-c",
         "echo \"seen=$BILLING_KEY\"; curl -sS --max-time 60 --cacert \"$TOVREL_CA_FILE\" -H \"Authorization: Bearer "
         "$BILLING_KEY\" -w '\\nstatus=%{http_code}\\n' \"$TOVREL_BASE_BILLING_KEY/v1/charges\""},
        {}, 150s);
  }
  ::kill(host.pid, SIGTERM);
  ::waitpid(host.pid, nullptr, 0);
  ::close(host.out);
  ::close(host.err);

  EXPECT_EQ(ran.exit_status, 0) << ran.err;
  EXPECT_NE(ran.out.find("status=200"), std::string::npos) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("seen="), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find(kRoadValue), std::string::npos) << "the agent saw the value";
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u) << ran.out << ran.err;
  EXPECT_NE(requests[0].find("Authorization: Bearer " + std::string(kRoadValue)), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("GET /v1/charges "), std::string::npos) << requests[0];

  EXPECT_EQ(tovrel({"serve", "--stop"}).exit_status, 0);
  EXPECT_EQ(serve.wait(), 0) << serve.errors();
}

// Every way an operator asks for help shows the node's commands and names no file that is
// not there; the team command line's help names the pin's variable and the name typed.
TEST(NodeHelp, EveryHelpShowsTheNodeCommandsAndTheTeamHelpItsVariables) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  const std::vector<std::string> node_words = {"  up [--port N]", "  serve ", "  pair ", "  status ", "  doctor ",
                                               "  team ...", "The port is 8444", "--upstream-roots FILE"};
  const std::vector<Case> cases = {
      {{"help"}, node_words, {"docs/operations"}},
      {{"--help"}, node_words, {"docs/operations"}},
      {{"up", "--help"}, node_words, {"docs/operations"}},
      {{"pair", "-h"}, node_words, {"docs/operations"}},
      {{"serve", "--help"}, node_words, {"docs/operations"}},
      {{"doctor", "--help", "--data-dir", "/nowhere"}, node_words, {"docs/operations"}},
      {{"uninstall", "--help"}, node_words, {"docs/operations"}},
      {{"team", "--help"},
       {"TOVREL_RELAY_PIN", "tovrel team: the CLI", "join [--relay URL]", "`tovrel pair`"},
       {"tovrel-team"}},
      {{"team", "members", "extra"}, {"Usage: tovrel team COMMAND"}, {"tovrel-team"}},
  };
  for (const auto& c : cases) {
    const auto result = tovrel::testing::run_process(kTovrel, c.args, {}, 60s);
    const std::string said = result.out + result.err;
    const std::string what = fmt::format("{}", fmt::join(c.args, " "));
    for (const auto& text : c.shown) EXPECT_NE(said.find(text), std::string::npos) << what << " lacks " << text;
    for (const auto& text : c.absent) EXPECT_EQ(said.find(text), std::string::npos) << what << " names " << text;
  }
  EXPECT_EQ(tovrel::testing::run_process(kTovrel, {"up", "--help"}).exit_status, 0);
}

// One machine's team commands do not lock it out of its own node: every command of a hundred,
// eight at a time from one address, gets its answer.
TEST_F(NodeRoad, AHundredTeamCommandsFromOneAddressAllGetTheirAnswer) {
  ASSERT_EQ(tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_)}).exit_status, 0);
  ServeProcess serve(data_);
  auto state = started(serve);
  ASSERT_TRUE(state);
  const auto paired = tovrel({"pair"});
  ASSERT_EQ(paired.exit_status, 0) << paired.err;
  std::optional<ScopedEnv> given_pin(std::in_place, "TOVREL_RELAY_PIN", after(paired.out, "Pin:     "));
  const auto created = team("ada", {"create", "--relay", (*state)["origin"], "--team", "Research", "--name", "ada"},
                            after(paired.out, "Code:    ") + "\n");
  ASSERT_EQ(created.exit_status, 0) << created.err;
  given_pin.reset();

  constexpr int kCommands = 100;
  constexpr int kAtOnce = 8;
  const ScopedEnv home("HOME", (dir_.path() / "ada").string());
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> members;
  for (int t = 0; t < kAtOnce; ++t) {
    members.emplace_back([&, t] {
      for (int i = t; i < kCommands; i += kAtOnce) {
        const auto me = tovrel::testing::run_process(kTovrel, {"team", "me"}, {}, 120s);
        if (me.exit_status != 0 || me.out.find("ada") == std::string::npos) {
          const std::lock_guard lock(mutex);
          failures.push_back(fmt::format("command {}: exit {}: {}{}", i, me.exit_status, me.out, me.err));
        }
      }
    });
  }
  for (auto& member : members) member.join();
  EXPECT_EQ(failures, std::vector<std::string>());
}

}  // namespace
