/*
 * Runs curl inside a real BwrapSandbox and compares what it gets from the proxy's port with what
 * it gets from a server on the host's loopback. UnixAnswer plays the proxy: it accepts on the Unix
 * socket, receives the client's connection as a passed descriptor and answers over that
 * descriptor. A second test needs no bwrap and checks the refusal text.
 */
#include "platform/sandbox.hpp"

#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/loopback_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;

// Takes the connection that the forwarder hands over on a Unix socket and answers one HTTP
// request on it, as the run proxy would.
class UnixAnswer {
 public:
  explicit UnixAnswer(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // The socket already listens here, so a client that connects before the thread reaches accept
    // waits in the backlog. One connection is served, then the thread ends.
    thread_ = std::thread([this] {
      int local = ::accept(fd_, nullptr, nullptr);
      if (local < 0) return;
      int c = take_handed(local);
      ::close(local);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      // The length counts the body alone: "via the proxy" is 13 bytes.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\nvia the proxy";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~UnixAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // When the test skips, no client ever comes; the shutdown above wakes the blocked accept, and
    // without it this join would hang.
    thread_.join();
  }

 private:
  // The one descriptor that came with the forwarder's byte, or -1.
  static int take_handed(int local) {
    char byte = 0;
    iovec iov{&byte, 1};
    // CMSG_SPACE counts the header and padding around the one int, and the alignment lets the
    // buffer be read as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(local, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }

  int fd_ = -1;
  std::thread thread_;
};

TEST(BwrapSandbox, TheProxyIsTheOnlyWayOut) {
  BwrapSandbox sandbox({}, TOVREL_TEST_FORWARDER);
  testing::TempDir dir;
  auto socket = dir / "proxy.sock";
  UnixAnswer proxy(socket);
  testing::LoopbackServer outside([](testing::Exchange& ex) { ex.answer = "HTTP/1.1 200 OK\r\n\r\noutside"; });
  // Port 4999 is on the namespace's own loopback; the second port belongs to the host's loopback,
  // which is a different one. The bare echo ends the first line, as the proxy's body has no
  // newline.
  std::string script =
      "curl -s --max-time 5 http://127.0.0.1:4999/; echo; "
      "curl -s --max-time 5 http://127.0.0.1:" + std::to_string(outside.port()) + "/ || echo blocked";
  auto cmd = sandbox.confine({socket, 4999, dir.path()}, "sh", {"-c", script}, dir.path());
  if (!cmd.has_value()) GTEST_SKIP() << cmd.error();
  auto result = testing::run_process(cmd->program, cmd->args);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "via the proxy\nblocked\n");
  // "blocked" would also be printed if curl failed for another reason, so the server's own count
  // is checked.
  EXPECT_EQ(outside.connections(), 0);
}

TEST(BwrapSandbox, MissingBubblewrapRefusesToStart) {
  BwrapSandbox sandbox("/nonexistent/bwrap");
  auto cmd = sandbox.confine({"/tmp/x.sock", 4000, "/tmp"}, "true", {}, "/tmp");
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error(),
            "The run's network could not be confined: bubblewrap (bwrap) is not installed. Install the bubblewrap "
            "package.");
}

}  // namespace
}  // namespace tovrel::platform
