#include "agent/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "agent/hook.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::agent {
namespace {

using namespace std::chrono_literals;

// A broker stand-in on a real Unix socket: accepts one connection, reads the request line,
// then does what the test scripts with the connected socket.
class ScriptedBroker {
 public:
  using Reply = std::function<void(int fd)>;

  explicit ScriptedBroker(Reply reply) : path_(dir_ / "broker.sock") {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char c;
      while (::read(fd, &c, 1) == 1) {
        received_.push_back(c);
        if (c == '\n') break;
      }
      reply(fd);
      ::close(fd);
    });
  }
  ~ScriptedBroker() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  const std::filesystem::path& path() const { return path_; }
  // The request line as it arrived; read only after the call returned.
  const std::string& received() const { return received_; }

  static Reply send(std::string text) {
    // The client may hang up early (a too large answer), so no SIGPIPE and no check here.
    return [text = std::move(text)](int fd) {
      std::string_view left = text;
      while (!left.empty()) {
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
    };
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path path_;
  int listener_ = -1;
  std::thread thread_;
  std::string received_;
};

SecretText token() { return SecretText(std::string_view("tovrel_agt_0123")); }

wire::Action run_with_codes() {
  wire::Run run;
  run.codes = {4};
  run.command = {"date"};
  run.cwd = "/p";
  run.purpose = "x";
  return wire::Action(std::move(run));
}

TEST(SendWith, WritesOneVersionedLineAndReadsTheAnswer) {
  ScriptedBroker broker(ScriptedBroker::send(R"({"ok":true,"result":{"n":1}})" "\n"));
  client::SendOptions options{"session-1", 5s};
  auto answer = client::send_with(broker.path(), token(), wire::tracked("0123456789abcdef0123456789abcdef", std::nullopt, run_with_codes()), options);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->result->at("n"), 1);
  EXPECT_EQ(broker.received(),
            R"({"v":1,"token":"tovrel_agt_0123","host_session":"session-1","action":{"kind":"tracked","operation_id":"0123456789abcdef0123456789abcdef","action":{"kind":"run","items":[],"codes":[4],"command":["date"],"cwd":"/p","purpose":"x"}}})"
            "\n");
}

TEST(SendWith, AnswerArrivingInPiecesIsJoined) {
  ScriptedBroker broker([](int fd) {
    ASSERT_EQ(::write(fd, "{\"ok\":", 6), 6);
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
  ScriptedBroker::Reply reply;
  client::IoKind kind;
  std::string message;
};

TEST(SendWith, BadAnswersFailWithTheirKind) {
  const std::vector<BadAnswer> cases = {
      {"closed_before_line_feed", ScriptedBroker::send(R"({"ok":true})"), client::IoKind::InvalidData, "Incomplete broker response."},
      {"not_a_response", ScriptedBroker::send("{\"ok\":true,\"extra\":1}\n"), client::IoKind::InvalidData, "Invalid broker response."},
      {"too_large", ScriptedBroker::send(std::string(client::kMaxResponseBytes + client::kReadChunk, 'x')), client::IoKind::InvalidData,
       "Broker response too large."},
      {"silent", [](int) { std::this_thread::sleep_for(400ms); }, client::IoKind::TimedOut, "Broker response timed out."},
  };
  for (const auto& c : cases) {
    ScriptedBroker broker(c.reply);
    auto answer = client::send_with(broker.path(), token(), wire::Action(wire::ListAccess{}), {std::nullopt, 150ms});
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name;
    EXPECT_EQ(answer.error().message, c.message) << c.name;
  }
}

TEST(SendWith, RefusesOversizedRequestBeforeConnecting) {
  testing::TempDir dir;
  wire::Run run;
  run.items = {1};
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
  EXPECT_EQ(client::default_time_limit(run_with_codes()), 600s);
  EXPECT_EQ(client::default_time_limit(wire::tracked("x", std::nullopt, wire::Action(wire::ListAccess{}))), 600s);
  EXPECT_EQ(client::default_time_limit(wire::Action(wire::UpdateCredential{})), 600s);
  EXPECT_EQ(client::default_time_limit(wire::Action(wire::GenerateCredential{})), 30s);
  EXPECT_EQ(client::default_time_limit(wire::Action(wire::ListAccess{})), 30s);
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
  ScriptedBroker broker(ScriptedBroker::send("{\"ok\":true}\n"));
  auto submitted = hook::submit(broker.path(), token(), prompt_input());
  ASSERT_TRUE(submitted.has_value()) << submitted.error();
  EXPECT_EQ(broker.received(),
            R"({"v":0,"token":"tovrel_agt_0123","host_session":"abc-1","action":{"kind":"submit_user_request","host":"claude-code","cwd":"/work/p","prompt":"deploy the staging site","source":"user"}})"
            "\n");
}

TEST(HookSubmit, FailuresBecomeOneLine) {
  {
    testing::TempDir dir;
    auto submitted = hook::submit(dir / "broker.sock", token(), prompt_input());
    ASSERT_FALSE(submitted.has_value());
    EXPECT_EQ(submitted.error(), "the broker did not answer (entity not found)");
  }
  struct Case {
    std::string answer;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {R"({"ok":false,"error":{"code":"vault_locked","message":"The Tovrel vault is locked. Ask the owner to unlock it."}})" "\n",
       "the broker refused the user request: vault_locked"},
      {"{\"ok\":false}\n", "the broker refused the user request: broker_error"},
      {"nonsense\n", "the broker did not answer (invalid data)"},
  };
  for (const auto& c : cases) {
    ScriptedBroker broker(ScriptedBroker::send(c.answer));
    auto submitted = hook::submit(broker.path(), token(), prompt_input());
    ASSERT_FALSE(submitted.has_value());
    EXPECT_EQ(submitted.error(), c.failure);
  }
}

}  // namespace
}  // namespace tovrel::agent
