/*
 * Drives whole tool calls against a scripted fake broker and checks both ends: the tool result
 * handed back and the request lines the broker recorded. config_for and call start a call, code_of
 * and message_of read its result, and sent and tracked_of decode what travelled. The tests follow
 * a call through its stages, from refused arguments over sending and broker refusals to lost
 * answers and cancelled waits. Brokers and configs are local to each test, so no state passes
 * between them.
 */
#include "agent/tool_calls.hpp"

#include <gtest/gtest.h>

#include "agent/testing/fake_broker.hpp"
#include "agent/operation_ids.hpp"
#include "agent/testing/json_fixture.hpp"
#include "agent/wire.hpp"

namespace tovrel::agent::mcp {
namespace {

using testing::FakeBroker;
using namespace std::chrono_literals;

AdapterConfig config_for(const std::filesystem::path& socket, bool with_token = true) {
  AdapterConfig config;
  config.socket_path = socket;
  if (with_token) config.agent_token = SecretText(std::string_view("tovrel_agt_test"));
  config.host_session = "host-1";
  return config;
}

Json call(const AdapterConfig& config, std::string_view tool, std::string_view arguments) {
  return call_tool(config, Json{{"name", tool}, {"arguments", parse(arguments)}});
}

std::string code_of(const Json& result) { return result["structuredContent"].value("code", std::string("(none)")); }
std::string message_of(const Json& result) { return result["structuredContent"].value("message", std::string()); }

// The request line as a wire request.
wire::WireRequest sent(const FakeBroker& broker, std::size_t index) {
  // EXPECT is used because ASSERT needs a function that returns void. A line that does not parse
  // marks the test as failed and yields an empty request, so the caller can go on.
  auto request = wire::read_request(broker.line(index));
  EXPECT_TRUE(request.has_value()) << broker.line(index);
  return request ? std::move(*request) : wire::WireRequest{};
}

// The reference points into `request`, which must outlive it; a temporary will do only within the
// same full expression. A request without the envelope gives the static empty one, so expectations
// on it fail rather than follow a null pointer.
const wire::Tracked& tracked_of(const wire::WireRequest& request) {
  static const wire::Tracked none;
  const auto* tracked = request.action.get_if<wire::Tracked>();
  return tracked != nullptr ? *tracked : none;
}

constexpr const char* kRun = R"({"items":[1],"command":["date"],"cwd":"/p","purpose":"x","user_request":"u"})";

// The rows also pin the order of the checks. An unknown tool without a token still reports the
// tool name, and a run call with nothing but a bad key reports the key, not the other arguments it
// lacks. Only a call that is otherwise valid gets as far as no_agent_token.
TEST(ToolCall, ArgumentErrorsComeFirstAndSendNothing) {
  FakeBroker broker(std::vector<FakeBroker::Reply>{});
  const AdapterConfig config = config_for(broker.path());
  const AdapterConfig no_token = config_for(broker.path(), false);
  const std::string key_message = "The idempotency_key must be a nonempty string of at most 128 bytes on a mutating tool.";
  struct Case {
    const AdapterConfig* config;
    const char* tool;
    std::string arguments;
    std::string code;
    std::string message;
  };
  // 129 bytes is one over the limit; the next test sends exactly 128 and is accepted.
  const std::string key129 = std::string(R"({"items":[1],"idempotency_key":")") + std::string(129, 'k') + "\"}";
  // Of the two bad operation ids, the first has 31 characters and the second has 32 but ends in
  // "g". A null idempotency_key is refused, while a null operation_id counts as absent in
  // ReadOnlyToolsAreSentBare. A key on tovrel_list_access is refused with the same sentence as a
  // malformed one.
  const Case cases[] = {
      {&config, "tovrel_run_with_secrets", key129, "invalid_arguments", key_message},
      {&config, "tovrel_run_with_secrets", R"({"idempotency_key":""})", "invalid_arguments", key_message},
      {&config, "tovrel_run_with_secrets", R"({"idempotency_key":7})", "invalid_arguments", key_message},
      {&config, "tovrel_run_with_secrets", R"({"idempotency_key":null})", "invalid_arguments", key_message},
      {&config, "tovrel_list_access", R"({"idempotency_key":"k"})", "invalid_arguments", key_message},
      {&no_token, "tovrel_nothing", "{}", "invalid_arguments", "The tool name is not known."},
      {&config, "", "{}", "invalid_arguments", "The tool name is not known."},
      {&config, "tovrel_list_access", R"({"operation_id":"0123456789abcdef0123456789abcde"})", "invalid_arguments",
       "The operation_id must be 32 hexadecimal characters."},
      {&config, "tovrel_list_access", R"({"operation_id":"0123456789abcdef0123456789abcdeg"})", "invalid_arguments",
       "The operation_id must be 32 hexadecimal characters."},
      {&config, "tovrel_list_access", R"({"verbose":true})", "invalid_arguments",
       "An unexpected argument is not permitted. Use the tool schema."},
      {&config, "tovrel_access_request_status", R"({"request_id":0})", "invalid_arguments", "Use a positive request_id."},
      {&config, "tovrel_access_request_status", R"({"request_id":-1})", "invalid_arguments", "Use a positive request_id."},
      {&config, "tovrel_cancel_access_request", R"({"request_id":1.5})", "invalid_arguments", "Use a positive request_id."},
      {&config, "tovrel_cancel_access_request", R"({"request_id":"7"})", "invalid_arguments", "Use a positive request_id."},
      {&config, "tovrel_run_with_secrets", "[]", "invalid_arguments", "The arguments must be an object."},
      {&no_token, "tovrel_list_access", "{}", "no_agent_token",
       "The adapter has no agent token. Set TOVREL_AGENT_TOKEN in the MCP server configuration."},
  };
  for (const auto& c : cases) {
    const Json result = call(*c.config, c.tool, c.arguments);
    EXPECT_EQ(result["isError"], true) << c.tool << " " << c.arguments;
    EXPECT_EQ(code_of(result), c.code) << c.tool << " " << c.arguments;
    EXPECT_EQ(message_of(result), c.message) << c.tool << " " << c.arguments;
    EXPECT_FALSE(result["structuredContent"].contains("operation_id"));
  }
  // Without params the name is empty.
  EXPECT_EQ(message_of(call_tool(config, Json())), "The tool name is not known.");
  EXPECT_TRUE(broker.lines().empty());
}

// Follows one id through its three places: the envelope, the progress callback and the result. The
// key is given among the tool's arguments and must turn up in the envelope.
TEST(ToolCall, MutatingCallTravelsTrackedWithItsKeyAndAFreshId) {
  FakeBroker broker(FakeBroker::send("{\"ok\":true,\"result\":{\"exit_code\":0}}\n"));
  std::vector<std::string> progress;
  const std::atomic<bool> cancelled = false;
  const std::string key(128, 'k');
  const Json result = call_tool_control(
      config_for(broker.path()),
      Json{{"name", "tovrel_run_with_secrets"},
           {"arguments", parse(R"({"items":[],"codes":[3],"command":["date"],"cwd":"/p","purpose":"x","user_request":"u","idempotency_key":")" + key + "\"}")}},
      cancelled, std::chrono::hours(1), [&](std::string_view id) { progress.emplace_back(id); });

  const wire::WireRequest request = sent(broker, 0);
  // Version 1 goes with the tracked envelope; the bare requests of the next test carry 0.
  EXPECT_EQ(request.v, 1U);
  EXPECT_TRUE(request.token.equals("tovrel_agt_test"));
  EXPECT_EQ(request.host_session, "host-1");
  const wire::Tracked& tracked = tracked_of(request);
  EXPECT_TRUE(valid_operation_id(tracked.operation_id));
  EXPECT_EQ(tracked.idempotency_key, key);
  ASSERT_NE(tracked.action, nullptr);
  EXPECT_EQ(tracked.action->kind(), wire::Kind::Run);
  // With an interval of one hour the wait adds no progress calls, so the single entry is the
  // announcement of the id.
  EXPECT_EQ(progress, std::vector<std::string>{tracked.operation_id});

  // The answer had no operation id: the call's own id is attached.
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"]["result"]["exit_code"], 0);
  EXPECT_EQ(result["structuredContent"]["operation_id"], tracked.operation_id);
  EXPECT_EQ(result["content"].size(), 2U);
}

// Whole lines are compared, so member order and the closing newline count too. The tool name does
// not settle the action alone: tovrel_list_access becomes operation_status when it has an
// operation_id and list_access when that is null. The id travels in the letter case it was given.
TEST(ToolCall, ReadOnlyToolsAreSentBare) {
  FakeBroker broker(std::vector<FakeBroker::Reply>(3, FakeBroker::send("{\"ok\":true,\"result\":[]}\n")));
  const AdapterConfig config = config_for(broker.path());
  const std::string mixed = "0123456789ABCDEF0123456789abcdef";
  const Json status = call(config, "tovrel_list_access", R"({"operation_id":")" + mixed + "\"}");
  EXPECT_EQ(status["isError"], false);
  EXPECT_FALSE(status["structuredContent"].contains("operation_id"));
  call(config, "tovrel_list_access", R"({"operation_id":null})");
  call(config, "tovrel_cancel_access_request", R"({"request_id":12})");
  EXPECT_EQ(broker.line(0), R"({"v":0,"token":"tovrel_agt_test","host_session":"host-1","action":{"kind":"operation_status","operation_id":")" + mixed + "\"}}\n");
  EXPECT_EQ(broker.line(1), R"({"v":0,"token":"tovrel_agt_test","host_session":"host-1","action":{"kind":"list_access"}})" "\n");
  EXPECT_EQ(broker.line(2), R"({"v":0,"token":"tovrel_agt_test","host_session":"host-1","action":{"kind":"cancel_access_request","request_id":12}})" "\n");
}

// The call makes its own id before sending, but an id in the broker's answer takes precedence. The
// last check searches the whole result, because the broker's text could come through the content
// as well as through the message.
TEST(ToolCall, BrokerRefusalKeepsItsCodeAndTheOperationId) {
  FakeBroker broker(FakeBroker::send(
      R"({"operation_id":"ffffffffffffffffffffffffffffffff","ok":false,"error":{"code":"vault_locked","message":"secret detail"}})" "\n"));
  const Json result = call(config_for(broker.path()), "tovrel_run_with_secrets", kRun);
  EXPECT_EQ(code_of(result), "vault_locked");
  EXPECT_EQ(message_of(result), "The Tovrel vault is locked.");
  EXPECT_EQ(result["structuredContent"]["operation_id"], "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(result.dump().find("secret detail"), std::string::npos);
}

TEST(ToolCall, TransportFailuresFollowUpWithCancelOnlyWhenTheRequestMayHaveArrived) {
  {
    tovrel::testing::TempDir dir;
    const Json result = call(config_for(dir / "broker.sock"), "tovrel_run_with_secrets", kRun);
    EXPECT_EQ(code_of(result), "app_not_running");
    // app_not_running has its own hint, "Correct the reported cause before retrying.", but once an
    // operation id is attached the next step becomes the retrieval advice.
    EXPECT_TRUE(result["structuredContent"]["next_step"].get<std::string>().starts_with("Retrieve metadata with"));
    EXPECT_TRUE(valid_operation_id(result["structuredContent"]["operation_id"].get<std::string>()));
  }
  {
    testing::DeadSocket dead;
    EXPECT_EQ(code_of(call(config_for(dead.path()), "tovrel_run_with_secrets", kRun)), "connection_refused");
  }
  {
    FakeBroker broker(FakeBroker::send("{\"ok\":true}\n"));
    // The value alone fills kMaxRequestLine, so the complete line must exceed the limit. The
    // broker has an answer ready, yet records no line: the size is checked before anything is
    // sent.
    const std::string big = R"({"value":")" + std::string(wire::kMaxRequestLine, 'v') + "\"}";
    const Json result = call(config_for(broker.path()), "tovrel_save_credential", big);
    EXPECT_EQ(code_of(result), "too_large");
    EXPECT_TRUE(broker.lines().empty());
  }
  {
    // The first reply drops the connection after the request line was recorded, so the broker may
    // have acted on it. The second reply answers the follow-up.
    FakeBroker broker({FakeBroker::hang_up(), FakeBroker::send("{\"ok\":true}\n")});
    const Json result = call(config_for(broker.path()), "tovrel_run_with_secrets", kRun);
    EXPECT_EQ(code_of(result), "protocol_error");
    ASSERT_EQ(broker.lines().size(), 2U);
    const wire::WireRequest follow_up = sent(broker, 1);
    const auto* cancel = follow_up.action.get_if<wire::CancelOperation>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->operation_id, tracked_of(sent(broker, 0)).operation_id);
    EXPECT_EQ(result["structuredContent"]["operation_id"], cancel->operation_id);
  }
  {
    // A scoped access request is not cancelled behind the agent's back.
    FakeBroker broker({FakeBroker::hang_up(), FakeBroker::send("{\"ok\":true}\n")});
    const Json result = call(config_for(broker.path()), "tovrel_request_access",
                             R"({"item_id":1,"reason":"r","scope":{"action":"read","hosts":["h"]}})");
    EXPECT_EQ(code_of(result), "protocol_error");
    // Waits until the broker is done with the first exchange before the lines are counted. The
    // second reply in the script stays unused.
    broker.wait_handled(1);
    EXPECT_EQ(broker.lines().size(), 1U);
  }
}

struct Cancellation {
  const char* tool;
  const char* arguments;
  const char* cancel_answer;  // nullptr: no follow-up is expected
  const char* code;
  const char* message;
};

// Only may_have_run false together with state "cancelled" counts as cancelled before execution.
// The second row has the same flag but another state, the third has no state, and both stay
// cancellation_requested. The expected sentences are the call's own and differ from the fixed
// advice that broker_error gives for these codes. The last row is a scoped request stopped through
// the plain flag, not by the agent host, so no cancel is sent.
TEST(ToolCall, CancelledWaitsEndByWhatTheBrokerSaysOfTheOperation) {
  const Cancellation cases[] = {
      {"tovrel_run_with_secrets", kRun,
       R"({"ok":true,"result":{"may_have_run":false,"cancellation_requested":true,"state":"cancelled"}})", "cancelled",
       "Cancellation was accepted before execution; any pending question is withdrawn."},
      {"tovrel_run_with_secrets", kRun,
       R"({"ok":true,"result":{"may_have_run":false,"cancellation_requested":true,"state":"waiting_for_owner"}})",
       "cancellation_requested",
       "Cancellation was requested. The command or mutation may already have run; retrieve its operation status."},
      {"tovrel_run_with_secrets", kRun, R"({"ok":true,"result":{"may_have_run":true,"cancellation_requested":true}})",
       "cancellation_requested",
       "Cancellation was requested. The command or mutation may already have run; retrieve its operation status."},
      {"tovrel_request_access", R"({"item_id":1,"reason":"r","scope":["read",["h"]]})", nullptr, "unknown_outcome",
       "The asynchronous access request may have been created. Retrieve operation status, then query or explicitly "
       "cancel its request ID."},
  };
  for (const auto& c : cases) {
    // The stalled first reply keeps the tracked call waiting until the flag ends it; with a real
    // answer the call could finish first.
    std::vector<FakeBroker::Reply> script{FakeBroker::stall()};
    if (c.cancel_answer != nullptr) script.push_back(FakeBroker::send(std::string(c.cancel_answer) + "\n"));
    FakeBroker broker(std::move(script));
    std::atomic<bool> cancelled = false;
    int progress_calls = 0;
    // The first progress call comes with the fresh id; the second, while waiting, cancels.
    const Json result = call_tool_control(config_for(broker.path()), Json{{"name", c.tool}, {"arguments", parse(c.arguments)}},
                                          cancelled, 0ms, [&](std::string_view) {
                                            if (++progress_calls == 2) cancelled = true;
                                          });
    EXPECT_EQ(code_of(result), c.code) << c.cancel_answer;
    EXPECT_EQ(message_of(result), c.message) << c.cancel_answer;
    EXPECT_TRUE(result["structuredContent"].contains("operation_id"));
    broker.wait_handled(c.cancel_answer != nullptr ? 2U : 1U);
    EXPECT_EQ(broker.lines().size(), c.cancel_answer != nullptr ? 2U : 1U);
    if (c.cancel_answer != nullptr) {
      EXPECT_NE(sent(broker, 1).action.get_if<wire::CancelOperation>(), nullptr);
    }
  }
}

// The flag is already set when the call starts, and the ready answer must stay unused. The params
// have no "arguments" member; that is accepted as no arguments, unlike the "[]" refused in the
// first test.
TEST(ToolCall, CancelledReadSendsNothingFurther) {
  FakeBroker broker(FakeBroker::send("{\"ok\":true}\n"));
  const std::atomic<bool> cancelled = true;
  const Json result = call_tool_control(config_for(broker.path()), Json{{"name", "tovrel_list_access"}}, cancelled,
                                        0ms, [](std::string_view) { ADD_FAILURE() << "an untracked call has no progress"; });
  EXPECT_EQ(code_of(result), "cancelled");
  EXPECT_EQ(message_of(result), "The read was cancelled.");
  EXPECT_TRUE(broker.lines().empty());
}

}  // namespace
}  // namespace tovrel::agent::mcp
