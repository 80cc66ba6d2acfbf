/*
 * Draws the sheet that hands a new agent token to its host, and builds the texts that carry the
 * token. `draw_fresh_token` runs once per frame and picks its content from the view: for another
 * kind of host, the token and its JSON configuration; otherwise the setup picker, the result of
 * the last run and the foldable manual steps. It starts no setup itself but returns the action the
 * owner clicked. The picked host and the open folds live in app state, so they last between
 * frames, while the token comes in with each view.
 */
#include "desktop/ui/agents_page/fresh_token.hpp"

#include <imgui.h>

#include <array>
#include <filesystem>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "desktop/ui/agent_onboarding/host_texts.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "owner/flows/owner_flows.hpp"

namespace tovrel::desktop::ui::agents {
namespace {

using agent_onboarding::ConnectHost;
using agent_onboarding::said;

// The fold for other hosts keeps its open state in `UiState` under this key, unlike "Advanced
// setup", whose flag sits in the onboarding memory.
constexpr std::string_view kManualKey = "manual-mcp-config";

constexpr std::array<std::pair<std::uint8_t, std::string_view>, 2> kSetupHosts{{
    {agent_setup::kClaudeCode, "Claude Code"},
    {agent_setup::kCodex, "Codex"},
}};

// Any value but `kCodex` reads as Claude Code, and `manual_steps` splits the same way. A third
// entry in `kSetupHosts` would need both changed.
std::string_view setup_label(std::uint8_t host) { return host == agent_setup::kCodex ? "Codex" : "Claude Code"; }

// Appends `text` as a JSON string; the escapes are built in place, so no copy of a
// secret is made outside the buffer.
void json_string(SecretText& out, std::string_view text) {
  out.append("\"");
  for (const char c : text) {
    // Plain char may be signed. Without the cast, UTF-8 bytes from 0x80 up could be negative, pass
    // the test for controls and index `hex` out of range.
    const auto u = static_cast<unsigned char>(c);
    // The named escapes must come before the range test, since newline, return and tab are below
    // 0x20 too.
    if (c == '"') out.append("\\\"");
    else if (c == '\\') out.append("\\\\");
    else if (c == '\n') out.append("\\n");
    else if (c == '\r') out.append("\\r");
    else if (c == '\t') out.append("\\t");
    else if (u < 0x20) {
      constexpr char hex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0xF]};
      out.append(std::string_view(esc, 6));
    } else {
      out.append(std::string_view(&c, 1));
    }
  }
  out.append("\"");
}

void grey(std::string_view s) { said(s, kit::colour::secondary); }

// The secret in monospace, not selectable: it leaves only through the copy button.
void secret_block(std::string_view shown, std::string_view access) {
  kit::FrameLook box;
  box.fill = kit::colour::code;
  box.radius = 6;
  box.left = box.right = 10;
  box.top = box.bottom = 8;
  kit::frame(box, [&] {
    const kit::Response r = kit::label_wrapped(kit::text(shown, kit::Type::Plain));
    kit::describe(r, kit::Role::Label, access);  // never the secret itself
  });
}

// Callers hand over a fresh clone in every frame, clicked or not. Only a click moves it on to the
// clipboard; otherwise it ends with this call.
void copy_button(AppHost& app, std::string_view label, SecretText value) {
  if (!kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small).clicked)
    return;
  if (app.copy_concealed(std::move(value), kTokenCopySeconds))
    app.set_ok(fmt::format("Copied. Clears in {} seconds if the clipboard still holds Tovrel's copy.", kTokenCopySeconds));
  else
    app.set_err(owner_check::kCopyFailed);
}

void token_block(AppHost& app, const SecretText& token) {
  kit::label(kit::text("Token", kit::Type::Caption).color(kit::colour::secondary));
  secret_block(token.view(), "Token");
  copy_button(app, "Copy Token", token.clone());
}

// The sheet can show two pickers at once, both writing the same setup host, so each needs its own
// id.
bool host_picker(std::string_view id, std::uint8_t& setup_host) {
  return kit::picker(kit::id_of(id), setup_host, std::span<const std::pair<std::uint8_t, std::string_view>>(kSetupHosts),
                     setup_label(setup_host), 200)
      .changed;
}

// The Terminal steps of "Advanced setup": the token goes through a hidden read, never the
// command line.
// A command block and its button that copies the command as shown; a command holds no secret.
void command(AppHost& app, std::string_view id, const std::string& text) {
  // The blocks on the sheet share the button label "Copy Command". The pushed id keeps their ImGui
  // ids apart, and passing both ends means the view needs no closing zero.
  ImGui::PushID(id.data(), id.data() + id.size());
  (void)kit::command_block(text);
  if (kit::button_named(std::nullopt, "Copy Command", std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small)
          .clicked) {
    // This is the plain clipboard call, with no timed clearing as in `copy_button`, so text with a
    // token must not come through here.
    ImGui::SetClipboardText(text.c_str());
    app.set_ok("The command is copied. Paste it in Terminal.");
  }
  ImGui::PopID();
}

void manual_steps(AppHost& app, std::uint8_t& setup_host) {
  (void)host_picker("setup-host", setup_host);
  // Read after the picker has run, so a new choice changes the steps below in the same frame.
  const bool codex = setup_host == agent_setup::kCodex;
  const std::string_view label = setup_label(setup_host);
  grey(fmt::format("First, install {}. Make sure `{} --version` works in Terminal.", label, codex ? "codex" : "claude"));
  grey("1. Open Terminal. Run this command. Paste the token when Terminal waits, then press Return. The token is hidden "
       "as you type.");
  // `-r` keeps backslashes in the token as typed, `-s` hides the input, and `printf '%s'` pipes it
  // on without a newline. The last line drops the variable from the shell. The program path is
  // quoted, so a space in it does not split the command.
  command(app, "setup",
          fmt::format("read -r -s TOVREL_SETUP_TOKEN\nprintf '%s' \"$TOVREL_SETUP_TOKEN\" | {} setup {} "
                      "--token-stdin --write\nunset TOVREL_SETUP_TOKEN",
                      shell_word(cli_path()), codex ? "codex" : "claude"));
  grey("This writes the MCP server and prompt hook settings. It does not check the connection. Tovrel keeps a copy of "
       "changed settings.");
  grey(codex ? "2. Restart Codex. Use /hooks to trust the Tovrel hook. Check the Tovrel server with /mcp."
             : "2. Restart Claude Code. Use /mcp to check that Tovrel is connected.");
  grey("3. In your project folder, start the host with this command. A question waits up to 5 minutes for you, so the "
       "host waits at least 660 seconds for a tool.");
  command(app, "launch", agent_onboarding::launch_command(codex));
  grey("Optional, more protection: start the host in the Tovrel sandbox. It uses the Tovrel sandbox instead of the "
       "host's inner sandbox. Your host approval prompts stay active.");
  command(app, "sandboxed", agent_onboarding::launch_command_with(codex, shell_word(sandbox_beside_program())));
  grey("4. Ask the agent to use a credential. The bouncer decides; when it asks you, the question shows in Decisions.");
}

}  // namespace

// The error code overload reports a failed link read instead of throwing, and the bare word then
// leaves the lookup to the host. A program at /opt/tovrel/bin/tovrel gives
// /opt/tovrel/bin/tovrel-mcp.
std::string mcp_command() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path()) return "tovrel-mcp";
  return (program.parent_path() / "tovrel-mcp").string();
}

std::string sandbox_beside_program() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path()) return "tovrel-sandbox";
  return (program.parent_path() / "tovrel-sandbox").string();
}

// The text is joined by hand, so the key order is the order of these calls, and a new key must be
// put in its sorted place. Only the two values need escaping; the keys are fixed.
SecretText manual_config_text(std::string_view command, std::string_view token) {
  SecretText out;
  out.append("{\n  \"mcpServers\": {\n    \"tovrel\": {\n      \"command\": ");
  json_string(out, command);
  out.append(",\n      \"env\": {\n        \"TOVREL_AGENT_TOKEN\": ");
  json_string(out, token);
  out.append("\n      }\n    }\n  }\n}");
  return out;
}

void manual_config(AppHost& app, const SecretText& token) {
  SecretText config = manual_config_text(mcp_command(), token.view());  // wiped when it goes out of scope
  secret_block(config.view(), "Manual MCP configuration");
  copy_button(app, "Copy Configuration", config.clone());
  grey("Add this server to your host. Keep the token private. Give the host a tool time-out of at least 660 seconds: a "
       "question waits up to 5 minutes for you. Manual MCP setup does not install the prompt hook.");
}

FreshTokenAction draw_fresh_token(AppHost& app, const FreshTokenView& view) {
  auto& memory = app.onboarding();
  const bool running = view.running;
  // A run counts as done only when it ended and holds a value. A failed one stays undone, so the
  // picker and the Connect button remain for another try.
  const bool done = view.outcome && view.outcome->outcome.has_value();
  const bool other = view.host == ConnectHost::Other;
  FreshTokenAction action = FreshTokenAction::None;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  kit::sheet_title(fmt::format("Connect {}", view.agent_name),
                   other ? std::string_view("Use this token in the host. Tovrel shows it one time.")
                         : std::string_view("Tovrel saves the settings of the host. There is nothing else to set."));
  kit::sheet_body([&] {
    if (view.replaced) grey("The old token does not work. Save the new settings for your host.");
    if (other) {
      token_block(app, view.token);
      manual_config(app, view.token);
      grey("For the command line on another computer, set TOVREL_AGENT_TOKEN to this token.");
      // Leaves only the body lambda: the buttons are still drawn and the pushed style is still
      // popped.
      return;
    }
    if (!done) {
      // The host cannot change during a run; the picker in the manual steps is locked the same
      // way.
      ImGui::BeginDisabled(running);
      (void)host_picker("fresh-setup-host", memory.setup_host);
      ImGui::EndDisabled();
      grey("Tovrel keeps a copy of changed host settings. This step does not check the connection.");
      if (running) {
        (void)kit::spinner(16);
        ImGui::SameLine(0, 8);
        grey("Please wait. Tovrel saves the host settings.");
      }
      if (view.outcome && !view.outcome->outcome) said(view.outcome->outcome.error(), kit::colour::error);
    } else {
      said("Connection settings saved.", kGreen);
      agent_onboarding::after_setup_notes(view.host);
      grey("Saved settings do not prove a connection. Check it in the host.");
    }
    kit::space(12);
    (void)kit::disclosure(memory.advanced_open, "Advanced setup");
    // While the fold is closed, the token is neither drawn nor cloned for the copy button.
    if (!memory.advanced_open) return;
    grey("Tovrel shows this token one time. Keep it private.");
    token_block(app, view.token);
    ImGui::BeginDisabled(running);
    // Shares its host with the picker above, so a choice in either one also renames the Connect
    // button.
    manual_steps(app, memory.setup_host);
    ImGui::EndDisabled();
    UiState& ui = app.ui_state();
    // The fold works on a local copy, which is written back only when it changed.
    bool manual_open = ui.is_expanded(kManualKey);
    if (kit::disclosure(manual_open, "Other hosts: manual MCP configuration").changed) {
      ui.set_expanded(kManualKey, manual_open);
    }
    if (manual_open) manual_config(app, view.token);
    // After a successful run the Done button below closes the sheet; until then this is the way
    // out for an owner who set up the host by hand.
    if (!done) {
      ImGui::BeginDisabled(running);
      if (kit::button_named(std::nullopt, "I saved the token", std::nullopt, kit::ButtonRole::Secondary, 0,
                            kit::ButtonSize::Small)
              .clicked)
        action = FreshTokenAction::Done;
      ImGui::EndDisabled();
    }
  });
  kit::sheet_buttons([] {}, [&] {
    // Another kind of host has no setup to run here, so it gets Done at once.
    if (done || other) {
      if (kit::alert_default_button("Done").clicked) action = FreshTokenAction::Done;
      return;
    }
    ImGui::BeginDisabled(running);
    // Returns `Retry` for a first run too; the sheet does not tell it from a later one.
    if (kit::button_named(std::nullopt, fmt::format("Connect {}", setup_label(memory.setup_host)), std::nullopt,
                          kit::ButtonRole::Primary, 0, kit::ButtonSize::Regular)
            .clicked)
      action = FreshTokenAction::Retry;
    ImGui::EndDisabled();
  });
  ImGui::PopStyleVar();
  return action;
}

}  // namespace tovrel::desktop::ui::agents
