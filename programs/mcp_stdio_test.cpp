// The MCP loop served in-process on pipes, against a broker stand-in on a real socket.
#include "programs/mcp_stdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "agent/testing/fake_broker.hpp"
#include "agent/wire.hpp"
#include "programs/mcp_line_reader.hpp"

namespace tovrel::agent::mcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;

constexpr const char* kRun =
    R"({"items":[1],"command":["date"],"cwd":"/p","purpose":"x","user_request":"u"})";

// The loop on its own thread, fed and read through pipes.
class Served {
 public:
  explicit Served(const std::filesystem::path& socket, std::chrono::milliseconds progress = 15s) {
    config_.socket_path = socket;
    config_.agent_token = SecretText(std::string_view("tovrel_agt_test"));
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    write_ = in[1];
    read_ = out[0];
    thread_ = std::thread([this, in0 = in[0], out1 = out[1], progress] {
      result_ = run_stdio(config_, in0, out1, progress);
      ::close(in0);
      ::close(out1);
    });
  }
  ~Served() {
    close_input();
    thread_.join();
    ::close(read_);
  }

  void send(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    ASSERT_EQ(::write(write_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(write_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // The next message, or null after `limit`.
  Json next(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        Json message = Json::parse(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{read_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return Json();
      char buf[4096];
      const ssize_t got = ::read(read_, buf, sizeof buf);
      if (got <= 0) return Json();
      pending_.append(buf, static_cast<std::size_t>(got));
    }
  }
  // Waits for the loop to end and gives its result.
  Status finish() {
    close_input();
    thread_.join();
    thread_ = std::thread([] {});
    return result_;
  }

 private:
  AdapterConfig config_;
  int write_ = -1;
  int read_ = -1;
  std::string pending_;
  std::thread thread_;
  Status result_;
};

// Waits until the broker has read `count` request lines, so that a cancellation meets a
// call that is already waiting for its answer.
void wait_for_lines(const FakeBroker& broker, std::size_t count) {
  for (int i = 0; i < 2000 && broker.lines().size() < count; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(broker.lines().size(), count);
}

std::string call(const Json& id, std::string_view tool, std::string_view arguments, Json meta = nullptr) {
  Json params{{"name", tool}, {"arguments", Json::parse(arguments)}};
  if (!meta.is_null()) params["_meta"] = std::move(meta);
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}.dump();
}

std::string code_of(const Json& answer) {
  return answer["result"]["structuredContent"].value("code", std::string("(none)"));
}

TEST(McpStdio, LinesUpToTheLimitAreServedAndOneByteMoreEndsTheStream) {
  tovrel::testing::TempDir dir;
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping")";
  // 65,536 bytes with the line feed.
  const std::string fitting = head + std::string(kMaxMcpLine - head.size() - 2, ' ') + "}";
  Served served(dir / "broker.sock");
  served.send(fitting);
  EXPECT_EQ(served.next(), Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  served.send(head + std::string(kMaxMcpLine - head.size() - 1, ' ') + "}");
  const Json refused = served.next();
  EXPECT_EQ(refused["id"], nullptr);
  EXPECT_EQ(refused["error"]["code"], -32600);
  EXPECT_EQ(refused["error"]["message"], "The MCP request is too large.");
  const Status result = served.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "The MCP request is too large.");
}

TEST(McpStdio, BadLinesAreAnsweredOrEndTheStream) {
  tovrel::testing::TempDir dir;
  {
    Served served(dir / "broker.sock");
    served.send("   ");
    served.send("{not json");
    EXPECT_EQ(served.next(), Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"The message is not JSON."}})"));
    // Notifications get no answer; the next request still does.
    served.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    served.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    EXPECT_EQ(served.next()["id"], "p");
    EXPECT_TRUE(served.finish());
  }
  {
    Served served(dir / "broker.sock");
    served.send_raw("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}\n");
    EXPECT_EQ(served.next()["error"]["code"], -32600);
    EXPECT_FALSE(served.finish());
  }
}

TEST(McpStdio, FourPlacesWithTheLastKeptForLookups) {
  FakeBroker broker(std::vector<FakeBroker::Reply>(4, FakeBroker::stall()));
  Served served(broker.path());
  for (int id = 1; id <= 3; ++id) served.send(call(id, "tovrel_run_with_secrets", kRun));
  served.send(call(4, "tovrel_save_credential", R"({"name":"n","value":"v"})"));
  Json busy = served.next();
  EXPECT_EQ(busy["id"], 4);
  EXPECT_EQ(code_of(busy), "busy");
  EXPECT_EQ(busy["result"]["structuredContent"]["message"], "The MCP dispatcher is full. No operation was submitted.");
  served.send(call(5, "tovrel_list_access", "{}"));
  served.send(call(6, "tovrel_list_access", "{}"));
  busy = served.next();
  EXPECT_EQ(busy["id"], 6);
  EXPECT_EQ(code_of(busy), "busy");
  // A second call with a running call's id is a transport error.
  served.send(call(5, "tovrel_list_access", "{}"));
  const Json duplicate = served.next();
  EXPECT_EQ(duplicate["id"], 5);
  EXPECT_EQ(duplicate["error"]["code"], -32600);
  EXPECT_EQ(duplicate["error"]["message"], "A request with this ID is already active.");
  // The end of input stops the four after a grace second; each still answers.
  std::set<int> answered;
  served.close_input();
  for (int i = 0; i < 4; ++i) {
    const Json answer = served.next();
    ASSERT_TRUE(answer.contains("id")) << answer;
    answered.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 5}));
  EXPECT_TRUE(served.finish());
}

// Call threads stay for the next call: calls in turn and a full burst after them each get
// their own answer once, and the end of input still waits for every thread.
TEST(McpStdio, CallsInTurnAndABurstAreEachAnsweredOnce) {
  constexpr int kInTurn = 12;
  std::vector<FakeBroker::Reply> script;
  for (int n = 0; n < kInTurn + static_cast<int>(kMaxCalls); ++n) {
    script.push_back(FakeBroker::send(fmt::format(R"({{"ok":true,"result":{{"n":{}}}}})" "\n", n)));
  }
  FakeBroker broker(std::move(script));
  Served served(broker.path());
  for (int id = 0; id < kInTurn; ++id) {
    served.send(call(id, "tovrel_list_access", "{}"));
    const Json answer = served.next();
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["result"]["structuredContent"]["result"]["n"], id) << answer;
  }
  for (int id = kInTurn; id < kInTurn + static_cast<int>(kMaxCalls); ++id) served.send(call(id, "tovrel_list_access", "{}"));
  std::multiset<int> answered;
  for (std::size_t i = 0; i < kMaxCalls; ++i) {
    const Json answer = served.next();
    ASSERT_TRUE(answer.contains("id")) << answer;
    EXPECT_EQ(code_of(answer), "(none)") << answer;
    answered.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(answered, (std::multiset<int>{12, 13, 14, 15}));
  EXPECT_TRUE(served.finish());
  EXPECT_EQ(broker.lines().size(), static_cast<std::size_t>(kInTurn) + kMaxCalls);
}

TEST(McpStdio, HostCancellationMatchesTheIdExactly) {
  FakeBroker broker({FakeBroker::stall(),
                     FakeBroker::send(R"({"ok":true,"result":{"may_have_run":false,"cancellation_requested":true,"state":"cancelled"}})" "\n")});
  Served served(broker.path());
  served.send(call(7, "tovrel_run_with_secrets", kRun));
  wait_for_lines(broker, 1);
  served.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"7"}})");
  EXPECT_TRUE(served.next(300ms).is_null()) << "the string \"7\" cancelled the call 7";
  served.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  const Json answer = served.next();
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(code_of(answer), "cancelled");
  broker.wait_handled(2);
  const auto follow_up = wire::read_request(broker.line(1));
  ASSERT_TRUE(follow_up);
  EXPECT_NE(follow_up->action.get_if<wire::CancelOperation>(), nullptr);
  EXPECT_TRUE(served.finish());
}

TEST(McpStdio, ACancelledScopedRequestIsWithdrawnOnlyWhenTheHostAsked) {
  const char* scoped = R"({"item_id":1,"reason":"r","scope":{"action":"read","hosts":["h"]}})";
  {
    FakeBroker broker({FakeBroker::stall(), FakeBroker::send(R"({"ok":true,"result":{}})" "\n")});
    Served served(broker.path());
    served.send(call(1, "tovrel_request_access", scoped));
    wait_for_lines(broker, 1);
    served.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    EXPECT_EQ(code_of(served.next()), "cancellation_requested");
    broker.wait_handled(2);
    EXPECT_TRUE(served.finish());
  }
  {
    FakeBroker broker(FakeBroker::stall());
    Served served(broker.path());
    served.send(call(1, "tovrel_request_access", scoped));
    wait_for_lines(broker, 1);
    served.close_input();
    EXPECT_EQ(code_of(served.next()), "unknown_outcome");
    EXPECT_TRUE(served.finish());
    EXPECT_EQ(broker.lines().size(), 1U);
  }
}

TEST(McpStdio, ProgressCountsUpWhileATrackedCallWaits) {
  struct Case {
    Json token;
    bool notifies;
  };
  const Case cases[] = {{Json(42), true}, {Json("tok"), true}, {Json(true), false}, {Json(), false}};
  for (const auto& c : cases) {
    FakeBroker broker(FakeBroker::Reply([](int fd) {
      std::this_thread::sleep_for(250ms);
      FakeBroker::send(R"({"ok":true,"result":{"exit_code":0}})" "\n")(fd);
    }));
    Served served(broker.path(), 50ms);
    served.send(call(1, "tovrel_run_with_secrets", kRun, c.token.is_null() ? Json() : Json{{"progressToken", c.token}}));
    std::vector<Json> notes;
    Json message;
    while (!(message = served.next()).contains("id")) notes.push_back(message);
    EXPECT_EQ(code_of(message), "(none)") << message;
    if (!c.notifies) {
      EXPECT_TRUE(notes.empty()) << c.token;
      continue;
    }
    ASSERT_GE(notes.size(), 2U) << c.token;
    const std::string id = message["result"]["structuredContent"]["operation_id"];
    for (std::size_t i = 0; i < notes.size(); ++i) {
      EXPECT_EQ(notes[i]["method"], "notifications/progress");
      EXPECT_EQ(notes[i]["params"]["progressToken"], c.token);
      EXPECT_EQ(notes[i]["params"]["progress"], i);
      EXPECT_EQ(notes[i]["params"]["operation_id"], id);
      EXPECT_EQ(notes[i]["params"]["message"], "Operation " + id + "; waiting for the broker, owner, or bouncer.");
      EXPECT_FALSE(notes[i]["params"].contains("total"));
    }
    EXPECT_TRUE(served.finish());
  }
}

}  // namespace
}  // namespace tovrel::agent::mcp
