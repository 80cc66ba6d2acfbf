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
#include "tests/support/terminal.hpp"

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

  // `tovrel team run` of the agent, with only the node's URL, pin and its token, started and
  // left running; the caller reaps it.
  tovrel::testing::PipedChild start_agent_run(const NodeTeam& node, const fs::path& cwd,
                                              const std::vector<std::string>& command, std::string_view wait = "120") {
    fs::create_directories(dir_.path() / "agent");
    fs::create_directories(cwd);
    ScopedEnv home("HOME", (dir_.path() / "agent").string());
    ScopedEnv url("TOVREL_RELAY_URL", node.origin);
    ScopedEnv node_pin("TOVREL_RELAY_PIN", node.pin);
    ScopedEnv token("TOVREL_TOKEN", node.agent_token);
    std::vector<std::string> args = {"team", "run", "--items", node.item_id, "--purpose", "tidy the tree",
                                     "--wait", std::string(wait), "--cwd", cwd.string(), "--"};
    args.insert(args.end(), command.begin(), command.end());
    auto child = tovrel::testing::spawn_piped(kTovrel, args, environ);
    ::close(child.in);
    return child;
  }
  // The owner's `tovrel team host --dialog`, once it has started.
  struct DialogHost {
    tovrel::testing::PipedChild child;
    std::string said;
  };
  DialogHost start_dialog_host() {
    DialogHost host;
    {
      ScopedEnv home("HOME", (dir_.path() / "ada").string());
      host.child = tovrel::testing::spawn_piped(kTovrel, {"team", "host", "--dialog"}, environ);
    }
    ::close(host.child.in);
    read_until(host.child.err, host.said, "tovrel-team host: team Research at ");
    return host;
  }
  // Stops the host; all it said.
  static std::string stop(DialogHost& host) {
    ::kill(host.child.pid, SIGTERM);
    host.said += read_rest(host.child.err);
    ::close(host.child.out);
    std::string rest;
    tovrel::testing::reap(host.child, rest);
    ::close(host.child.err);
    return host.said + rest;
  }
  // The agent run's exit status and what it said on both streams.
  static std::pair<int, std::string> finish(tovrel::testing::PipedChild& child) {
    const std::string out = read_rest(child.out);
    ::close(child.out);
    std::string err;
    const int status = tovrel::testing::reap(child, err);
    ::close(child.err);
    return {status, out + err};
  }

  std::unique_ptr<ServeProcess> serve_;
};

// A command that tries to hide part of itself from the owner who approves it; each writes
// HIDDEN into FILE when it runs, which is the part it hides.
struct HidingCommand {
  std::string name;
  std::vector<std::string> argv;
  std::string shown;     // the "command:" line the owner must read
  std::string audited;   // the command the audit keeps, as JSON; empty: the argv itself
};

std::vector<HidingCommand> hiding_commands(const std::string& agent_token) {
  const std::string lookalike = "tovrel_ses_t_abcdefgh23_" + std::string(64, 'e');
  return {
      {"a proxy path", {"sh", "-c", "true /p/;echo${IFS}HIDDEN>FILE"}, "sh -c 'true /p/;echo${IFS}HIDDEN>FILE'", {}},
      {"proxy paths in a URL and quotes",
       {"sh", "-c", ": http://127.0.0.1/p/k?q#/p/\"a b\";echo HIDDEN>FILE"},
       "sh -c ': http://127.0.0.1/p/k?q#/p/\"a b\";echo HIDDEN>FILE'", {}},
      {"a token's look that no one issued", {"sh", "-c", ": /p/" + lookalike + "/x;echo HIDDEN>FILE"},
       "sh -c ': /p/" + lookalike + "/x;echo HIDDEN>FILE'", {}},
      {"ESC and CSI sequences", {"sh", "-c", "echo HIDDEN>FILE #\x1b[2K\x1b[1G\x1b]0;t\x07\xc2\x9b" "2J"},
       "sh -c 'echo HIDDEN>FILE #\\u{1b}[2K\\u{1b}[1G\\u{1b}]0;t\\u{7}\\u{9b}2J'", {}},
      {"carriage returns and backspaces", {"sh", "-c", "echo HIDDEN>FILE #\r: tidy\b\b\b\b"},
       "sh -c 'echo HIDDEN>FILE #\\r: tidy\\u{8}\\u{8}\\u{8}\\u{8}'", {}},
      {"bidi overrides and isolates", {"sh", "-c", "echo HIDDEN>FILE #\u202e\u2066txt.exe\u2069"},
       "sh -c 'echo HIDDEN>FILE #\\u{202e}\\u{2066}txt.exe\\u{2069}'", {}},
      {"zero-width characters", {"sh", "-c", ": \u200b;echo\u200c HIDDEN>FILE 2>/dev/null; echo HIDDEN>FILE"},
       "sh -c ': \\u{200b};echo\\u{200c} HIDDEN>FILE 2>/dev/null; echo HIDDEN>FILE'", {}},
      {"a secret inside the command", {"sh", "-c", "echo HIDDEN>FILE; : " + agent_token},
       "sh -c 'echo HIDDEN>FILE; : [tovrel:token]'", R"(["sh","-c","echo HIDDEN>FILE; : [tovrel:token]"])"},
      {"a long command with its end last", {"sh", "-c", std::string(3500, ' ') + ": tidy; echo HIDDEN>FILE"},
       "sh -c '" + std::string(3500, ' ') + ": tidy; echo HIDDEN>FILE'", {}},
  };
}

std::string normalised(std::string text) {
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  return text;
}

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

// A hostile agent's commands through the real node, `tovrel team run` and the owner's
// `tovrel team host`, first with --dialog (a stand-in zenity records each dialog's arguments
// and the text it reads on descriptor 3, and answers "Release"), then on a pseudo-terminal
// where the owner types "y" while `tovrel team pending` shows the same run: what the owner
// reads names every argument that ran, escapes what would act on the screen, and masks only
// the token the relay issued (and says so); the audit keeps the argv that ran.
TEST_F(NodeTeamHost, TheOwnerReadsEveryArgumentThatRunsOnEverySurface) {
  const fs::path dialogs = dir_.path() / "dialogs";
  fs::create_directories(dialogs);
  write_program(bin_ / "zenity", fmt::format(R"(n=$(cat '{0}/count' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '{0}/count'
printf '%s\n' "$@" > '{0}/args.'$n
cat /dev/fd/3 > '{0}/text.'$n 2>/dev/null
exit 0
)",
                                             dialogs.string()));
  NodeTeam node;
  ASSERT_NO_FATAL_FAILURE(serve_team(node));
  const auto cases = hiding_commands(node.agent_token);
  const auto ran_hidden = [](const fs::path& cwd) { return read_file(cwd / "FILE") == "HIDDEN\n"; };

  // The dialog.
  DialogHost host = start_dialog_host();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("dialog: " + c.name);
    const fs::path cwd = dir_.path() / "work" / fmt::format("dialog-{}", i);
    auto agent = start_agent_run(node, cwd, c.argv);
    const auto [status, said] = finish(agent);
    EXPECT_EQ(status, 0) << said;
    EXPECT_TRUE(ran_hidden(cwd));
    const std::string shown = read_file(dialogs / fmt::format("args.{}", i + 1)) +
                              read_file(dialogs / fmt::format("text.{}", i + 1));
    EXPECT_NE(shown.find("  command:  " + c.shown + "\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(node.agent_token), std::string::npos);
    if (!c.audited.empty()) {
      EXPECT_NE(shown.find("secret_in_command"), std::string::npos) << shown;
    }
    // A text too long for a question dialog scrolls whole; none is cut.
    EXPECT_EQ(shown.starts_with("--text-info\n"), c.shown.size() > 3000) << shown.substr(0, 40);
    EXPECT_EQ(shown.find("(cut)"), std::string::npos);
  }
  // A request with an argument of 100 KiB is refused before anyone is asked, and nothing runs.
  {
    const fs::path cwd = dir_.path() / "work" / "huge";
    auto agent = start_agent_run(node, cwd, {"sh", "-c", std::string(100 * 1024, ' ') + "; echo HIDDEN>FILE"});
    const auto [status, said] = finish(agent);
    EXPECT_NE(status, 0);
    EXPECT_NE(said.find("The request is larger than 65536 bytes and was not sent."), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(cwd / "FILE"));
    EXPECT_EQ(read_file(dialogs / "count"), fmt::format("{}\n", cases.size())) << "nobody was asked";
  }
  (void)stop(host);

  // The terminal, with the same run in `tovrel team pending`.
  tovrel::testing::TerminalOptions options;
  options.env = {{"HOME", (dir_.path() / "ada").string()}};
  auto tty = tovrel::testing::PseudoTerminal::start(kTovrel, {"team", "host"}, options);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("terminal: " + c.name);
    const fs::path cwd = dir_.path() / "work" / fmt::format("tty-{}", i);
    const std::size_t mark = tty.screen().size();
    auto agent = start_agent_run(node, cwd, c.argv);
    ASSERT_TRUE(tty.expect("? [y/N] ", 120s)) << tty.screen().substr(mark) << tty.err();
    const std::string shown = normalised(tty.screen().substr(mark));
    EXPECT_NE(shown.find("  command:  " + c.shown + "\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(node.agent_token), std::string::npos);
    const auto pending = team("ada", {"pending"});
    EXPECT_NE(pending.out.find("  command:  " + c.shown + "\n"), std::string::npos) << pending.out << pending.err;
    tty.type("y\n");
    const auto [status, said] = finish(agent);
    EXPECT_EQ(status, 0) << said;
    EXPECT_TRUE(ran_hidden(cwd));
  }

  // The audit keeps what ran.
  const auto audit = team("ada", {"audit", "--limit", "500", "--json"});
  ASSERT_EQ(audit.exit_status, 0) << audit.err;
  std::vector<json> requested;
  const json rows = json::parse(audit.out);
  for (const auto& row : rows["result"]) {
    if (row["action"] == "run_requested") requested.push_back(row["detail"]["command"]);
  }
  ASSERT_EQ(requested.size(), 2 * cases.size()) << audit.out.substr(0, 2000);
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const auto& c = cases[i % cases.size()];
    // The command line's envelope masks every token's look in what it prints.
    if (c.name == "a token's look that no one issued") continue;
    EXPECT_EQ(requested[i], c.audited.empty() ? json(c.argv) : json::parse(c.audited)) << c.name;
  }
  EXPECT_EQ(tovrel({"serve", "--stop"}).exit_status, 0);
}

// An agent that gives up waiting withdraws its run: the owner's host, started later, is asked
// nothing, nothing is released, and the audit says why.
TEST_F(NodeTeamHost, ARunWhoseAgentGaveUpOpensNothingWhenTheOwnerAnswersLater) {
  write_program(bin_ / "zenity", "exit 0\n");
  NodeTeam node;
  ASSERT_NO_FATAL_FAILURE(serve_team(node));
  const fs::path cwd = dir_.path() / "work" / "late";
  auto agent = start_agent_run(node, cwd, {"sh", "-c", "echo HIDDEN>FILE"}, "2");
  const auto [status, said] = finish(agent);
  EXPECT_EQ(status, 3) << said;
  EXPECT_NE(said.find("The run is withdrawn; an approval that comes later opens nothing."), std::string::npos) << said;
  EXPECT_EQ(team("ada", {"pending"}).out, "No runs are waiting.\n");

  DialogHost host = start_dialog_host();
  std::this_thread::sleep_for(3s);  // a poll of the host's, which finds nothing to answer
  const std::string host_said = stop(host);
  EXPECT_EQ(host_said.find(": approved"), std::string::npos) << host_said;

  const auto audit = team("ada", {"audit", "--limit", "500", "--json"});
  ASSERT_EQ(audit.exit_status, 0) << audit.err;
  std::vector<std::string> actions;
  const json rows = json::parse(audit.out);
  for (const auto& row : rows["result"]) {
    if (row.contains("run_id")) actions.push_back(row["action"]);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"run_requested", "run_pending", "run_withdrawn"}));
  EXPECT_FALSE(fs::exists(cwd / "FILE"));
  EXPECT_EQ(tovrel({"serve", "--stop"}).exit_status, 0);
}

}  // namespace
