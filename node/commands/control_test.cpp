/*
 * Drives the control socket from the client's side: most tests start a real `Control` in a
 * temporary directory, write raw request lines to its socket and compare the replies, the stop
 * flag and the file on disk. The test for another user's peer instead calls `answer` directly on a
 * connection accepted from a forked child. The last test needs no socket and checks how
 * `state.json` is written, read back and refused.
 */
#include "node/commands/control.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "common/socket_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::node::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The caller owns the returned descriptor and must close it; -1 means that the path gave no socket
// address or that the connection failed.
int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = tovrel::socket_files::socket_address(path);
  if (!address || ::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads byte by byte up to the newline, which is dropped, or the end of the stream, so a
// connection closed without a reply gives an empty string.
std::string ask(const fs::path& socket, std::string_view line) {
  const int fd = connect_to(socket);
  if (fd < 0) return "no connection";
  (void)!::write(fd, line.data(), line.size());
  std::string answer;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
  ::close(fd);
  return answer;
}

class ControlSocket : public ::testing::Test {
 protected:
  tovrel::testing::TempDir dir_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  fs::path socket_ = dir_ / "serve.sock";
};

TEST_F(ControlSocket, AnswersPingAndUnknownWordsAndIsPrivateFromTheStart) {
  auto control = Control::start(dir_.path(), stop_);
  ASSERT_TRUE(control) << control.error().message;
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(is_running(dir_.path()));
  // Blanks around the word are accepted, but case matters. The last line has 69 bytes and its
  // first 64 are all spaces, so "stop" lies beyond the limit and must not be seen.
  const std::pair<std::string, std::string> cases[] = {
      {"ping\n", "running"}, {"  ping \n", "running"}, {"PING\n", "unknown"},
      {"STOP\n", "unknown"}, {"\n", "unknown"},        {std::string(64, ' ') + "stop\n", "unknown"},
  };
  for (const auto& [line, answer] : cases) EXPECT_EQ(ask(socket_, line), answer) << line;
  EXPECT_FALSE(stop_->load()) << "a request cut after 64 bytes still stopped the node";
  control->finish();
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_FALSE(is_running(dir_.path()));
}

TEST_F(ControlSocket, StopsForEveryClientThatAskedAndClosesThemWhenTheNodeHasStopped) {
  auto control = Control::start(dir_.path(), stop_);
  ASSERT_TRUE(control);
  // Hands the open connection to the test, which `ask` cannot do because it closes its own. The
  // reply is nine bytes: "stopping" and the newline.
  const auto stopping = [&] {
    const int fd = connect_to(socket_);
    (void)!::write(fd, "stop\n", 5);
    char answer[9] = {};
    EXPECT_EQ(::read(fd, answer, sizeof answer), 9);
    EXPECT_EQ(std::string_view(answer, 9), "stopping\n");
    return fd;
  };
  const int first = stopping();
  const int second = stopping();
  EXPECT_TRUE(stop_->load());
  control->finish();
  // Their connections close only now, which tells each client that the node has stopped.
  char c = 0;
  // These reads block, so a connection that `finish` left open would hang the test here.
  EXPECT_EQ(::read(first, &c, 1), 0);
  EXPECT_EQ(::read(second, &c, 1), 0);
  ::close(first);
  ::close(second);
}

TEST_F(ControlSocket, ReportsANodeThatDoesNotStopInTime) {
  auto control = Control::start(dir_.path(), stop_);
  ASSERT_TRUE(control);
  // Nothing in this test reacts to the stop flag, so the wait runs out. That is an error, while a
  // plain false would mean that no node answered.
  auto late = stop_running(dir_.path(), 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "The node did not stop within 1 s.");
  EXPECT_EQ(late.error().exit_code, 4);
}

TEST_F(ControlSocket, RefusesASecondNodeAndReplacesALeftOverSocket) {
  {
    // The inner block ends this `Control` before the bind below, which needs the socket's name to
    // be free.
    auto control = Control::start(dir_.path(), stop_);
    ASSERT_TRUE(control);
    auto second = Control::start(dir_.path(), stop_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              fmt::format("A node already runs on {}. Stop it with `tovrel serve --stop`.", dir_.path().string()));
    EXPECT_TRUE(is_running(dir_.path())) << "the refused start touched the running node's socket";
  }
  // A socket nobody listens on: what a killed node leaves behind.
  const int left = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const auto address = tovrel::socket_files::socket_address(socket_);
  ASSERT_EQ(::bind(left, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)), 0);
  ::close(left);
  // The file exists but refuses connections, which counts as no node running: a false value, not
  // an error.
  EXPECT_EQ(stop_running(dir_.path(), 1s).value(), false);
  auto control = Control::start(dir_.path(), stop_);
  ASSERT_TRUE(control) << control.error().message;
  EXPECT_TRUE(is_running(dir_.path()));
  control->finish();
  // `finish` has removed the socket, so this makes a plain file under its name. `start` replaces a
  // dead socket but must refuse this.
  std::ofstream(socket_) << "not a socket";
  EXPECT_EQ(Control::start(dir_.path(), stop_).error().message, socket_.string() + " is not a socket. Remove it.");
}

TEST_F(ControlSocket, IgnoresAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // An open socket of the test's own, so that the other user can reach it at all.
  ::chmod(dir_.path().c_str(), 0777);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = tovrel::socket_files::socket_address(socket_);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)), 0);
  ::chmod(socket_.c_str(), 0777);
  ASSERT_EQ(::listen(listener, 1), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The user changes before connecting because the kernel records a Unix socket peer's
    // credentials at connect time. Exit codes 2 and 3 mark a failed setup, 1 an unexpected reply.
    if (::setuid(65534) != 0) ::_exit(2);
    const int fd = connect_to(socket_);
    if (fd < 0) ::_exit(3);
    (void)!::write(fd, "stop\n", 5);
    char c = 0;
    // Closed without an answer: the end of the stream, or a reset when the line went unread.
    const ssize_t n = ::read(fd, &c, 1);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  tovrel::files::UniqueFd connection(::accept(listener, nullptr, nullptr));
  Waiters waiters;
  std::atomic<bool> stop{false};
  // Has to come before `waitpid`: the child exits only when its read ends, which takes the closing
  // of this connection.
  answer(std::move(connection), stop, waiters);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(listener);
  EXPECT_FALSE(stop.load());
  EXPECT_TRUE(waiters.connections.empty());
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// `push_gateway` stays unset so that the round trip also covers an empty optional.
ServeState sample_state() {
  ServeState state;
  state.version = "0.5.20";
  state.pid = 42;
  state.started_at = 1'700'000'000;
  state.origin = "https://100.64.0.7:8444";
  state.port = 8444;
  state.pin = std::string(43, 'p');
  state.route = "direct";
  state.bound = {"100.64.0.7:8444"};
  state.tailnet_listen = "127.0.0.1:40000";
  state.alternatives = {"node.example.ts.net"};
  state.name = "node";
  state.key_source = "file";
  return state;
}

TEST(NodeStateFile, ReadsTheRecordItWritesAndRefusesOneWithoutAKeySource) {
  tovrel::testing::TempDir dir;
  EXPECT_EQ(ServeState::load(dir.path()).value(), std::nullopt);
  const auto state = sample_state();
  std::ofstream(dir / "state.json") << state.to_json();
  auto loaded = ServeState::load(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->to_json(), state.to_json());
  EXPECT_EQ((*loaded)->push_gateway, std::nullopt);

  auto record = nlohmann::json::parse(state.to_json());
  // A record without `push_gateway` and with an unknown key still loads; only the missing
  // `key_source` below makes it invalid.
  record.erase("push_gateway");
  record["later"] = "ignored";
  std::ofstream(dir / "state.json", std::ios::trunc) << record.dump();
  EXPECT_TRUE(ServeState::load(dir.path()));
  record.erase("key_source");
  std::ofstream(dir / "state.json", std::ios::trunc) << record.dump();
  EXPECT_EQ(ServeState::load(dir.path()).error().message, (dir / "state.json").string() + " is not valid.");
}

}  // namespace
}  // namespace tovrel_relay::node::serve
