/*
 * Checks the quoting and the launch commands in two ways: against expected text, and by letting a
 * real shell read a quoted word back. The second way proves what the shell makes of the word,
 * which a comparison of strings cannot.
 */
#include "desktop/ui/agent_onboarding/host_texts.hpp"

#include <stdio.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::agent_onboarding {
namespace {

// What /bin/sh makes of the word: the test reads it back through a real shell.
std::string as_shell_reads(const std::string& word) {
  // printf with '%s' adds no line end and does not interpret the word, so the output can be
  // compared byte for byte.
  const std::string command = "printf '%s' " + word;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "(no shell)";
  std::string out;
  std::array<char, 256> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(HostTexts, LaunchCommandsQuoteTheLauncherAsOneWord) {
  struct Case {
    bool codex;
    std::string launcher, command;
  };
  const Case cases[] = {
      {true, "/opt/T/tovrel-sandbox", "'/opt/T/tovrel-sandbox' -- codex -c sandbox_mode=danger-full-access"},
      {false, "/opt/T/tovrel-sandbox",
       "MCP_TOOL_TIMEOUT=660000 '/opt/T/tovrel-sandbox' -- claude --settings '{\"sandbox\":{\"enabled\":false}}'"},
      {true, "/opt/it's here/tovrel-sandbox",
       "'/opt/it'\\''s here/tovrel-sandbox' -- codex -c sandbox_mode=danger-full-access"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch_command_with(c.codex, agents::shell_word(c.launcher)), c.command) << c.launcher;
  }
  // The folder depends on where the test program lies, so only the end is compared; the quote
  // after the name shows that the launcher was quoted.
  EXPECT_NE(launch_command(false).find("tovrel-sandbox' -- claude --settings"), std::string::npos);
}

TEST(HostTexts, APathWithQuotesAndBlanksReadsBackExactlyThroughTheShell) {
  for (const std::string path : {"/Applications/Tovrel.app/Contents/MacOS/tovrel", "/tmp/it's a \"test\"/$HOME `x`",
                                 "'", ""}) {
    EXPECT_EQ(as_shell_reads(agents::shell_word(path)), path);
  }
}

}  // namespace
}  // namespace tovrel::desktop::ui::agent_onboarding
