/*
 * Checks the text form of operator commands in both directions, and the accept loop that serves
 * them. read_command must take well-formed lines and turn down the others, write_command must give
 * exact bytes, and one command goes through both to show that they agree. The last test runs
 * run_operator_listener on a real Unix socket in its own thread, talks to it as a client, then
 * sets the stop flag and joins.
 */
#include "relay/operator/command.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server::operator_commands {
namespace {

// A row marked true says only that the line parses; the upper ranges of the numbers are left to
// run. The refused rows cover missing, misspelt, repeated and mistyped members. 24.0 is refused
// beside the accepted 24, since a count must be written as an integer.
TEST(OperatorCommand, ReadsWhatTheCommandLineWritesAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool command;
  };
  const Case cases[] = {
      {R"({"command": "team_code", "hours": 24})", true},
      {R"({"command": "node_code", "minutes": 5})", true},
      {R"({"command": "teams"})", true},
      {R"({"command": "limits", "team": "t_abcdefgh23"})", true},
      {R"({"command": "limits", "team": "t_abcdefgh23", "set": null})", true},
      {R"({"command": "limits", "team": "t_abcdefgh23", "set": {"members": 3}})", true},
      {R"({"command": "delete", "team": "t_abcdefgh23"})", true},
      {R"({"command": "connect_sweep", "idle_days": 30, "delete_days": 90, "dry_run": true})", true},
      {R"({"command": "suspend"})", false},
      {R"({"command": "suspend", "team": "t_abcdefgh23", "force": true})", false},
      // Unknown members of the code commands are refused too: a misspelt field is no default.
      {R"({"command": "team_code", "hours": 24, "note": "x"})", false},
      {R"({"command": "node_code", "minutes": 5, "minute": 6})", false},
      {R"({"command": "team_code", "hours": -1})", false},
      {R"({"command": "team_code", "hours": "24"})", false},
      {R"({"command": "team_code", "hours": 24.0})", false},
      {R"({"command": "team_code", "hours": 1, "hours": 2})", false},
      {R"({"command": "limits", "team": "t_abc"})", false},
      {R"({"command": "limits", "team": "t_abcdefgh23", "set": {"seats": 1}})", false},
      {R"({"command": "connect_sweep", "idle_days": 30, "delete_days": 90})", false},
      {R"({"command": "group_create", "owner": "acc_abcdefgh23", "kind": "family"})", true},
      {R"({"command": "group_create", "owner": "acc_abcdefgh23"})", false},
      {R"({"command": "group_create", "owner": "acc_abcdefgh23", "kind": 1})", false},
      {R"({"command": "group_create", "owner": "acc_abcdefgh23", "kind": "team", "name": "x"})", false},
      {R"({"command": "reboot"})", false},
      {R"({"hours": 24})", false},
      {R"(["team_code"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_command(c.text).has_value(), c.command);
  }
  // Options left out must come back as their quiet values: no freeing of the connect key, and no
  // set, which makes limits a plain reading.
  auto del = read_command(R"({"command": "delete", "team": "t_abcdefgh23"})");
  EXPECT_FALSE(std::get<Delete>(*del).free_connect_key);
  auto limits = read_command(R"({"command": "limits", "team": "t_abcdefgh23"})");
  EXPECT_FALSE(std::get<Limits>(*limits).set);
}

TEST(OperatorCommand, WritesOneLineWithCommandFirst) {
  const auto team = *ids::TeamId::parse("t_abcdefgh23");
  // The comparison is on exact bytes, so member order and the final newline are fixed. An absent
  // set is written as null, yet free_connect_key is written only when it is true.
  EXPECT_EQ(write_command(TeamCode{24}), "{\"command\":\"team_code\",\"hours\":24}\n");
  EXPECT_EQ(write_command(Limits{team, std::nullopt}), "{\"command\":\"limits\",\"team\":\"t_abcdefgh23\",\"set\":null}\n");
  EXPECT_EQ(write_command(Delete{team, false}), "{\"command\":\"delete\",\"team\":\"t_abcdefgh23\"}\n");
  EXPECT_EQ(write_command(Delete{team, true}),
            "{\"command\":\"delete\",\"team\":\"t_abcdefgh23\",\"free_connect_key\":true}\n");
  EXPECT_EQ(write_command(ConnectSweep{1, 2, false}),
            "{\"command\":\"connect_sweep\",\"idle_days\":1,\"delete_days\":2,\"dry_run\":false}\n");
  EXPECT_EQ(write_command(GroupCreate{"acc_abcdefgh23", "team"}),
            "{\"command\":\"group_create\",\"owner\":\"acc_abcdefgh23\",\"kind\":\"team\"}\n");
  EXPECT_EQ(write_command(Groups{}), "{\"command\":\"groups\"}\n");
  directory::TeamLimitsUpdate update;
  // Only the second field is set; it must survive writing and reading with its value 9 at the same
  // index.
  update.fields[1] = 9;
  const std::string line = write_command(Limits{team, update});
  auto back = read_command(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Limits>(*back).set->fields[1], 9u);
}

TEST(OperatorCommand, TheListenerServesAConnectionAndEndsOnItsStopFlag) {
  tovrel::testing::TempDir dir;
  const auto path = dir / "admin.sock";
  tovrel::files::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread thread([&] {
    run_operator_listener(listener.get(), path, [&](tovrel::files::UniqueFd conn) {
      char byte = 0;
      if (::read(conn.get(), &byte, 1) == 1) (void)::write(conn.get(), "k", 1);
      ++served;
    }, stop);
  });
  // The socket was listening before the thread started, so the client can connect even if the
  // thread has not reached its accept yet.
  tovrel::files::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(client.get(), "x", 1), 1);
  char answer = 0;
  ASSERT_EQ(::read(client.get(), &answer, 1), 1);
  EXPECT_EQ(answer, 'k');

  // With no operator connecting, the thread sees the flag at its next wake and ends.
  stop = true;
  thread.join();
  // The count is read after the join because the handler increments it after the answer that the
  // client has already read.
  EXPECT_EQ(served.load(), 1);
  // The test removes nothing itself: clearing the socket file is the listener's part when it ends.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tovrel_relay::server::operator_commands
