/*
 * Runs host_health against real files in a temporary home directory and checks guess on sample
 * names. The fixture writes configs, hook settings and wrappers with the paths and quoting that
 * the health check compares literally. Tests that rewrite a file and ask again also exercise the
 * cache, which lasts for the whole process.
 */
#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::ui::agent_onboarding {
namespace {

namespace fs = std::filesystem;

// Replaces earlier content. The temporary stream closes at the end of its statement, so the text
// is on file before the permissions change or a test reads it.
void put(const fs::path& p, const std::string& text, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  if (exec) fs::permissions(p, fs::perms::owner_all);
}

class HostHealthFiles : public ::testing::Test {
 protected:
  // Either variable, if set in the developer's shell, would send the health check to files outside
  // the temporary directory.
  HostHealthFiles() {
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::unsetenv("CODEX_HOME");
  }
  fs::path tovrel(const std::string& name) const { return dir.path() / ".config" / "tovrel" / name; }
  // Has to match the names built in files_of: ("mcp", "claude") gives tovrel-mcp-claude.sh.
  std::string wrapper(std::string_view kind, std::string_view host) const {
    return tovrel(fmt::format("tovrel-{}-{}.sh", kind, host)).string();
  }
  // `server_extra` is raw JSON placed after the command, so it must begin with a comma. Doubled
  // braces are fmt's escape for single ones.
  void claude_config(const std::string& server_extra) {
    put(dir.path() / ".claude.json",
        fmt::format(R"({{"mcpServers":{{"tovrel":{{"command":"{}"{}}}}}}})", wrapper("mcp", "claude"), server_extra));
  }
  // `extra` goes in front of the "hooks" key and so must end with a comma.
  void claude_hooks(const std::string& extra = "") {
    put(dir.path() / ".claude" / "settings.json",
        fmt::format(R"({{{}"hooks":{{"UserPromptSubmit":[{{"hooks":[{{"type":"command","command":"'{}'"}}]}}]}}}})",
                    extra, wrapper("hook", "claude")));
  }
  void wrappers(std::string_view host) {
    put(wrapper("mcp", host), "#!/bin/sh\n", true);
    put(wrapper("hook", host), "#!/bin/sh\n", true);
  }
  // The member function `tovrel` does not hide the namespace here, because a name before :: is
  // looked up without regard to functions.
  tovrel::testing::TempDir dir;
};

TEST_F(HostHealthFiles, NothingAtAllIsNotConnected) {
  const auto h = host_health(dir.path(), false);
  EXPECT_EQ(h.state, "Not connected");
  EXPECT_EQ(h.action, "Connect…");
  EXPECT_EQ(h.detail,
            "MCP: missing/invalid; hook: missing/disabled; paths: MCP missing, hook missing; setup version: unknown; "
            "last request: no hook acknowledgement recorded; MCP unknown");
}

TEST_F(HostHealthFiles, AClaudeHostWithServerHookAndWrappersIsSetUp) {
  claude_config("");
  claude_hooks();
  wrappers("claude");
  put(tovrel("connection-claude.json"), R"({"agent_id":"7","version":"0.5.20"})");
  put(tovrel("hook-health-claude-code.json"), R"({"broker_ack_at":1700000000})");
  const auto h = host_health(dir.path(), false);
  EXPECT_EQ(h.state, "Set up · connection unverified");
  EXPECT_FALSE(h.action);
  EXPECT_EQ(h.detail,
            "MCP: installed; hook: installed; paths: MCP exists, hook exists; setup version: 0.5.20; last request: "
            "hook acknowledged at Unix 1700000000; MCP unknown");
}

TEST_F(HostHealthFiles, ADisabledServerOrHooksNeedRepair) {
  claude_config(R"(,"disabled":true)");
  claude_hooks();
  wrappers("claude");
  auto h = host_health(dir.path(), false);
  EXPECT_EQ(h.state, "Needs repair: connection missing");
  EXPECT_EQ(h.action, "Repair…");

  // The config gets shorter and the settings longer, so the sizes alone change the stamps, even if
  // the clock has not visibly moved.
  claude_config("");
  claude_hooks(R"("disableAllHooks":true,)");
  h = host_health(dir.path(), false);  // the files changed, so the answer is read again
  EXPECT_EQ(h.state, "Needs repair: hook missing");
  EXPECT_EQ(h.action, "Repair…");
}

TEST_F(HostHealthFiles, CodexReadsItsTomlAndAnOversizedFileCountsAsInvalid) {
  const fs::path config = dir.path() / ".codex" / "config.toml";
  put(config, fmt::format("model = \"o3\"\n\n[mcp_servers.tovrel]\ncommand = \"{}\"\n", wrapper("mcp", "codex")));
  // No "type" here: the check looks at the command alone.
  put(dir.path() / ".codex" / "hooks.json",
      fmt::format(R"({{"hooks":{{"UserPromptSubmit":[{{"hooks":[{{"command":"'{}'"}}]}}]}}}})", wrapper("hook", "codex")));
  wrappers("codex");
  EXPECT_EQ(host_health(dir.path(), true).state, "Set up · connection unverified");

  put(config, fmt::format("[mcp_servers.tovrel]\ncommand = \"{}\"\nenabled = false\n", wrapper("mcp", "codex")));
  EXPECT_EQ(host_health(dir.path(), true).state, "Needs repair: connection missing");

  put(config, "[mcp_servers.tovrel\ncommand = ");
  // "MCP: missing/invalid" is exactly 20 characters, so the rest of the detail line does not
  // matter.
  EXPECT_EQ(host_health(dir.path(), true).detail.substr(0, 20), "MCP: missing/invalid");

  // The trailing # turns the padding into a TOML comment. The text stays valid, and only its size,
  // just over 1 MiB, can make it fail.
  std::string big = fmt::format("[mcp_servers.tovrel]\ncommand = \"{}\"\n#", wrapper("mcp", "codex"));
  big += std::string(kMaxHostFileBytes, 'x');
  put(config, big);
  EXPECT_EQ(host_health(dir.path(), true).detail.substr(0, 20), "MCP: missing/invalid");
}

TEST(ConnectHostGuess, CodexBeforeT3BeforeClaude) {
  // Holds both "t3" and "codex", so it passes only while codex is tested first.
  EXPECT_EQ(guess("My T3 Codex"), ConnectHost::Codex);
  EXPECT_EQ(guess("t3 code"), ConnectHost::T3Code);
  EXPECT_EQ(guess("CLAUDE at work"), ConnectHost::ClaudeCode);
  EXPECT_EQ(guess(""), ConnectHost::Other);
  EXPECT_EQ(default_name(ConnectHost::Other), "Other agent");
}

}  // namespace
}  // namespace tovrel::desktop::ui::agent_onboarding
