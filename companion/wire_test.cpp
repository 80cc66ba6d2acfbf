#include "companion/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::companion::wire {
namespace {

TEST(CompanionDeviceId, OnlyThirtyTwoLowerCaseHexDigitsAreAnId) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0123456789abcdef0123456789abcdef", true},
      {"ffffffffffffffffffffffffffffffff", true},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {"0123456789abcdef0123456789abcdeF", false},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789abcdef-123456789abcdef", false},
      {"", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(valid_device_id(id), valid) << id;
}

}  // namespace
}  // namespace tovrel::companion::wire
