/*
 * Checks the lookup against a real listener of this process: port 0 lets the kernel pick a free
 * port, whose uid and process group must be this process's, and once it is closed no listener may
 * be found.
 */
#include "platform/port_owner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "common/socket.hpp"

namespace tovrel::platform {
namespace {

TEST(PortOwners, ALoopbackListenerIsThisUsersAndThisProcessGroups) {
  auto listener = io::listen_loopback(io::SocketAddr::loopback_v4(0));
  ASSERT_TRUE(listener.has_value());
  const auto port = listener->local_addr()->port();
  const auto found = ProcPortOwners().listener(port);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->uid, ::getuid());
  EXPECT_NE(std::find(found->groups.begin(), found->groups.end(), ::getpgrp()), found->groups.end());
  listener->close();
  EXPECT_FALSE(ProcPortOwners().listener(port).has_value());
}

}  // namespace
}  // namespace tovrel::platform
