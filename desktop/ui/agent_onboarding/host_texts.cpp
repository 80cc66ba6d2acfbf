/*
 * Builds the command lines an owner copies to start an agent host, and draws the notes that
 * present them. The launcher path is derived from the running program, quoted as one shell word
 * and put in front of the host's own arguments. after_setup_notes picks the wording for the host
 * and passes the finished command to the kit for display; nothing here runs a command.
 */
#include "desktop/ui/agent_onboarding/host_texts.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::agents {

std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'. Blanks, $ and backquotes need no
    // treatment.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string cli_path() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The bare name leaves the lookup to the shell's PATH when the link cannot be read.
  return ec || path.empty() ? std::string("tovrel") : path.string();
}

}  // namespace tovrel::desktop::ui::agents

namespace tovrel::desktop::ui::agent_onboarding {
namespace {

constexpr std::string_view kFallbackLauncher = "/Applications/Tovrel.app/Contents/MacOS/tovrel-sandbox";

void grey(std::string_view s) { said(s, kit::colour::secondary); }

}  // namespace

void said(std::string_view text, ImU32 colour) { kit::described_paragraph(text, kit::Type::Callout, colour); }

std::string sandbox_launcher() {
  std::error_code ec;
  const auto program = std::filesystem::canonical("/proc/self/exe", ec);
  // Only a failed lookup leads here; whether the launcher exists beside the program is not
  // checked.
  if (ec || !program.has_parent_path()) return std::string(kFallbackLauncher);
  return (program.parent_path() / "tovrel-sandbox").string();
}

std::string launch_command_with(bool codex, std::string_view quoted_launcher) {
  if (codex) return fmt::format("{} -- codex -c sandbox_mode=danger-full-access", quoted_launcher);
  // fmt reads doubled braces as literal ones, so the shell receives {"sandbox":{"enabled":false}}
  // as one quoted argument.
  return fmt::format("MCP_TOOL_TIMEOUT=660000 {} -- claude --settings '{{\"sandbox\":{{\"enabled\":false}}}}'",
                     quoted_launcher);
}

std::string launch_command(bool codex) { return launch_command_with(codex, agents::shell_word(sandbox_launcher())); }

void after_setup_notes(ConnectHost host) {
  if (host == ConnectHost::Other) return;
  // No return here: T3 Code goes on to the Claude Code notes and command, because codex is false
  // for it.
  if (host == ConnectHost::T3Code) {
    grey("T3 Code starts Claude Code with these settings. For Codex sessions, connect Codex too.");
  }
  const bool codex = host == ConnectHost::Codex;
  grey(fmt::format("Configuration saved. Start {} in the Tovrel sandbox with the command below. Keep Tovrel "
                   "open and the vault unlocked. Connection and first use still need verification.",
                   codex ? "Codex" : "Claude Code"));
  grey(codex ? "Use /hooks to trust the Tovrel hook, and /mcp to check the connection. A question waits up to 5 "
               "minutes for you; the setup gives Codex a tool time-out of 660 seconds."
             : "Use /mcp to check the connection. A question waits up to 5 minutes for you, so start Claude Code with "
               "a tool time-out of at least 660 seconds:");
  (void)kit::command_block(launch_command(codex));
  grey("For owner CLI commands, install the links in Settings > Tools. In this terminal, add them to PATH:");
  (void)kit::command_block(R"(export PATH="$HOME/.local/bin:$PATH")");
  grey("For future zsh terminals, run the following once (use ~/.bashrc for Bash):");
  (void)kit::command_block(R"(printf '%s\n' 'export PATH="$HOME/.local/bin:$PATH"' >> "$HOME/.zshrc")");
}

}  // namespace tovrel::desktop::ui::agent_onboarding
