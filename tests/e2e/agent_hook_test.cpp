// tovrel-hook started as an agent host runs its prompt hook: the hook input on standard
// input, the broker of a real vault on its socket, the health file in the owner's home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tests/e2e/app_tree.hpp"
#include "tests/support/agent_broker.hpp"
#include "tests/support/process.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::AgentBroker;
using testing::ScopedEnv;

using testing::kHook;
// The common ending of the failure messages; the table of cases leaves it out and the comparison
// adds it.
constexpr std::string_view kContinues = ". The prompt continues without Tovrel.\n";

// The base is an event the hook accepts. Keys in `extra` replace those of the same name or are
// added, so {"cwd", "app"} changes only the folder and {"turn_id", "t1"} adds a field.
std::string hook_input(Json extra = Json::object()) {
  Json value{{"hook_event_name", "UserPromptSubmit"}, {"prompt", "Deploy the staging site"}, {"cwd", "/work/app"},
             {"session_id", "session-1"}};
  value.update(extra);
  return value.dump();
}

// One broker serves the whole suite, so the tests share its home and the health files in it. A
// test that checks such a file has to remove it first.
class HookProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { broker_ = std::make_unique<AgentBroker>(); }
  static void TearDownTestSuite() { broker_.reset(); }

  // A `token` of nullopt unsets the variable, which is a different case from a blank token; no
  // `socket` means the suite's broker. The three variables are set before the program starts,
  // since it inherits them, and are put back on return.
  testing::ProcessResult run(const std::string& input, std::optional<std::string> token,
                             std::optional<std::filesystem::path> socket = std::nullopt,
                             std::vector<std::string> args = {}) {
    ScopedEnv home("HOME", broker_->home().string());
    ScopedEnv agent_token("TOVREL_AGENT_TOKEN", std::move(token));
    ScopedEnv broker_socket("TOVREL_BROKER_SOCKET", socket.value_or(broker_->socket()).string());
    return testing::run_process(kHook, args, input);
  }
  // The path lies under the same home that run() passes as HOME; the two must agree, or the tests
  // would look where the program never writes.
  static std::filesystem::path health(std::string_view host) {
    return broker_->home() / ".config" / "tovrel" / ("hook-health-" + std::string(host) + ".json");
  }

  // Static because the suite's set-up runs before a test object exists. It is reset in the
  // tear-down, so the broker ends there and not during the destruction of globals.
  static inline std::unique_ptr<AgentBroker> broker_;
};

TEST_F(HookProgram, AnAcceptedPromptLeavesTheHealthFileOfItsHost) {
  std::filesystem::create_directories(broker_->home() / ".config" / "tovrel");
  // The input alone decides the host: with a turn_id the second file name is expected, without one
  // the first.
  for (const auto& [extra, host] : {std::pair{Json::object(), "claude-code"}, std::pair{Json{{"turn_id", "t1"}}, "codex"}}) {
    // A file left by an earlier run would satisfy the checks below even if this run wrote nothing.
    std::filesystem::remove(health(host));
    const auto result = run(hook_input(extra), broker_->token());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    std::ifstream in(health(host));
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Json written = Json::parse(body);
    EXPECT_EQ(written["version"], "0.5.20");
    EXPECT_GT(written["broker_ack_at"].get<std::int64_t>(), 1700000000);
    // The body is not empty here, as parsing an empty one would have thrown above, so back() is
    // allowed.
    EXPECT_NE(body.back(), '\n');
    struct stat info {};
    ASSERT_EQ(::stat(health(host).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
  }
  // Nothing temporary is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(health("codex").parent_path())) {
    // The final names start with "hook-health-" without a dot, so this prefix matches only the
    // temporary ones.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".hook-health-")) << entry.path();
  }
}

TEST_F(HookProgram, EveryFailureLetsThePromptContinue) {
  testing::TempDir empty;
  // An empty `err` stands for a silent run; otherwise it holds the message up to the common
  // ending.
  struct Case {
    std::string input;
    std::optional<std::string> token;
    std::optional<std::filesystem::path> socket;
    std::string err;
  };
  // The first case points to a folder with no socket in it. The third gives a token of blanks,
  // which counts as not set. The last two have no token at all, so their silence shows that the
  // event is judged before the token is missed.
  const Case cases[] = {
      {hook_input(), broker_->token(), empty / "broker.sock", "tovrel-hook: the broker did not answer (entity not found)"},
      {hook_input(), "tvl_agent_wrong", std::nullopt, "tovrel-hook: the broker refused the user request: unauthenticated"},
      {hook_input(), "   ", std::nullopt, "tovrel-hook: TOVREL_AGENT_TOKEN is not set"},
      {hook_input({{"cwd", "app"}}), broker_->token(), std::nullopt, "tovrel-hook: the hook input has no absolute cwd"},
      {"not json", broker_->token(), std::nullopt, "tovrel-hook: the hook input is not valid JSON"},
      // Events that are not for the hook are silent, even without a token.
      {hook_input({{"source", "system"}}), std::nullopt, std::nullopt, ""},
      {hook_input({{"hook_event_name", "Stop"}}), std::nullopt, std::nullopt, ""},
  };
  std::filesystem::create_directories(broker_->home() / ".config" / "tovrel");
  for (const auto& c : cases) {
    // No case has a turn_id, so this is the file that a prompt wrongly taken as accepted would
    // leave.
    std::filesystem::remove(health("claude-code"));
    const auto result = run(c.input, c.token, c.socket);
    // The status is 0 for failures too: the message on standard error is the only sign of them,
    // and the prompt is not held up.
    EXPECT_EQ(result.exit_status, 0) << c.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err.empty() ? "" : c.err + std::string(kContinues));
    EXPECT_FALSE(std::filesystem::exists(health("claude-code"))) << c.err;
  }
}

TEST_F(HookProgram, ArgumentsOtherThanHelpOrVersionExitTwo) {
  // Run with empty input and no token, which shows that the help needs neither.
  const auto help = run("", std::nullopt, std::nullopt, {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out,
            "Usage: tovrel-hook\nReads host hook JSON from stdin. Runtime failures allow the prompt to continue (exit "
            "0).\n--help  --version; invalid arguments exit 2.\n");
  const auto version = run("", std::nullopt, std::nullopt, {"--version"});
  EXPECT_EQ(version.out, "tovrel-hook 0.5.20\n");
  // Each of the two options is accepted alone, but together they are refused just like an unknown
  // one.
  for (const auto& args : {std::vector<std::string>{"--help", "--version"}, std::vector<std::string>{"--verbose"}}) {
    const auto refused = run("", std::nullopt, std::nullopt, args);
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(refused.err, "Usage: tovrel-hook [--help|--version]\n");
  }
}

}  // namespace
}  // namespace tovrel
