// tovrel-mcp started as an agent host starts it, on pipes, against a real broker with a
// real vault; the owner answers from the test.
#include <gtest/gtest.h>

#include "tests/support/agent_broker.hpp"
#include "tests/support/child_process.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::AgentBroker;
using testing::ChildProcess;

const std::filesystem::path kMcp = std::filesystem::path(TOVREL_APP_MACOS_DIR) / "tovrel-mcp";

// The newline ends the message, as the program reads one request per line; dump() without an
// indent puts none inside. The id is a Json value, so a test can pass a number or a string such as
// "r1".
std::string request(const Json& id, std::string_view method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
}

// Gives null when no line came within `limit`. A line that is not JSON throws and so fails the
// test, which keeps stray text off the program's output.
Json next(ChildProcess& mcp, std::chrono::milliseconds limit = 30s) {
  const auto line = mcp.read_line(limit);
  if (!line) return Json();
  return Json::parse(*line);
}

// The next message that answers a request (notifications are collected on the side).
Json answer(ChildProcess& mcp, std::vector<Json>* notes = nullptr) {
  // Null is handed back too, otherwise a silent program would keep the loop going for ever. The
  // time limit starts anew with each message.
  for (;;) {
    Json message = next(mcp);
    if (message.is_null() || message.contains("id")) return message;
    if (notes != nullptr) notes->push_back(std::move(message));
  }
}

// The broker is shared by the suite, while each test starts its own program and has its own work
// folder. A question left open by one test would still be there when the next one waits for or
// approves its own.
class McpProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = std::make_unique<AgentBroker>(); }
  static void TearDownTestSuite() { broker_.reset(); }

  // The socket, token, session and home reach the program through its environment alone; the
  // argument list is empty. Another `socket` stands in for an app that is not running.
  static std::unique_ptr<ChildProcess> start(std::optional<std::filesystem::path> socket = std::nullopt) {
    return std::make_unique<ChildProcess>(
        kMcp, std::vector<std::string>{},
        std::map<std::string, std::optional<std::string>>{
            {"TOVREL_BROKER_SOCKET", socket.value_or(broker_->socket()).string()},
            {"TOVREL_AGENT_TOKEN", broker_->token()},
            {"CLAUDE_CODE_SESSION_ID", "session-e2e"},
            {"HOME", broker_->home().string()}});
  }
  // The script runs under /bin/sh -c, with the item's secret in the variable that env_name()
  // gives. canonical() resolves symbolic links in the temporary path, so the request names the
  // real folder.
  Json run_arguments(std::string script) const {
    return Json{{"items", {broker_->item()}},
                {"command", {"/bin/sh", "-c", std::move(script)}},
                {"cwd", std::filesystem::canonical(work_.path()).string()},
                {"purpose", "check the payments"},
                {"user_request", "check that payments work"}};
  }

  static inline std::unique_ptr<AgentBroker> broker_;
  testing::TempDir work_;
};

TEST_F(McpProgram, HandshakeToolListAndTheAccessList) {
  auto mcp = start();
  // Pairs of the version asked for and the one answered: a known version comes back unchanged, the
  // unknown "2099-01-01" is answered with "2025-06-18".
  const std::pair<const char*, const char*> versions[] = {
      {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"}, {"2099-01-01", "2025-06-18"}};
  int id = 0;
  for (const auto& [asked, answered] : versions) {
    mcp->write(request(++id, "initialize", {{"protocolVersion", asked}, {"capabilities", Json::object()},
                                            {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}));
    const Json reply = answer(*mcp);
    EXPECT_EQ(reply["id"], id);
    EXPECT_EQ(reply["result"]["protocolVersion"], answered);
    EXPECT_EQ(reply["result"]["serverInfo"]["name"], "tovrel");
  }
  // A notification has no id and gets no answer, so the next answer read belongs to tools/list.
  mcp->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  mcp->write(request(++id, "tools/list"));
  const Json tools = answer(*mcp);
  EXPECT_EQ(tools["result"]["tools"].size(), 13U);

  mcp->write(request(++id, "tools/call", {{"name", "tovrel_list_access"}, {"arguments", Json::object()}}));
  const Json listed = answer(*mcp);
  ASSERT_EQ(listed["result"]["isError"], false) << listed;
  // The list names the variable an item is passed in, but must not contain the secret's value.
  EXPECT_NE(listed.dump().find(broker_->env_name()), std::string::npos) << listed;
  EXPECT_EQ(listed.dump().find(AgentBroker::kSecret), std::string::npos);
  // The end of its input is what makes the program leave, so it has to come before the wait.
  mcp->close_input();
  EXPECT_EQ(mcp->wait(), 0);
}

TEST_F(McpProgram, AnApprovedRunAnswersMaskedOutputAfterProgressWhileTheOwnerWaits) {
  auto mcp = start();
  mcp->write(request(1, "tools/call",
                     {{"name", "tovrel_run_with_secrets"},
                      {"arguments", run_arguments("printf 'key=%s\\n' \"$" + broker_->env_name() + "\"")},
                      {"_meta", {{"progressToken", 9}}}}));
  // The first progress note comes before the broker is asked; the owner answers after it.
  const Json note = next(*mcp);
  // Read with next() because answer() would skip a message without an id.
  ASSERT_EQ(note["method"], "notifications/progress") << note;
  EXPECT_EQ(note["params"]["progressToken"], 9);
  EXPECT_EQ(note["params"]["progress"], 0);
  // The reply comes only after the owner's approval, so reading it before this line would run into
  // the time limit.
  ASSERT_TRUE(broker_->approve_next());
  const Json reply = answer(*mcp);
  ASSERT_EQ(reply["result"]["isError"], false) << reply;
  const Json& result = reply["result"]["structuredContent"]["result"];
  // The script prints "key=" and the secret; the secret is replaced by the variable's name in a
  // marker, and the text around it stays.
  EXPECT_EQ(result["stdout"], "key=[tovrel:" + broker_->env_name() + "]\n");
  EXPECT_EQ(reply["result"]["structuredContent"]["operation_id"], note["params"]["operation_id"]);
  // The search covers the whole reply, so a secret in a field outside the structured content would
  // be found too.
  EXPECT_EQ(reply.dump().find(AgentBroker::kSecret), std::string::npos);
  mcp->close_input();
  EXPECT_EQ(mcp->wait(), 0);
}

TEST_F(McpProgram, TheEndOfInputWithdrawsAWaitingQuestion) {
  auto mcp = start();
  mcp->write(request("r1", "tools/call", {{"name", "tovrel_run_with_secrets"}, {"arguments", run_arguments("true")}}));
  // The question must be open at the broker before the input ends; otherwise there might be
  // nothing to withdraw yet.
  ASSERT_TRUE(broker_->wait_pending(1));
  // Only the input is closed. The program's output stays open, and the reply to the withdrawn call
  // is still read from it.
  mcp->close_input();
  const Json reply = answer(*mcp);
  EXPECT_EQ(reply["id"], "r1");
  const std::string code = reply["result"]["structuredContent"]["code"];
  // Both codes pass, so the test does not depend on which of them the withdrawal ends with.
  EXPECT_TRUE(code == "cancelled" || code == "cancellation_requested") << reply;
  EXPECT_TRUE(reply["result"]["structuredContent"].contains("operation_id"));
  EXPECT_EQ(mcp->wait(), 0);
  // The program's exit alone does not prove the withdrawal, so the broker is asked as well: first
  // for open questions, then for work still running.
  EXPECT_TRUE(broker_->wait_pending(0)) << "the owner question is still open";
  EXPECT_TRUE(broker_->wait_idle()) << "the broker still serves the withdrawn run";
}

TEST_F(McpProgram, WithoutTheAppAMutatingCallSaysSoWithItsOperation) {
  testing::TempDir empty;
  auto mcp = start(empty / "broker.sock");
  mcp->write(request(1, "tools/call", {{"name", "tovrel_run_with_secrets"}, {"arguments", run_arguments("true")}}));
  const Json reply = answer(*mcp);
  EXPECT_EQ(reply["result"]["structuredContent"]["code"], "app_not_running");
  // No broker could be reached, so the 32-character id cannot have come from one: the program
  // makes it itself.
  EXPECT_EQ(reply["result"]["structuredContent"]["operation_id"].get<std::string>().size(), 32U);
  mcp->close_input();
  EXPECT_EQ(mcp->wait(), 0);
}

TEST_F(McpProgram, ArgumentsAndAnOverlongLineEndTheProgramWithTheirStatus) {
  {
    // An argument after --version does not matter, whereas an unknown first argument ends with
    // status 2 below.
    ChildProcess mcp(kMcp, {"--version", "extra"});
    EXPECT_EQ(mcp.read_line(), "tovrel-mcp 0.5.20");
    EXPECT_EQ(mcp.wait(), 0);
  }
  {
    ChildProcess mcp(kMcp, {"--token"});
    EXPECT_EQ(mcp.wait(), 2);
    EXPECT_EQ(mcp.error_output(), "tovrel-mcp takes no arguments. Use the TOVREL_AGENT_TOKEN environment variable.\n");
  }
  {
    ChildProcess mcp(kMcp, {}, {{"TOVREL_AGENT_TOKEN", " \t"}, {"TOVREL_BROKER_SOCKET", "/nonexistent/broker.sock"}});
    // One byte more than 64 KiB, with no newline and the input left open: the refusal must come
    // from the length alone, without waiting for the line to end.
    mcp.write(std::string(65537, ' '));
    const Json refused = next(mcp);
    EXPECT_EQ(refused["error"]["code"], -32600);
    // No id could be read from the blanks, so the error carries null.
    EXPECT_EQ(refused["id"], nullptr);
    EXPECT_EQ(mcp.wait(), 1);
    // Both messages are expected in this order: the blank token is reported but does not stop the
    // program, and the overlong line then ends it.
    EXPECT_EQ(mcp.error_output(),
              "tovrel-mcp: TOVREL_AGENT_TOKEN is not set. Tool calls will fail.\n"
              "tovrel-mcp: stdio error: The MCP request is too large.\n");
  }
}

}  // namespace
}  // namespace tovrel
