/*
 * Runs the operator socket end to end against a hub in the fixture's directory. The fixture adds a
 * team, opens the hub and starts listen; the tests then write raw lines through exchange or go
 * through send, and TearDown stops the thread and expects the socket file to be gone. They cover
 * exact envelopes, a silent client and a peer of another user. The two tests at the end need no
 * hub: one calls remove_stale, the other sends to a fake relay.
 */
#include "relay/operator/operator_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/socket_files.hpp"
#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::operator_commands {
namespace {

using hub::testing::RelayDir;
using tovrel::json::Json;

tovrel::files::UniqueFd connect_to(const std::filesystem::path& path) {
  const auto address = tovrel::socket_files::socket_address(path);
  tovrel::files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!address || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) return {};
  return fd;
}

// Reads until the peer closes or a read fails. The relay closes after its answer, so the text
// returned also shows whether anything followed that answer.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// One connection: the bytes written (the write side closed after them), the answer line.
std::string exchange(const std::filesystem::path& path, const std::string& line) {
  auto fd = connect_to(path);
  if (!fd.valid()) return "no connection";
  // An empty line sends nothing at all, so closing the write side below is what ends the relay's
  // read. The same close ends a line that has no newline.
  if (!line.empty() && ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "no write";
  ::shutdown(fd.get(), SHUT_WR);
  return read_all(fd.get());
}

// GoogleTest builds a new object for each test, so each starts with one active team and its own
// listener. The directory and the team come before the hub is opened, and the thread starts last.
class OperatorSocket : public RelayDir {
 protected:
  void SetUp() override {
    make_directory();
    team = add_team("Platform").id;
    auto opened = open_hub();
    ASSERT_TRUE(opened) << opened.error().message;
    hub = *opened;
    auto started = listen(hub, stop);
    ASSERT_TRUE(started) << started.error().message;
    thread = std::move(*started);
  }
  void TearDown() override {
    // The flag must be set before the join, or the join would wait on a thread that has no reason
    // to end. The file is checked only when the thread is done.
    stop->store(true);
    thread.join();
    EXPECT_FALSE(std::filesystem::exists(path())) << "the socket outlived its thread";
  }
  std::filesystem::path path() const { return dir / "admin.sock"; }
  // Parsing without exceptions turns text that is not JSON, such as "no connection", into a
  // discarded value, so a comparison fails instead of throwing.
  Json answer(const std::string& line) { return Json::parse(exchange(path(), line), nullptr, false); }
  static Json refusal(const std::string& code, const std::string& message) {
    return Json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
  }

  ids::TeamId team;
  hub::HubHandle hub;
  hub::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  tovrel::NamedThread thread;
};

TEST_F(OperatorSocket, AnswersEachCommandLineOnce) {
  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Lines that read_command turns down share this message, while a count out of range gets the
  // message of run. The 5000 blanks exceed the bound of 4096 bytes, so the command behind them is
  // not reached and what was read trims to nothing.
  const auto not_known = refusal("invalid_request", "The command is not known.");
  const std::pair<std::string, Json> refused[] = {
      {"", not_known},
      {"\n", not_known},
      {R"({"command":"suspend"})" "\n", not_known},
      {R"({"command":"suspend","team":")" + team.str() + R"(","why":1})" "\n", not_known},
      {R"({"command":"suspend","team":"t_NOTANID00"})" "\n", not_known},
      {R"({"command":"launch"})" "\n", not_known},
      {R"({"command":"teams"} trailing)" "\n", not_known},
      {std::string(5000, ' ') + R"({"command":"teams"})" "\n", not_known},
      {"\xff\xfe\n", refusal("invalid_request", "The command cannot be read.")},
      {R"({"command":"team_code","hours":0})" "\n", refusal("invalid_request", "A team code lives 1 to 720 hours.")},
      {R"({"command":"team_code","hours":721})" "\n", refusal("invalid_request", "A team code lives 1 to 720 hours.")},
      {R"({"command":"node_code","minutes":11})" "\n", refusal("invalid_request", "A node pairing code lives 1 to 10 minutes.")},
      {R"({"command":"resume","team":")" + team.str() + "\"}\n", refusal("conflict", "The team is active already.")},
  };
  for (const auto& [line, expected] : refused) EXPECT_EQ(answer(line), expected) << line.substr(0, 80);

  // The clock is read before the request and the check is one-sided, as the relay may make the
  // code a second later.
  const std::uint64_t before = now_unix();
  const Json code = answer(R"({"command":"team_code","hours":720})" "\n");
  ASSERT_EQ(code["ok"], true) << code.dump();
  EXPECT_EQ(code["result"]["code"].get<std::string>().size(), 75u);
  EXPECT_GE(code["result"]["expires_at"].get<std::uint64_t>(), before + 720 * 3600);

  // A listing tolerates a member it does not know, while suspend above refuses one.
  const Json teams = answer(R"({"command":"teams","extra":true})" "\n");
  ASSERT_EQ(teams["ok"], true);
  ASSERT_EQ(teams["result"].size(), 1u);
  EXPECT_EQ(teams["result"][0]["id"], team.str());

  // These steps build on each other: resume was refused above because the team was still active,
  // and the delete comes after the suspend because it ends the team. With free_connect_key false
  // the answer has no connect_key member.
  EXPECT_EQ(answer(R"({"command":"suspend","team":")" + team.str() + "\"}\n"),
            (Json{{"ok", true}, {"result", {{"state", "suspended"}, {"team", team.str()}}}}));
  EXPECT_EQ(answer(R"({"command":"delete","team":")" + team.str() + R"(","free_connect_key":false})" "\n"),
            (Json{{"ok", true}, {"result", {{"state", "deleted"}, {"team", team.str()}}}}));
  // The sweep report keeps its own member order on the wire.
  EXPECT_EQ(exchange(path(), R"({"command":"connect_sweep","idle_days":30,"delete_days":10,"dry_run":true})" "\n"),
            R"({"ok":true,"result":{"dry_run":true,"action_limit":10,"capped":false,"suspended":[],"deleted":[],)"
            R"("failed":[]}})" "\n");
  const Json ready = answer(R"({"command":"readiness"})" "\n");
  EXPECT_EQ(ready["result"]["ready"], true) << ready.dump();
}

TEST_F(OperatorSocket, TheClientSpeaksTheSameLines) {
  auto limits = send(path(), Command(Limits{team, std::nullopt}));
  ASSERT_TRUE(limits) << limits.error().message;
  EXPECT_EQ((*limits)["agent_requests"], 56);
  directory::TeamLimitsUpdate update;
  update.fields[1] = 40;  // items
  auto changed = send(path(), Command(Limits{team, update}));
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["items"], 40);
  // The hub is asked directly, so the new value must have reached it and not only the answer.
  EXPECT_EQ(hub->team(team)->limits().items, 40u);
  auto refused = send(path(), Command(Resume{team}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The team is active already. (conflict)");
  EXPECT_EQ(send(dir / "nothing.sock", Command(Teams{})).error().message,
            "The relay is not running here, or the operator socket cannot be reached.");
}

TEST_F(OperatorSocket, AClientThatSaysNothingIsCutOff) {
  // The write side stays open here, unlike in exchange, so the relay's read meets no end of input.
  auto fd = connect_to(path());
  ASSERT_TRUE(fd.valid());
  const std::string said = read_all(fd.get());  // the relay's 5-second read time-out ends it
  EXPECT_EQ(Json::parse(said), refusal("invalid_request", "The command cannot be read."));
  // The next client is served.
  EXPECT_EQ(answer(R"({"command":"readiness"})" "\n")["ok"], true);
}

TEST_F(OperatorSocket, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
  // An operator's mistake opened the socket to everyone: the peer check still holds.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process is no longer root and could not change it.
    // The child leaves through _exit, so it runs neither TearDown nor destructors on its copy of
    // the fixture.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string said = exchange(path(), R"({"command":"team_code","hours":1})" "\n");
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent closed its own write end above, or this read would never see the end of the pipe.
  const std::string said = read_all(out[0]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(Json::parse(said, nullptr, false),
            refusal("forbidden", "The operator socket answers only the user that runs the relay."));
  EXPECT_EQ(hub::testing::column(*hub->directory().store(), "SELECT count(*) FROM team_code"),
            std::vector<std::string>{"1"});  // the fixture's own code only
}

TEST(OperatorStaleSocket, RemovesOnlyASocket) {
  tovrel::testing::TempDir dir;
  EXPECT_TRUE(remove_stale(dir / "admin.sock"));
  { std::ofstream(dir / "admin.sock") << "not a socket"; }
  // A missing file was a success above; a regular file is refused and must survive the call.
  const auto refused = remove_stale(dir / "admin.sock");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "admin.sock in the data directory is not a socket.");
  EXPECT_TRUE(std::filesystem::exists(dir / "admin.sock"));
}

TEST(OperatorClient, NamesAnAnswerWithoutError) {
  tovrel::testing::TempDir dir;
  const auto path = dir / "fake.sock";
  const auto address = tovrel::socket_files::socket_address(path);
  tovrel::files::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Binding and listening come before the thread and the client, so the connection can wait in the
  // queue until accept takes it.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  std::jthread relay([&] {
    tovrel::files::UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    char line[256];
    (void)!::read(conn.get(), line, sizeof line);
    (void)!::write(conn.get(), "{\"ok\":false}\n", 13);
  });
  // The fake answer has no error object, so both default texts of send must show.
  const auto failed = send(path, Command(Readiness{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The command failed. (relay_error)");
}

}  // namespace
}  // namespace tovrel_relay::server::operator_commands
