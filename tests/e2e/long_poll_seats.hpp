// A check that the relay's long polls give their seats up as soon as their client cuts
// them: polls of one caller are sent on raw loopback sockets until one more than the seats
// answers at once, one waiting poll is cut, and the caller's next poll must wait, taking
// the cut one's seat and no more.
#pragma once

#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/socket.hpp"

namespace tovrel::testing {

namespace long_poll_seats {

using namespace std::chrono_literals;

// One poll sent on its own connection.
inline io::Socket send_poll(std::uint16_t port, const std::string& request) {
  auto socket = io::connect_tcp(io::SocketAddr::loopback_v4(port), 2000ms);
  EXPECT_TRUE(socket);
  if (!socket) return io::Socket(-1);
  EXPECT_TRUE(socket->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
  return std::move(*socket);
}

// The index of the first poll that the relay answers within `limit`, or -1.
inline int first_answered(const std::vector<io::Socket>& polls, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  for (const auto& s : polls) fds.push_back({s.fd(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), static_cast<int>(limit.count())) <= 0) return -1;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace long_poll_seats

// `request` is one whole long poll that waits (nothing it looks for is there yet); its
// caller may hold `seats` such polls at once.
inline void expect_a_cut_poll_frees_its_seat(std::uint16_t port, const std::string& request, std::size_t seats) {
  using namespace long_poll_seats;
  std::vector<io::Socket> polls;
  for (std::size_t i = 0; i <= seats; ++i) polls.push_back(send_poll(port, request));
  // The one poll that found no seat answers at once.
  const int full = first_answered(polls, 10s);
  ASSERT_GE(full, 0) << "no poll was answered at once: " << request;
  polls.erase(polls.begin() + full);
  ASSERT_EQ(first_answered(polls, 300ms), -1) << "more polls than seats were answered at once";

  // The client cuts one waiting poll, then asks again at once: the new poll waits.
  polls.front().shutdown_both();
  polls.erase(polls.begin());
  polls.push_back(send_poll(port, request));
  EXPECT_EQ(first_answered(polls, 1500ms), -1) << "the poll after a cut one was answered at once";

  // It took the cut poll's seat, and only that one: the seats are full again.
  std::vector<io::Socket> extra;
  extra.push_back(send_poll(port, request));
  EXPECT_EQ(first_answered(extra, 10s), 0) << "a poll beyond the seats waited";
  for (auto& p : polls) p.shutdown_both();
}

// `request` is one whole long poll that waits, of a kind whose one seat per device goes to
// the device's newest poll; `seated` gives the ticket of the poll in that seat (0 for none),
// higher for each poll that takes it. A second poll takes the seat and the first answers;
// after the client cut the waiting poll, its next poll takes the seat over and waits.
template <class Seated>
void expect_the_newest_poll_takes_the_seat(std::uint16_t port, const std::string& request, Seated seated) {
  using namespace long_poll_seats;
  const auto taken_after = [&](std::uint64_t ticket) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (seated() <= ticket && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return seated() > ticket;
  };
  std::vector<io::Socket> polls;
  auto before = seated();
  polls.push_back(send_poll(port, request));
  ASSERT_TRUE(taken_after(before)) << "the first poll never waited: " << request;
  before = seated();
  polls.push_back(send_poll(port, request));
  ASSERT_TRUE(taken_after(before)) << "the second poll did not take the seat: " << request;
  EXPECT_EQ(first_answered(polls, 20s), 0) << "the older poll kept waiting: " << request;

  // The client cuts the waiting poll and asks again at once, before the relay may see it.
  polls[1].shutdown_both();
  before = seated();
  std::vector<io::Socket> next;
  next.push_back(send_poll(port, request));
  ASSERT_TRUE(taken_after(before)) << "the poll after a cut one did not take the seat: " << request;
  EXPECT_EQ(first_answered(next, 0ms), -1) << "the poll after a cut one was answered without news: " << request;
  next.front().shutdown_both();
}

}  // namespace tovrel::testing
