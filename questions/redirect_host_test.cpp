/*
 * Runs a table of host texts through is_local_redirect_host and compares each verdict with the
 * expected one.
 */
#include "questions/redirect_host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrel::questions::envelope {
namespace {

TEST(LocalRedirectHost, ThisComputerOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},       {"app.localhost", true},       {"localhost..", true},
      {"LOCALHOST.", true},      {"127.0.0.1", true},           {"127.255.0.9", true},
      {"0.0.0.0", true},         {"[::1]", true},               {"::1", true},
      {"[::]", true},            {"[::ffff:127.0.0.1]", true},  {"localhost:8080", false},
      {"mylocalhost", false},    {"10.0.0.1", false},           {"[::2]", false},
      {"[::ffff:10.0.0.1]", false}, {"[::1", false},            {"", false},
      {"...", false},            {"127.0.0.1:80", false},       {"[::127.0.0.1]", false},
  };
  // Streaming the host names the row that failed.
  for (const auto& [host, local] : cases) EXPECT_EQ(is_local_redirect_host(host), local) << host;
}

}  // namespace
}  // namespace tovrel::questions::envelope
