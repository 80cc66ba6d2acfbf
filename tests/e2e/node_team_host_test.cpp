// A cloud agent's run against the self-hosted node, answered by the owner's team host: the
// operator serves the node, the owner makes a team through `tovrel team` with a collection,
// a grant to itself, an item (its value sealed on the owner's machine) and an agent, and
// starts `tovrel team host --dialog` (a stand-in zenity on PATH records its arguments and
// answers "Release"). The agent, on a machine of its own with only the node's URL, pin and
// its token, behind an HTTP proxy that its HTTPS_PROXY names (a CONNECT proxy of the test's),
// runs a command with `tovrel team run`: the host asks the owner, releases the
// value to the node, and the command runs with the placeholder that the node's proxy swaps.
// The value shows nowhere: not in any output, dialog, log or file of the node, the owner or
// the agent.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "relay/operator/operator_socket.hpp"
#include "tests/e2e/node_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/connect_proxy.hpp"

extern char** environ;

namespace {

using namespace tovrel::testing::node_e2e;
using tovrel::testing::ScopedEnv;

constexpr std::string_view kValue = "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";

std::string read_rest(int fd) {
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  return said;
}

class NodeTeamHost : public NodeTeamServe {
 protected:
  // The node served, and the owner's team on it as `tovrel team` makes it: a collection
  // granted to the owner, one item with the value and an agent.
  struct NodeTeam {
    std::string origin;
    std::string pin;
    std::string item_id;
    std::string agent_token;
    tovrel::testing::ProcessResult item;  // what `item add` said
  };
  void serve_team(NodeTeam& node) {
    ASSERT_EQ(tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_)}).exit_status, 0);
    serve_ = std::make_unique<ServeProcess>(data_);
    auto state = started(*serve_);
    ASSERT_TRUE(state);
    node.pin = (*state)["pin"];
    node.origin = (*state)["origin"];
    auto code = tovrel_relay::server::operator_commands::send(data_ / "relay" / "admin.sock",
                                                              tovrel_relay::server::operator_commands::TeamCode{1});
    ASSERT_TRUE(code) << code.error().message;
    std::string team_code = (*code)["code"];
    {
      ScopedEnv given("TOVREL_RELAY_PIN", node.pin);
      const auto created = team("ada", {"create", "--relay", node.origin, "--team", "Research", "--name", "ada",
                                        "--device", "laptop"},
                                team_code + "\n");
      ASSERT_EQ(created.exit_status, 0) << created.err;
    }
    const auto collection = team("ada", {"collection", "create", "code"});
    ASSERT_EQ(collection.exit_status, 0) << collection.err;
    const std::string collection_id = first_line(collection);
    ASSERT_EQ(team("ada", {"grant", "--collection", collection_id, "--member", "1"}).exit_status, 0);
    node.item = team("ada",
                     {"item", "add", "--collection", collection_id, "--name", "GitHub", "--env", "GH_TOKEN",
                      "--environment", "staging", "--host", "api.github.com"},
                     std::string(kValue));
    ASSERT_EQ(node.item.exit_status, 0) << node.item.err;
    node.item_id = first_line(node.item);
    const auto agent = team("ada", {"agent", "create", "ci"});
    ASSERT_EQ(agent.exit_status, 0) << agent.err;
    node.agent_token = first_line(agent);
    ASSERT_TRUE(node.agent_token.starts_with("tovrel_tagt_")) << agent.out;
  }

  std::unique_ptr<ServeProcess> serve_;
};

tovrel::io::SocketAddr tailnet_address(std::uint16_t port) {
  tovrel::io::SocketAddr addr;
  auto* in = reinterpret_cast<sockaddr_in*>(&addr.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(kTailnetAddress).c_str(), &in->sin_addr);
  addr.length = sizeof(sockaddr_in);
  return addr;
}

TEST_F(NodeTeamHost, TheOwnersHostReleasesACloudAgentsRunThroughTheNodeAndTheValueShowsNowhere) {
  const fs::path dialogs = dir_.path() / "dialogs";
  write_program(bin_ / "zenity", fmt::format("printf '%s\\n' \"$@\" >> '{}'\nexit 0\n", dialogs.string()));
  NodeTeam node;
  ASSERT_NO_FATAL_FAILURE(serve_team(node));
  ServeProcess& serve = *serve_;
  const std::string& origin = node.origin;
  const std::string& pin = node.pin;
  const std::string& item_id = node.item_id;
  const std::string& agent_token = node.agent_token;
  const auto& item = node.item;

  tovrel::testing::PipedChild host;
  {
    ScopedEnv home("HOME", (dir_.path() / "ada").string());
    host = tovrel::testing::spawn_piped(kTovrel, {"team", "host", "--dialog"}, environ);
  }
  ::close(host.in);
  std::string host_said;
  if (read_until(host.err, host_said, "tovrel-team host: team Research at " + origin).find(" at " + origin) ==
      std::string::npos) {
    ::kill(host.pid, SIGKILL);
    ::waitpid(host.pid, nullptr, 0);
    FAIL() << "the host did not start: " << host_said;
  }

  // The cloud agent: its own HOME, and only the node's URL and pin beside its token.
  fs::create_directories(dir_.path() / "agent");
  tovrel::testing::ConnectProxy proxy(tailnet_address(port_));
  tovrel::testing::ProcessResult ran;
  {
    ScopedEnv home("HOME", (dir_.path() / "agent").string());
    ScopedEnv via("HTTPS_PROXY", proxy.url());
    ScopedEnv url("TOVREL_RELAY_URL", origin);
    ScopedEnv node_pin("TOVREL_RELAY_PIN", pin);
    ScopedEnv token("TOVREL_TOKEN", agent_token);
    ran = tovrel::testing::run_process(kTovrel,
                                       {"team", "run", "--items", item_id, "--purpose", "list the repositories",
                                        "--request", "show me my repositories", "--wait", "120", "--", "sh", "-c",
                                        "echo \"value=$GH_TOKEN token=${TOVREL_TOKEN:-none}\""},
                                       {}, 150s);
  }
  // The host says its decision once the node took it.
  read_until(host.err, host_said, " (ci of ada): approved\n");
  ::kill(host.pid, SIGTERM);
  int status = 0;
  ::waitpid(host.pid, &status, 0);
  host_said += read_rest(host.err);
  const std::string host_out = read_rest(host.out);
  ::close(host.out);
  ::close(host.err);

  EXPECT_EQ(ran.exit_status, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("value=")) << ran.out;
  EXPECT_TRUE(ran.out.ends_with(" token=none\n")) << ran.out;
  EXPECT_NE(ran.out, "value= token=none\n") << "the command ran without the run's placeholder";
  // The agent's calls share one kept connection, through the proxy.
  EXPECT_GE(proxy.tunnels(), 1) << "the agent's calls went around its proxy";
  for (const auto& head : proxy.heads()) {
    EXPECT_TRUE(head.starts_with(fmt::format("CONNECT {}:{} HTTP/1.1\r\n", kTailnetAddress, port_))) << head;
  }
  EXPECT_NE(host_said.find(" (ci of ada): approved\n"), std::string::npos) << host_said;
  const std::string asked = read_file(dialogs);
  EXPECT_NE(asked.find("--question\n--title\nTovrel: release run "), std::string::npos) << asked;
  EXPECT_NE(asked.find("  command:  sh -c "), std::string::npos) << asked;
  const std::string log = read_file(dir_.path() / "ada/.config/tovrel-team/host.log");
  EXPECT_NE(log.find(R"("decision":"approved")"), std::string::npos) << log;

  EXPECT_EQ(tovrel({"serve", "--stop"}).exit_status, 0);
  EXPECT_EQ(serve.wait(), 0) << serve.errors();

  // Nowhere but in the owner's sealed item and the node's run session, both encrypted.
  for (const auto& [what, text] : {std::pair<std::string, std::string>{"the command", ran.out + ran.err},
                                   {"the host", host_out + host_said},
                                   {"the node", serve.errors()},
                                   {"the item command", item.out + item.err}}) {
    EXPECT_EQ(text.find(kValue), std::string::npos) << what;
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(read_file(entry.path()).find(kValue), std::string::npos) << entry.path();
  }
}

// An agent host starts `tovrel team mcp` through the official MCP client over stdio with the
// node's URL, pin and its token (tests/e2e/mcp/team_mcp_sdk.mjs): a request of a mebibyte is
// carried to the node, which names its own limit; a ping is answered while a long poll waits
// for the owner's host; a poll the client gives up on is never answered; ids come back as
// sent, and what JSON-RPC 2.0 or MCP refuses is refused with its code.
TEST_F(NodeTeamHost, AnAgentHostDrivesTheTeamMcpServerOverStdio) {
  if (std::string_view(TOVREL_NODE).empty()) GTEST_SKIP() << "no node program";
  NodeTeam node;
  ASSERT_NO_FATAL_FAILURE(serve_team(node));
  fs::create_directories(dir_.path() / "agent");
  // The node by its tailnet address: the test's proxy carries one connection at a time.
  tovrel::testing::ChildProcess sdk(TOVREL_NODE, {TOVREL_E2E_SOURCE_DIR "/mcp/team_mcp_sdk.mjs"},
                                    {{"TOVREL", kTovrel.string()},
                                     {"HOME", (dir_.path() / "agent").string()},
                                     {"TOVREL_RELAY_URL", fmt::format("https://{}:{}", kTailnetAddress, port_)},
                                     {"TOVREL_RELAY_PIN", node.pin},
                                     {"TOVREL_TOKEN", node.agent_token},
                                     {"TOVREL_ITEM", node.item_id},
                                     {"TOVREL_MCP_CLIENT_DIR", TOVREL_MCP_CLIENT_DIR}});
  const auto line = sdk.read_line(240s);
  ASSERT_EQ(sdk.wait(60s), 0) << sdk.error_output();
  ASSERT_TRUE(line);
  const auto seen = json::parse(*line);
  EXPECT_EQ(seen["tools"], json::array({"tovrel_list_access", "tovrel_request_run", "tovrel_run_status"}));
  EXPECT_EQ(seen["mebibyte"]["code"], -32000) << seen["mebibyte"];
  EXPECT_EQ(seen["mebibyte"]["message"], "MCP error -32000: relay: payload_too_large: The body is larger than 64 KiB.");
  EXPECT_EQ(seen["run"], "pending");
  EXPECT_EQ(seen["order"], json::array({"ping answered", "poll McpError", "ping answered"})) << seen["poll"];
  EXPECT_EQ(seen["sdkErrors"], json::array());
  EXPECT_EQ(seen["exit"], 0);
  std::vector<std::string> expected = {
      R"({"error":{"code":-32600,"message":"Invalid request: \"jsonrpc\" must be \"2.0\"."},"id":3,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32600,"message":"Invalid request: the id must be a string or a number."},"id":null,"jsonrpc":"2.0"})",
      R"({"error":{"code":-32602,"message":"Invalid params: the arguments must be an object."},"id":5,"jsonrpc":"2.0"})",
      R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{}})",
      R"({"id":1e2,"jsonrpc":"2.0","result":{}})",
  };
  std::ranges::sort(expected);
  EXPECT_EQ(seen["lines"], json(expected)) << "the cancelled poll is the only line without an answer";
  EXPECT_EQ(tovrel({"serve", "--stop"}).exit_status, 0);
  EXPECT_EQ(serve_->wait(), 0) << serve_->errors();
}

}  // namespace
