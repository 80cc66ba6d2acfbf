/*
 * Runs the one-line server with the owner wire on a real Unix socket in a temporary folder and
 * checks what clients see: answers, size and connection limits, deadlines, thread reuse and
 * refusals. A request comes from a socat process or a raw socket, travels in an envelope to a
 * thread that plays the GUI, and its reply returns on the same connection. The server starts
 * first, because it creates the receiver the GUI thread needs, and stops first, because it calls
 * that GUI's repaint. Tests wait on the count of active connections to learn when the server has
 * taken or released one.
 */
#include "owner/socket/line_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "owner/socket/owner_wire.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::owner::socket {
namespace {

using namespace std::chrono_literals;
using wire::CommandName;
using wire::Response;

constexpr std::string_view kStatusLine = R"({"v":1,"command":{"cmd":"status"}})";

// The ids of this process's threads whose system name is `name`.
std::set<std::string> threads_named(std::string_view name) {
  std::set<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this open. The read then fails and the thread is
    // left out.
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) out.insert(task.path().filename().string());
  }
  return out;
}

// The GUI side of the tests: answers "status", keeps "show" waiting, drops "lock"
// unanswered, and can let go of its receiver. It runs a frame whenever the server repaints.
class TestGui {
 public:
  explicit TestGui(Receiver<OwnerEnvelope> receiver) : receiver_(std::move(receiver)), thread_([this] { loop(); }) {}
  ~TestGui() {
    {
      // The flag is set under the mutex so that the loop cannot miss it between testing its
      // condition and going to sleep.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // The returned function points at this object and must not be called once it is gone. The server
  // calls it from its own threads, hence the lock.
  Repaint repaint() {
    return [this] {
      {
        std::lock_guard lock(mutex_);
        frame_wanted_ = true;
      }
      wake_.notify_all();
    };
  }
  // Later sends from the server fail, which it reports as stopping. The loop also checks for the
  // missing receiver before it takes another envelope.
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_.reset();
  }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  // Holds the mutex except while waiting, so `handle` may touch `held_` directly. `handle` must
  // not call `held` or `drop_receiver`, which would lock the same mutex again.
  void loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      wake_.wait(lock, [&] { return stop_ || frame_wanted_; });
      frame_wanted_ = false;
      // Several repaints can merge into one frame, so each frame empties the channel. The server
      // queues the envelope before it repaints, so one that arrives after this loop still gets a
      // frame of its own.
      while (receiver_) {
        auto envelope = receiver_->try_receive();
        if (!envelope) break;
        handle(std::move(*envelope));
      }
    }
  }
  void handle(OwnerEnvelope envelope) {
    switch (envelope.request.command.name()) {
      case CommandName::Status: (void)envelope.reply.send(Response::success("Tovrel is running.")); break;
      // Keeping the reply leaves the server waiting until its deadline; letting it be destroyed
      // would end the wait at once as "stopped".
      case CommandName::Show: held_.push_back(std::move(envelope.reply)); break;
      case CommandName::Lock: break;  // dropped unanswered
      default: (void)envelope.reply.send(Response::error("unexpected", "The test did not expect this command."));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool frame_wanted_ = false;
  std::optional<Receiver<OwnerEnvelope>> receiver_;
  std::vector<ReplySender<Response>> held_;
  // Declared last so that the mutex, the flags and the receiver are built before the loop starts
  // using them.
  std::thread thread_;
};

// One owner socket in a fresh private folder, with its GUI.
class LineServerTest : public ::testing::Test {
 protected:
  void start(LineTimes times = {}) {
    // The server gets a lambda that looks up `repaint_` at each call, because the GUI's own
    // function exists only after the start has returned the receiver. Until then the call does
    // nothing.
    auto started = start_line<OwnerWire>(std::make_shared<const OwnerWire>(), path_, [this] { repaint_(); }, times);
    ASSERT_TRUE(started) << started.error().message;
    socket_.emplace(std::move(started->first));
    gui_.emplace(std::move(started->second));
    repaint_ = gui_->repaint();
  }
  void TearDown() override {
    // Stopping joins the acceptor while the GUI still exists. The empty function then replaces the
    // call into the GUI before the GUI is destroyed.
    socket_.reset();
    repaint_ = [] {};
    gui_.reset();
  }

  // One exchange through a real client process; returns what it printed.
  std::string socat(const std::string& input) {
    // With `-t 60` socat waits up to 60 seconds for the answer after its input has ended; its
    // default of half a second could cut off a slow one.
    auto result = tovrel::testing::run_process("/usr/bin/socat", {"-t", "60", "-", "UNIX-CONNECT:" + path_.string()},
                                               input, 120s);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out;
  }
  std::string code_of(const std::string& answer) {
    auto r = wire::read_response(answer);
    EXPECT_TRUE(r) << answer;
    return r ? r->code + ": " + r->message : "";
  }
  // A raw client connection that sends nothing.
  files::UniqueFd connect_idle() {
    files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = socket_files::socket_address(path_);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)), 0);
    return fd;
  }
  // Waits for exactly `n` and has no time limit, so a count that is never reached hangs the test.
  void await_active(std::size_t n) {
    while (socket_->active() != n) std::this_thread::yield();
  }

  tovrel::testing::TempDir dir_;
  // The "sock" folder does not exist yet, so a plain start also has to create it with mode 0700.
  std::filesystem::path path_ = dir_.path() / "sock" / "owner.sock";
  std::function<void()> repaint_ = [] {};
  std::optional<TestGui> gui_;
  std::optional<OwnerSocket> socket_;
};

TEST_F(LineServerTest, AStatusLineIsAnsweredByTheGuiThroughAPrivateSocket) {
  start();
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const std::string answer = socat(std::string(kStatusLine) + "\n");
  EXPECT_EQ(answer, "{\"ok\":true,\"code\":\"ok\",\"message\":\"Tovrel is running.\",\"data\":{\"type\":\"none\"}}\n");
}

TEST_F(LineServerTest, LinesAreBoundedAndMustEndWithANewline) {
  start();
  std::string exact(kStatusLine);
  // Pads with spaces, which JSON allows after the object, to 2,097,151 bytes; the newline makes it
  // exactly `kMaxLine`.
  exact.resize(OwnerWire::kMaxLine - 1, ' ');
  exact.push_back('\n');
  ASSERT_EQ(exact.size(), 2'097'152u);
  EXPECT_EQ(code_of(socat(exact)), "ok: Tovrel is running.");

  std::string over(kStatusLine);
  // One byte more: the server has read `kMaxLine` bytes without a newline and gives up, although
  // the newline is the very next byte.
  over.resize(OwnerWire::kMaxLine, ' ');
  over.push_back('\n');
  EXPECT_EQ(code_of(socat(over)), "bad_request: The request is too long or incomplete.");

  EXPECT_EQ(code_of(socat(std::string(kStatusLine))), "bad_request: The request is too long or incomplete.");
  EXPECT_EQ(code_of(socat("")), "bad_request: The request is too long or incomplete.");
  // Two objects on one line pass the line reader and fail in the parser, hence the other message.
  EXPECT_EQ(code_of(socat(std::string(kStatusLine) + " " + std::string(kStatusLine) + "\n")),
            "bad_request: The request is not valid owner wire JSON.");
  EXPECT_EQ(code_of(socat("{\"v\":1}\n")), "bad_request: The request is not valid owner wire JSON.");
}

TEST_F(LineServerTest, TheNinthConnectionIsBusyUntilOneOfTheEightEnds) {
  start();
  std::vector<files::UniqueFd> idle;
  // A connection takes its slot when it is accepted, before it has sent anything, so silent
  // clients are enough to fill all eight.
  for (int i = 0; i < 8; ++i) idle.push_back(connect_idle());
  await_active(8);
  // For the ninth the counter already reads 8, which is not below the limit, so the count is taken
  // back and the client gets the busy answer.
  EXPECT_EQ(code_of(socat(std::string(kStatusLine) + "\n")), "busy: Tovrel has too many command-line connections.");

  ::shutdown(idle.front().get(), SHUT_WR);  // that connection is answered and ends
  await_active(7);
  EXPECT_EQ(code_of(socat(std::string(kStatusLine) + "\n")), "ok: Tovrel is running.");
}

// A byte now and then keeps every read inside its time-out; only the deadline of the whole
// line frees the slot. Every slot held that way, another client is busy until the deadline.
TEST_F(LineServerTest, AClientThatTricklesBytesLosesItsSlotAtTheLineDeadline) {
  // A byte goes out about every 100 ms, so the 30 s read time-out never expires. Closing within
  // the loop's 10 s can then come only from the 600 ms line deadline.
  start(LineTimes{.io_timeout = 30s, .line_deadline = 600ms});
  std::vector<files::UniqueFd> slow;
  for (std::size_t i = 0; i < OwnerWire::kMaxConnections; ++i) slow.push_back(connect_idle());
  await_active(OwnerWire::kMaxConnections);
  const auto started = std::chrono::steady_clock::now();
  bool all_closed = false;
  while (!all_closed && std::chrono::steady_clock::now() - started < 10s) {
    all_closed = true;
    for (auto& fd : slow) {
      if (!fd.valid()) continue;
      // The write fails or the read sees the end once the server has let the connection go.
      pollfd readable{fd.get(), POLLIN, 0};
      // The server sends no answer when the line deadline passes, so a readable socket here means
      // it was closed. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
      // SIGPIPE that would end the test process.
      if (::send(fd.get(), "{", 1, MSG_NOSIGNAL) != 1 || ::poll(&readable, 1, 0) > 0) {
        fd.reset();
        continue;
      }
      all_closed = false;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(all_closed) << "a trickling client kept its slot";
  // The server closes the connection first and lowers its count afterwards, so a client that has
  // seen the close could still be told "busy".
  await_active(0);
  EXPECT_EQ(code_of(socat(std::string(kStatusLine) + "\n")), "ok: Tovrel is running.");
}

// The socket is private by its folder and its own mode, never by the process umask, which
// other threads rely on while they create their files.
TEST_F(LineServerTest, StartingLeavesTheProcessUmaskAlone) {
  // Reads the umask from /proc because the umask system call can only report the value by setting
  // a new one, which would disturb what is being tested.
  const auto umask_now = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("Umask:")) return line;
    return std::string();
  };
  const std::string before = umask_now();
  ASSERT_FALSE(before.empty());
  std::atomic<bool> done{false};
  std::atomic<bool> changed{false};
  std::thread watcher([&] {
    // Samples without pause while the main thread starts servers. A short change could fall
    // between two samples, so the start is repeated up to 200 times.
    while (!done)
      if (umask_now() != before) changed = true;
  });
  for (int i = 0; i < 200 && !changed; ++i) {
    // `started` is destroyed at the end of each round, which stops that server and removes its
    // socket file, so the next round can bind the same path.
    auto started = start_line<OwnerWire>(std::make_shared<const OwnerWire>(), path_, [] {});
    ASSERT_TRUE(started) << started.error().message;
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  done = true;
  watcher.join();
  EXPECT_FALSE(changed) << "the umask changed while the socket started";
}

TEST_F(LineServerTest, AConnectionThreadStaysForTheNextConnectionAndEndsWithTheServer) {
  // Linux keeps 15 characters of a thread name, so "tovrel-owner-conn" shows up as
  // "tovrel-owner-co". Threads of earlier servers may still be ending, so their ids are noted and
  // left out later.
  const std::set<std::string> before = threads_named("tovrel-owner-co");
  start();
  const auto ours = [&] {
    std::set<std::string> out;
    for (const std::string& id : threads_named("tovrel-owner-co")) {
      if (!before.contains(id)) out.insert(id);
    }
    return out;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(code_of(socat(std::string(kStatusLine) + "\n")), "ok: Tovrel is running.");
    await_active(0);
    std::this_thread::sleep_for(20ms);  // the thread counts itself free after the count drops
  }
  // Three exchanges one after another, yet a single thread: each connection found the previous
  // one's thread free.
  EXPECT_EQ(ours().size(), 1u);
  EXPECT_FALSE(threads_named("tovrel-owner-so").empty());

  socket_->stop();
  // The threads may take a moment to disappear from /proc, so this polls for about two seconds
  // before the check.
  for (int i = 0; i < 2000 && !ours().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ours().empty()) << "a free connection thread ends when the server stops";
}

TEST_F(LineServerTest, AnAnswerThatDoesNotComeInTimeIsATimeout) {
  // The GUI keeps the reply to "show" without answering, so even a deadline of zero gives a sure
  // result: no answer can win the race.
  start(LineTimes{.answer_deadline = 0ns});
  EXPECT_EQ(code_of(socat(R"({"v":1,"command":{"cmd":"show"}})" "\n")),
            "timeout: Tovrel did not answer in time. If an owner check is open, it can still finish in the app.");
}

TEST_F(LineServerTest, AGuiThatLetsGoAnswersStopped) {
  start();
  // Here the request reached the GUI and its reply was destroyed unsent. After `drop_receiver` the
  // envelope cannot even be queued, which gives the other "stopped" message.
  EXPECT_EQ(code_of(socat(R"({"v":1,"command":{"cmd":"lock"}})" "\n")),
            "stopped: Tovrel stopped before it answered. Nothing changed.");
  gui_->drop_receiver();
  EXPECT_EQ(code_of(socat(std::string(kStatusLine) + "\n")), "stopped: Tovrel is stopping. Nothing changed.");
}

TEST_F(LineServerTest, AStaleSocketFileIsReplacedAndOtherFilesAreNot) {
  std::filesystem::create_directories(path_.parent_path());
  // New folders take their mode from the umask, and the server refuses one that is not 0700.
  std::filesystem::permissions(path_.parent_path(), std::filesystem::perms::owner_all);
  {
    // Closing a bound socket leaves its file behind, which is what a crashed server would leave
    // too.
    files::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = socket_files::socket_address(path_);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(path_));
  start();
  EXPECT_EQ(code_of(socat(std::string(kStatusLine) + "\n")), "ok: Tovrel is running.");

  // The first server is still listening, so its socket is not stale and must not be taken over.
  auto second = start_line<OwnerWire>(std::make_shared<const OwnerWire>(), path_, [] {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another Tovrel broker uses this socket");

  socket_->stop();
  EXPECT_FALSE(std::filesystem::exists(path_)) << "stop removes the socket file";
  // Put there after the stop. The teardown stops the server again, but that second call returns at
  // once and does not remove this file.
  std::ofstream(path_) << "not a socket";
  auto third = start_line<OwnerWire>(std::make_shared<const OwnerWire>(), path_, [] {});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "a file that is not a socket is at the socket path");
}

TEST_F(LineServerTest, AFolderOthersCanReadIsRefused) {
  std::filesystem::create_directories(path_.parent_path());
  ::chmod(path_.parent_path().c_str(), 0755);
  // The loose mode is reported as an error, not silently tightened to 0700.
  auto started = start_line<OwnerWire>(std::make_shared<const OwnerWire>(), path_, [] {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "the socket directory must have mode 0700");
}

TEST_F(LineServerTest, APeerOfAnotherUserIsClosedWithoutAnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  start();
  // Only so that the other user can reach the socket at all: the folder and socket modes
  // already keep it out, and this checks the defence behind them.
  ::chmod(dir_.path().c_str(), 0711);
  ::chmod(path_.parent_path().c_str(), 0711);
  ::chmod(path_.c_str(), 0666);
  // Everything the child needs is made before the fork: it only makes system calls.
  const auto address = socket_files::socket_address(path_);
  const std::string line = std::string(kStatusLine) + "\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting must succeed, since the server checks the user only after accepting. Status 2
    // means the ids could not be changed, 3 that the connect failed, and 4 that an answer byte
    // arrived.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) ::_exit(3);
    (void)::write(fd, line.data(), line.size());
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    ::_exit(n <= 0 ? 0 : 4);  // closed, or reset with the unread line: no answer either way
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's connection was answered or refused at connect";
  // The server's own user is still served afterwards, so the refusal ended just that one
  // connection.
  EXPECT_EQ(code_of(socat(std::string(kStatusLine) + "\n")), "ok: Tovrel is running.");
}

}  // namespace
}  // namespace tovrel::owner::socket
