// Test support of the MCP tests: a JSON text read strictly, failing the test when it does
// not read.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace tovrel::agent::mcp {

inline tovrel::json::Json parse(std::string_view text) {
  auto value = tovrel::json::parse_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : tovrel::json::Json();
}

}  // namespace tovrel::agent::mcp
