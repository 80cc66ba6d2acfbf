/*
 * Checks the manual MCP configuration twice: as exact text for plain values, and by a round trip
 * through the strict JSON parser for a path that needs escapes.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "desktop/ui/agents_page/fresh_token.hpp"

namespace tovrel::desktop::ui::agents {
namespace {

TEST(FreshToken, ManualConfigIsSortedIndentedJsonOfTheCommandAndToken) {
  const SecretText text = manual_config_text("/opt/Tovrel.app/Contents/MacOS/tovrel-mcp", "tvr_agent_abc");
  EXPECT_EQ(text.view(),
            "{\n  \"mcpServers\": {\n    \"tovrel\": {\n      \"command\": \"/opt/Tovrel.app/Contents/MacOS/tovrel-mcp\",\n"
            "      \"env\": {\n        \"TOVREL_AGENT_TOKEN\": \"tvr_agent_abc\"\n      }\n    }\n  }\n}");
  // A path with quotes, backslashes and controls still reads back exactly.
  const std::string odd = "/tmp/a \"b\"\\c\n\x01";
  const SecretText escaped = manual_config_text(odd, "t");
  auto parsed = json::parse_strict(escaped.view());
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["mcpServers"]["tovrel"]["command"], odd);
  EXPECT_EQ((*parsed)["mcpServers"]["tovrel"]["env"]["TOVREL_AGENT_TOKEN"], "t");
  // Holds for the full path and for the bare word alike.
  EXPECT_NE(mcp_command().find("tovrel-mcp"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::desktop::ui::agents
