/*
 * Runs a RequestLineReader on one end of a real socket pair while a second thread writes to the
 * other. send_and_close starts that thread, which half-closes once its text is out, so that the
 * reader meets the end of input. The test reads on its own thread and then calls join, which must
 * happen before TearDown closes the descriptor the writer sends on.
 */
#include "agent/request_lines.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "agent/wire.hpp"

namespace tovrel::agent::wire {
namespace {

using Status = RequestLineReader::Status;

// A connected socket pair: the test writes as the client, the reader reads as the broker.
class Connection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    if (fds_[0] >= 0) ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Writes on its own thread, so that a write larger than the socket buffer cannot block.
  void send_and_close(std::string text) {
    writer_ = std::thread([this, text = std::move(text)] {
      std::string_view left = text;
      while (!left.empty()) {
        const ssize_t n = ::send(fds_[0], left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(fds_[0], SHUT_WR);
    });
  }
  void join() {
    if (writer_.joinable()) writer_.join();
  }
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

std::string line_of(std::size_t bytes_with_lf, char fill = 'x') { return std::string(bytes_with_lf - 1, fill) + "\n"; }

TEST_F(Connection, LinesUpToTheLimitAreRead) {
  // kMaxRequestLine counts the line feed, so the third line holds kMaxRequestLine - 1 characters
  // plus its line feed and just fits.
  send_and_close("{\"a\":1}\n{\"b\":2}\n" + line_of(kMaxRequestLine));
  RequestLineReader reader(fds_[1]);
  auto first = reader.next();
  ASSERT_EQ(first.status, Status::Line);
  EXPECT_EQ(first.line, "{\"a\":1}");
  auto second = reader.next();
  ASSERT_EQ(second.status, Status::Line);
  EXPECT_EQ(second.line, "{\"b\":2}");
  auto longest = reader.next();
  ASSERT_EQ(longest.status, Status::Line);
  EXPECT_EQ(longest.line.size(), kMaxRequestLine - 1);
  EXPECT_EQ(reader.next().status, Status::CleanEnd);
  join();
}

TEST_F(Connection, OneByteOverTheLimitIsRefused) {
  send_and_close(line_of(kMaxRequestLine + 1));
  RequestLineReader reader(fds_[1]);
  EXPECT_EQ(reader.next().status, Status::TooLongOrIncomplete);
  ::close(fds_[1]);  // the broker ends the connection after its answer
  // The close above makes a blocked send fail, which lets the writer end. The new socket gives
  // TearDown a valid descriptor to close instead of one already closed.
  fds_[1] = ::socket(AF_UNIX, SOCK_STREAM, 0);
  join();
}

TEST_F(Connection, PeerEndingInsideALineIsIncomplete) {
  // The second request has no line feed when the writer shuts down, so it must not be handed out
  // as a line.
  send_and_close("{\"v\":0}\n{\"v\":");
  RequestLineReader reader(fds_[1]);
  EXPECT_EQ(reader.next().status, Status::Line);
  EXPECT_EQ(reader.next().status, Status::TooLongOrIncomplete);
  join();
}

TEST_F(Connection, ConsumedLinesAreWiped) {
  send_and_close("{\"token\":\"tovrel_agt_secret\"}\nnext\n");
  RequestLineReader reader(fds_[1]);
  auto first = reader.next();
  ASSERT_EQ(first.status, Status::Line);
  // The address is kept to look at the same bytes after wipe_line, which relies on line pointing
  // into storage that the reader keeps.
  const char* where = first.line.data();
  const std::size_t size = first.line.size();
  reader.wipe_line();
  EXPECT_EQ(std::string(where, size), std::string(size, '\0'));
  auto second = reader.next();
  ASSERT_EQ(second.status, Status::Line);
  EXPECT_EQ(second.line, "next");
  join();
}

}  // namespace
}  // namespace tovrel::agent::wire
