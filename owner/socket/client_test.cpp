/*
 * Checks the client end of the owner socket: the path it picks, the exact request bytes it sends,
 * how strictly it reads the answer line, and how failures are sorted into kinds with fixed texts.
 * Where an answer is needed, a one-shot server runs on a thread of the same process while the test
 * thread calls `send`. Its listener exists before that thread starts, and the request it recorded
 * may be read only after the thread is joined. The test about another user forks instead, because
 * a user id belongs to a whole process.
 */
#include "owner/socket/client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/socket_files.hpp"
#include "common/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::owner::client {
namespace {

using testing::TempDir;
using wire::Command;
using wire::CommandName;

// Listening starts before this returns, so a client may connect at once: the kernel queues it
// until someone accepts. The path must be free, since bind fails on an existing file, and the file
// stays after the descriptor is closed.
files::UniqueFd listen_at(const std::filesystem::path& path) {
  files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = socket_files::socket_address(path);
  EXPECT_TRUE(address);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

std::string read_until_newline(int fd) {
  std::string got;
  char chunk[65536];
  // Looks only at the last byte received, which is enough for a client that sends a single line. A
  // close or an error ends the loop too and returns what came so far, possibly nothing.
  while (got.empty() || got.back() != '\n') {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// One connection: reads the request line, writes `answer` as given and closes.
class FakeApp {
 public:
  // The thread uses `this`, so the object must stay where it was built. It starts in the
  // constructor body, after all the members exist.
  FakeApp(const std::filesystem::path& path, std::string answer) : listener_(listen_at(path)) {
    thread_ = std::thread([this, answer = std::move(answer)] {
      files::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
      if (!conn) return;
      request_ = read_until_newline(conn.get());
      (void)!::write(conn.get(), answer.data(), answer.size());
    });
  }
  // The join waits for the thread, which sits in accept until a client comes. A test that builds
  // this object must therefore connect to it once, or it hangs here.
  ~FakeApp() {
    if (thread_.joinable()) thread_.join();
  }
  // The join is what makes reading `request_` free of a race. It can be called once per object:
  // joining a second time throws `std::system_error`.
  const std::string& request() {
    thread_.join();
    return request_;
  }

 private:
  files::UniqueFd listener_;
  std::thread thread_;
  std::string request_;
};

constexpr std::string_view kOk = R"({"ok":true,"code":"ok","message":"Tovrel is running.","data":{"type":"none"}})";

TEST(OwnerClient, TheSocketPathComesFromTheEnvironmentOrTheDataDirectory) {
  testing::TempHome home;
  {
    testing::ScopedEnv env("TOVREL_OWNER_SOCKET", "");
    EXPECT_EQ(default_socket_path(), std::filesystem::path(std::getenv("HOME")) / ".local" / "share" / "tovrel" / "owner.sock");
  }
  testing::ScopedEnv env("TOVREL_OWNER_SOCKET", "rel/owner.sock");
  // A relative path comes back as given, not resolved against the working directory.
  EXPECT_EQ(default_socket_path(), std::filesystem::path("rel/owner.sock"));
}

TEST(OwnerClient, AnExchangeSendsOneLineWithoutASessionKeyAndReadsTheAnswer) {
  TempDir dir;
  const auto path = dir / "owner.sock";
  {
    // The second line must be ignored: the answer ends at the first newline, and what follows it
    // does not make the answer invalid.
    FakeApp app(path, std::string(kOk) + "\n{\"trailing\":1}\n");
    auto answer = send(path, std::nullopt, Command(CommandName::Status));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->message, "Tovrel is running.");
    EXPECT_EQ(app.request(), "{\"v\":1,\"command\":{\"cmd\":\"status\"}}\n");
  }
  // The first server's socket file is still there after its descriptor closed, and binding to the
  // same path would fail.
  std::filesystem::remove(path);
  FakeApp app(path, std::string(kOk) + "\n");
  ASSERT_TRUE(send(path, std::string_view("tovrel_cli_abc"), Command(CommandName::Lock)));
  EXPECT_EQ(app.request(), "{\"v\":1,\"session\":\"tovrel_cli_abc\",\"command\":{\"cmd\":\"lock\"}}\n");
}

TEST(OwnerClient, AnswersAreReadStrictlyAndRefusalsComeBackAsResponses) {
  struct Case {
    std::string answer;
    bool bad;
  };
  // The server adds nothing to these strings, so each case carries its own line ending. `code` and
  // `message` are both required and a null code does not count, while a carriage return before the
  // line feed is accepted. A refusal with `ok` false is still a well-formed answer.
  const std::vector<Case> cases = {
      {"", true},
      {std::string(kOk), true},  // no line feed
      {std::string(kOk) + " x\n", true},
      {R"({"ok":true,"message":"m"})" "\n", true},
      {R"({"ok":true,"code":"ok"})" "\n", true},
      {R"({"ok":true,"code":null,"message":"m"})" "\n", true},
      {R"({"ok":true,"code":"ok","message":"m"})" "\r\n", false},
      {R"({"ok":false,"code":"busy","message":"Tovrel has too many command-line connections.","data":{"type":"none"}})" "\n",
       false},
  };
  for (const auto& c : cases) {
    // A new folder each round, so that bind never meets the socket file of the round before.
    TempDir dir;
    FakeApp app(dir / "owner.sock", c.answer);
    auto answer = send(dir / "owner.sock", std::nullopt, Command(CommandName::Status));
    if (c.bad) {
      ASSERT_FALSE(answer) << c.answer;
      EXPECT_TRUE(std::holds_alternative<BadResponse>(answer.error().kind)) << c.answer;
      EXPECT_EQ(answer.error().message(), "Tovrel sent a response that is not valid.");
    } else {
      ASSERT_TRUE(answer) << c.answer << answer.error().message();
      EXPECT_TRUE(std::holds_alternative<wire::NoData>(answer->data));
    }
  }
  TempDir dir;
  // Relies on the busy refusal being the last entry of `cases`; a new case belongs above it.
  FakeApp app(dir / "owner.sock", std::string(cases.back().answer));
  auto busy = send(dir / "owner.sock", std::nullopt, Command(CommandName::Status));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->ok);
  EXPECT_EQ(busy->code, "busy");
}

TEST(OwnerClient, NoListenerIsNotRunningAndOtherConnectFailuresAreIo) {
  TempDir dir;
  const auto missing = dir / "owner.sock";
  auto none = send(missing, std::nullopt, Command(CommandName::Status));
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().not_running());
  EXPECT_EQ(none.error().message(), "Cannot connect to the Tovrel owner socket " + missing.string() +
                                        ": No such file or directory (os error 2). Check the socket path. If Tovrel "
                                        "is closed, open Tovrel.app, then try again.");

  { auto left_over = listen_at(missing); }  // closed: the file stays with nobody listening
  // With the file present but no listener, connect fails with ECONNREFUSED instead of ENOENT. Both
  // must count as "not running".
  auto stale = send(missing, std::nullopt, Command(CommandName::Status));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().not_running());
  EXPECT_NE(stale.error().message().find("Connection refused (os error 111)"), std::string::npos);

  std::ofstream(dir / "file") << "x";
  // A regular file in the middle of the path gives ENOTDIR. That says nothing about whether the
  // app runs, so it is sorted as `Io`.
  auto not_dir = send(dir / "file" / "owner.sock", std::nullopt, Command(CommandName::Status));
  ASSERT_FALSE(not_dir);
  ASSERT_TRUE(std::holds_alternative<Io>(not_dir.error().kind));
  EXPECT_EQ(not_dir.error().message(), "The connection to Tovrel failed: Not a directory (os error 20)");

  // `sun_path` holds 108 bytes on Linux, so a name of 120 characters cannot fit, whatever folder
  // precedes it.
  auto too_long = send(dir / std::string(120, 'x'), std::nullopt, Command(CommandName::Status));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(std::holds_alternative<Io>(too_long.error().kind));
}

// A backup command whose request JSON is exactly `size` bytes.
Command backup_of_size(std::size_t size) {
  // The JSON around an empty path is 44 bytes, and each 'p' adds exactly one because it needs no
  // escape. For `size` 100 the path gets 56 letters. A `size` below 44 would wrap around in the
  // unsigned subtraction.
  const std::size_t frame = std::string_view(R"({"v":1,"command":{"cmd":"backup","path":""}})").size();
  Command c(CommandName::Backup);
  EXPECT_TRUE(c.set("path", std::string(size - frame, 'p')));
  return c;
}

TEST(OwnerClient, TheLongestRequestIsTwoMebibytesWithItsLineFeed) {
  TempDir dir;
  const auto path = dir / "owner.sock";
  auto refused = send(path, std::nullopt, backup_of_size(kMaxRequestJson + 1));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<TooLarge>(refused.error().kind));  // before connecting: no socket exists
  EXPECT_EQ(refused.error().message(), "The request is too large.");

  FakeApp app(path, std::string(kOk) + "\n");
  ASSERT_TRUE(send(path, std::nullopt, backup_of_size(kMaxRequestJson)));
  // The longest JSON is 2,097,151 bytes, and its line feed brings the request to 2,097,152.
  EXPECT_EQ(app.request().size(), 2u * 1024 * 1024);
}

TEST(OwnerClient, ASocketServedByAnotherUserIsNeverWrittenTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  TempDir dir;
  // The child creates the socket file after it has given up root, so the folder must be writable
  // for other users.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const auto path = dir / "owner.sock";
  // The child writes one byte here once it listens, which keeps the parent from connecting too
  // early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit status 3 means the setup failed, 4 that the read did not end in a plain close, and 0
    // that the client closed without sending.
    if (::setuid(65534) != 0) ::_exit(3);
    files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    const auto address = socket_files::socket_address(path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) ::_exit(3);
    ::listen(fd.get(), 1);
    (void)!::write(ready[1], "r", 1);
    const int conn = ::accept(fd.get(), nullptr, nullptr);
    char byte = 0;
    ::_exit(::read(conn, &byte, 1) == 0 ? 0 : 4);  // the client must close without a byte
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // A session key is passed so that the request would carry a secret if anything were written.
  auto answer = send(path, std::string_view("tovrel_cli_secret"), Command(CommandName::Status));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(answer);
  ASSERT_TRUE(std::holds_alternative<Io>(answer.error().kind));
  EXPECT_EQ(answer.error().message(),
            "The connection to Tovrel failed: the owner socket is served by another user (uid 65534). Nothing was sent.");
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tovrel::owner::client
