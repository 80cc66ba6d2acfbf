/*
 * Runs the client and the hook's submit against a fake broker on a real socket, and checks both
 * what arrives there and what the caller gets back. The client tests cover the exact request line,
 * answers that are split, malformed, oversized or late, the size limits at their edges, and the
 * failure kinds. The observer tests count calls to show when a request is abandoned. The hook
 * tests at the end go through the same client and look at the single line of text a failure
 * becomes.
 */
#include "agent/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "agent/testing/fake_broker.hpp"
#include "agent/hook.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::agent {
namespace {

using namespace std::chrono_literals;

using testing::FakeBroker;

SecretText token() { return SecretText(std::string_view("tovrel_agt_0123")); }

// Having codes is what makes this run need version 1; its kind also has the long default time-out.
wire::Action run_with_codes() {
  wire::Run run;
  run.codes = {4};
  run.command = {"date"};
  run.cwd = "/p";
  run.purpose = "x";
  return wire::Action(std::move(run));
}

TEST(SendWith, WritesOneVersionedLineAndReadsTheAnswer) {
  FakeBroker broker(FakeBroker::send(R"({"ok":true,"result":{"n":1}})" "\n"));
  client::SendOptions options{"session-1", 5s};
  auto answer = client::send_with(broker.path(), token(), wire::tracked("0123456789abcdef0123456789abcdef", std::nullopt, run_with_codes()), options);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->result->at("n"), 1);
  // The whole line is compared, so this pins the member order too. The empty items list is written
  // out, while the absent second argument of tracked leaves no member. The version is 1 because of
  // the codes in the wrapped run.
  EXPECT_EQ(broker.line(0),
            R"({"v":1,"token":"tovrel_agt_0123","host_session":"session-1","action":{"kind":"tracked","operation_id":"0123456789abcdef0123456789abcdef","action":{"kind":"run","items":[],"codes":[4],"command":["date"],"cwd":"/p","purpose":"x"}}})"
            "\n");
}

TEST(SendWith, AnswerArrivingInPiecesIsJoined) {
  FakeBroker broker([](int fd) {
    ASSERT_EQ(::write(fd, "{\"ok\":", 6), 6);
    // The pause makes it likely that the first read sees only the six bytes before it. They hold
    // no line feed, so the client has to keep them and read on.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(::write(fd, "false,\"error\":{\"code\":\"busy\",\"message\":\"m\"}}\n", 45), 45);
  });
  auto answer = client::send_with(broker.path(), token(), wire::Action(wire::ListAccess{}), {std::nullopt, 5s});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->error->code, "busy");
}

struct BadAnswer {
  const char* name;
  FakeBroker::Reply reply;
  client::IoKind kind;
  std::string message;
};

TEST(SendWith, BadAnswersFailWithTheirKind) {
  // The first answer is complete JSON and fails only for want of its line feed. The oversized one
  // has no line feed either, but it passes the limit by a whole read chunk, so the size check ends
  // it before the end of the stream can.
  const std::vector<BadAnswer> cases = {
      {"closed_before_line_feed", FakeBroker::send(R"({"ok":true})"), client::IoKind::InvalidData, "Incomplete broker response."},
      {"not_a_response", FakeBroker::send("{\"ok\":true,\"extra\":1}\n"), client::IoKind::InvalidData, "Invalid broker response."},
      {"too_large", FakeBroker::send(std::string(client::kMaxResponseBytes + client::kReadChunk, 'x')), client::IoKind::InvalidData,
       "Broker response too large."},
      {"silent", FakeBroker::stall(), client::IoKind::TimedOut, "Broker response timed out."},
  };
  for (const auto& c : cases) {
    FakeBroker broker(c.reply);
    // In the silent case the first 100 ms read slice ends before the deadline of 150 ms, a second
    // one starts, and the time-out is reported when that ends, after about 200 ms.
    auto answer = client::send_with(broker.path(), token(), wire::Action(wire::ListAccess{}), {std::nullopt, 150ms});
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name;
    EXPECT_EQ(answer.error().message, c.message) << c.name;
  }
}

TEST(SendWith, RefusesOversizedRequestBeforeConnecting) {
  tovrel::testing::TempDir dir;
  wire::Run run;
  run.items = {1};
  // This argument alone fills the limit, so the JSON around it is sure to put the request over.
  run.command = {std::string(wire::kMaxRequestLine, 'a')};
  run.cwd = "/p";
  run.purpose = "x";
  // No socket exists, so only a check made before connecting can give invalid input.
  auto answer = client::send_with(dir / "none.sock", token(), wire::Action(std::move(run)), {});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, client::IoKind::InvalidInput);
  EXPECT_EQ(answer.error().message, "the request is too large");
}

TEST(SendWith, DefaultLimitsAreLongOnlyForKindsThatWaitForTheOwner) {
  EXPECT_EQ(client::default_timeout(run_with_codes()), 600s);
  // The same ListAccess has 30 s on its own, as the last line checks; being tracked is what gives
  // it the long wait.
  EXPECT_EQ(client::default_timeout(wire::tracked("x", std::nullopt, wire::Action(wire::ListAccess{}))), 600s);
  EXPECT_EQ(client::default_timeout(wire::Action(wire::UpdateCredential{})), 600s);
  // Set against UpdateCredential above: dealing with a credential does not by itself make a kind
  // long.
  EXPECT_EQ(client::default_timeout(wire::Action(wire::GenerateCredential{})), 30s);
  EXPECT_EQ(client::default_timeout(wire::Action(wire::ListAccess{})), 30s);
}

TEST(SendWith, SecondLineOrTrailingBytesMakeTheAnswerInvalid) {
  // Both replies begin with a valid line. The client decodes all it holds once it finds the line
  // feed, so bytes that came along with the line spoil the answer.
  for (const char* reply : {"{\"ok\":true}\n{\"ok\":true}\n", "{\"ok\":true}\nx"}) {
    FakeBroker broker(FakeBroker::send(reply));
    auto answer = client::send_with(broker.path(), token(), wire::Action(wire::ListAccess{}), {std::nullopt, 5s});
    ASSERT_FALSE(answer.has_value()) << reply;
    EXPECT_EQ(answer.error().message, "Invalid broker response.") << reply;
  }
  // White space may surround a JSON value, so blanks and a further empty line after the object do
  // no harm.
  FakeBroker broker(FakeBroker::send("  {\"ok\":true}  \n \r\n"));
  auto answer = client::send_with(broker.path(), token(), wire::Action(wire::ListAccess{}), {std::nullopt, 5s});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_TRUE(answer->ok);
}

TEST(SendWith, AnswerOfExactlyTheLimitIsAccepted) {
  const std::string head = R"({"ok":true,"result":")";
  const std::string tail = "\"}\n";
  // The filler makes up what head and tail leave: 1048576 - 21 - 3 = 1048552 bytes. The line feed
  // in the tail counts towards the limit.
  FakeBroker broker(FakeBroker::send(head + std::string(client::kMaxResponseBytes - head.size() - tail.size(), 'r') + tail));
  auto answer = client::send_with(broker.path(), token(), wire::Action(wire::ListAccess{}), {std::nullopt, 5s});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->result->get_ref<const std::string&>().size(), client::kMaxResponseBytes - head.size() - tail.size());
}

// A run whose request JSON has exactly `size` bytes.
wire::Action run_of_request_size(std::size_t size) {
  wire::Run run;
  run.items = {1};
  run.command = {""};
  run.cwd = "/p";
  run.purpose = "x";
  // Measures the JSON with an empty argument; each 'a' then adds exactly one byte, since it needs
  // no escape. The probe has no host session, so the size is right only for calls that send none.
  wire::WireRequest probe;
  probe.token = token();
  probe.action = wire::Action(run);
  const std::size_t base = wire::write_request(probe).size();
  // `size` must not be below `base`, or the unsigned subtraction wraps round to a huge length.
  run.command[0] = std::string(size - base, 'a');
  return wire::Action(std::move(run));
}

TEST(SendWith, RequestLineBoundIsSixtyFourKiBWithItsLineFeed) {
  FakeBroker broker(FakeBroker::send("{\"ok\":true}\n"));
  // One byte short of the limit as JSON, so the line feed brings the line to exactly
  // kMaxRequestLine, as the broker's copy shows.
  auto sent = client::send_with(broker.path(), token(), run_of_request_size(wire::kMaxRequestLine - 1), {std::nullopt, 5s});
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(broker.line(0).size(), wire::kMaxRequestLine);

  // One byte more: the JSON alone has the full size and leaves no room for the line feed.
  auto refused = client::send_with(broker.path(), token(), run_of_request_size(wire::kMaxRequestLine), {std::nullopt, 5s});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, client::IoKind::InvalidInput);
  // The count still stands at the one line from the first call, so the refused request never
  // reached the broker.
  EXPECT_EQ(broker.lines().size(), 1U);
}

TEST(SendWith, VersionIsOneOnlyForRunsWithCodes) {
  wire::Run plain;
  plain.items = {2};
  plain.command = {"ls"};
  plain.cwd = "/p";
  plain.purpose = "x";
  struct Case {
    wire::Action action;
    const char* version;
  };
  std::vector<Case> cases;
  // The version is the first member, so a prefix is enough to check it; the comma keeps 1 from
  // matching a longer number.
  cases.push_back({run_with_codes(), R"({"v":1,)"});
  // A tracked action takes the version of what it wraps: 1 here, and 0 for the tracked plain run
  // below.
  cases.push_back({wire::tracked("0123456789abcdef0123456789abcdef", "k", run_with_codes()), R"({"v":1,)"});
  cases.push_back({wire::Action(plain), R"({"v":0,)"});
  cases.push_back({wire::tracked("0123456789abcdef0123456789abcdef", std::nullopt, wire::Action(plain)), R"({"v":0,)"});
  cases.push_back({wire::Action(wire::ListAccess{}), R"({"v":0,)"});
  // The reference is not const because the action is moved out of the case. A new broker for each
  // case makes line(0) that case's own request.
  for (auto& c : cases) {
    FakeBroker broker(FakeBroker::send("{\"ok\":true}\n"));
    ASSERT_TRUE(client::send_with(broker.path(), token(), std::move(c.action), {std::nullopt, 5s}).has_value());
    EXPECT_TRUE(broker.line(0).starts_with(c.version)) << broker.line(0);
  }
}

TEST(SendWith, ConnectFailuresKeepTheSystemsKind) {
  tovrel::testing::TempDir dir;
  auto missing = client::send_with(dir / "none.sock", token(), wire::Action(wire::ListAccess{}), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, client::IoKind::NotFound);

  // Here the connection is refused, unlike the missing path above: a broker that is not running
  // must stay distinct from a socket that is not there.
  testing::DeadSocket dead;
  auto refused = client::send_with(dead.path(), token(), wire::Action(wire::ListAccess{}), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, client::IoKind::ConnectionRefused);
}

TEST(SendWith, ZeroTimeoutIsRefusedBeforeWriting) {
  FakeBroker broker(FakeBroker::send("{\"ok\":true}\n"));
  // The check is in set_timeouts, which runs after connecting, so this needs a broker that
  // accepts. With no socket there the kind would be NotFound instead.
  auto answer = client::send_with(broker.path(), token(), wire::Action(wire::ListAccess{}), {std::nullopt, 0ms});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, client::IoKind::InvalidInput);
}

TEST(DefaultSocketPath, EnvironmentWinsUnlessEmpty) {
  // Gives the data directory a known root, so the default path can be written out below.
  tovrel::testing::TempHome home;
  {
    tovrel::testing::ScopedEnv env("TOVREL_BROKER_SOCKET", "");
    EXPECT_EQ(client::default_socket_path(), home.path() / ".local" / "share" / "tovrel" / "broker.sock");
  }
  {
    // Unset is a case of its own beside empty: getenv gives a null pointer here and a pointer to
    // an empty text above.
    tovrel::testing::ScopedEnv env("TOVREL_BROKER_SOCKET", std::nullopt);
    EXPECT_EQ(client::default_socket_path(), home.path() / ".local" / "share" / "tovrel" / "broker.sock");
  }
  tovrel::testing::ScopedEnv env("TOVREL_BROKER_SOCKET", "/nowhere/b.sock");
  EXPECT_EQ(client::default_socket_path(), std::filesystem::path("/nowhere/b.sock"));
}

TEST(SendObserved, AbandoningFirstMeansNoConnection) {
  FakeBroker broker(FakeBroker::send("{\"ok\":true}\n"));
  // The observer agrees at its first call, which comes before the socket is created, so the broker
  // has no line to show.
  auto answer = client::send_observed(broker.path(), token(), wire::Action(wire::ListAccess{}), {std::nullopt, 5s},
                                      [] { return true; });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, client::IoKind::Interrupted);
  EXPECT_EQ(answer.error().message, "Request cancelled.");
  EXPECT_TRUE(broker.lines().empty());
}

TEST(SendObserved, AbandoningWhileWaitingStopsTheWait) {
  FakeBroker broker(FakeBroker::stall());
  std::atomic<int> calls = 0;
  // The wait is ten minutes; only the observer can end it.
  auto answer = client::send_observed(broker.path(), token(), run_with_codes(), {}, [&] { return ++calls > 3; });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, client::IoKind::Interrupted);
  // One call comes before connecting and one before each read. Calls 1 to 3 answer false, so two
  // reads of 100 ms run out, and the fourth call ends the wait after about 0.2 s.
  EXPECT_EQ(calls.load(), 4);
  broker.wait_handled(1);
  // Abandoning does not take the request back: its line was written before the wait began.
  EXPECT_EQ(broker.lines().size(), 1U);
}

// ---- the prompt hook ----

hook::HookInput prompt_input() {
  hook::HookInput input;
  input.host = "claude-code";
  input.cwd = "/work/p";
  input.prompt = "deploy the staging site";
  input.session_id = "abc-1";
  input.source = "user";
  return input;
}

TEST(HookSubmit, SendsThePromptWithTheHostSession) {
  FakeBroker broker(FakeBroker::send("{\"ok\":true}\n"));
  auto submitted = hook::submit(broker.path(), token(), prompt_input());
  ASSERT_TRUE(submitted.has_value()) << submitted.error();
  // The session ID travels beside the action, not inside it. A prompt that was not cut and has no
  // transcript path leaves no member for either.
  EXPECT_EQ(broker.line(0),
            R"({"v":0,"token":"tovrel_agt_0123","host_session":"abc-1","action":{"kind":"submit_user_request","host":"claude-code","cwd":"/work/p","prompt":"deploy the staging site","source":"user"}})"
            "\n");
}

TEST(HookSubmit, FailuresBecomeOneLine) {
  {
    tovrel::testing::TempDir dir;
    auto submitted = hook::submit(dir / "broker.sock", token(), prompt_input());
    ASSERT_FALSE(submitted.has_value());
    // The text in brackets is the fixed phrase for the kind, not the system's own message, so it
    // does not vary with the platform.
    EXPECT_EQ(submitted.error(), "the broker did not answer (entity not found)");
  }
  struct Case {
    std::string answer;
    std::string failure;
  };
  // Of a refusal only the code is passed on, and broker_error stands in when no error object came.
  // An answer that cannot be decoded counts as no answer, although bytes did arrive.
  const std::vector<Case> cases = {
      {R"({"ok":false,"error":{"code":"vault_locked","message":"The Tovrel vault is locked. Ask the owner to unlock it."}})" "\n",
       "the broker refused the user request: vault_locked"},
      {"{\"ok\":false}\n", "the broker refused the user request: broker_error"},
      {"nonsense\n", "the broker did not answer (invalid data)"},
  };
  for (const auto& c : cases) {
    FakeBroker broker(FakeBroker::send(c.answer));
    auto submitted = hook::submit(broker.path(), token(), prompt_input());
    ASSERT_FALSE(submitted.has_value());
    EXPECT_EQ(submitted.error(), c.failure);
  }
}

}  // namespace
}  // namespace tovrel::agent
