/*
 * Shows a newly made agent token together with the JSON that a host needs to start the MCP server
 * with it. While the app holds a token, draw_fresh_token draws the sheet each frame; the token
 * goes to secret_block for display, to copy_button as a clone, and to manual_config, which builds
 * the JSON and treats it in the same way. Pressing Done resets the app's token, so the next frame
 * draws nothing.
 */
#include "desktop/ui/agents/fresh_token.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "desktop/ui/agents/agents_page.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/sidebar/sidebar.hpp"
#include "owner/flows/owner_flows.hpp"

namespace tovrel::desktop::ui::agents {
namespace {

constexpr std::string_view kConnected = "The agent is connected. The bouncer decides each use; a question shows in Decisions.";

// Appends `text` as a JSON string; the escapes are built in place, so no copy of a
// secret is made outside the buffer.
void json_string(SecretText& out, std::string_view text) {
  out.append("\"");
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // control characters. As unsigned it is 195, so it reaches the last branch and is copied
    // unchanged.
    const auto u = static_cast<unsigned char>(c);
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

void grey(std::string_view s) {
  kit::describe(kit::label_wrapped(kit::text(s, kit::Type::Callout).color(kit::colour::secondary)), kit::Role::Label, s);
}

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

// The caller makes the clone on each frame, clicked or not. Without a click it is dropped at the
// return; with one it moves on to copy_concealed, so no second copy stays here.
void copy_button(AppHost& app, std::string_view label, SecretText value) {
  if (!kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small).clicked)
    return;
  if (app.copy_concealed(std::move(value), kTokenCopySeconds))
    app.set_ok(fmt::format("Copied. Clears in {} seconds if the clipboard still holds Tovrel's copy.", kTokenCopySeconds));
  else
    app.set_err(owner_check::kCopyFailed);
}

}  // namespace

std::string mcp_command() {
  std::error_code ec;
  // The link names the running executable whatever the working directory or argv[0]. This overload
  // reports a failure through ec and does not throw.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path()) return "tovrel-mcp";
  return (program.parent_path() / "tovrel-mcp").string();
}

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
  grey("Add this server to your host. Keep the token private. Give the host a tool time-out of at least 330 seconds: a "
       "question waits up to 5 minutes for you. Manual MCP setup does not install the prompt hook.");
}

void draw_fresh_token(AppHost& app) {
  auto& fresh = app.fresh_token();
  if (!fresh) return;
  // Done is the one way out: the result of kit::sheet is dropped, so Escape does not end a sheet
  // whose token cannot be shown again. The flag is acted on after the sheet, because the lambdas
  // still read the token through fresh.
  bool done = false;
  (void)kit::sheet("fresh-token", 480, [&] {
    kit::sheet_title(fmt::format("Connect {}", fresh->agent_name),
                     std::string_view("Use this token in the host. Tovrel shows it one time."));
    kit::sheet_body([&] {
      if (fresh->replaced) grey("The old token does not work. Save the new settings for your host.");
      kit::label(kit::text("Token", kit::Type::Caption).color(kit::colour::secondary));
      secret_block(fresh->token.view(), "Token");
      copy_button(app, "Copy Token", fresh->token.clone());
      manual_config(app, fresh->token);
      grey("For the command line on another computer, set TOVREL_AGENT_TOKEN to this token.");
    });
    kit::sheet_buttons([] {}, [&] { done = kit::alert_default_button("Done").clicked; });
  });
  if (!done) return;
  fresh.reset();  // wipes the token
  sidebar::navigate(app, Agents{});
  app.set_ok(kConnected);
}

}  // namespace tovrel::desktop::ui::agents
