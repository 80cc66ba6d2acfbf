// The next-steps panels that the credentials overview shows for a vault that has just come
// to this computer through sync: "Use this vault on this computer" (connect a host, open the
// command-line steps, or skip), "Setup checks" (a checklist of the command-line connection)
// and "Use the CLI" (install the links and the Terminal commands). The panels only draw and
// report clicks; the overview acts on them.
//
// Thread-safety: GUI thread only.
#pragma once

#include <optional>
#include <string_view>

#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"

namespace tovrel::desktop::ui::agents {

// The disclosure key that keeps the command-line steps open for the life of the app.
inline constexpr std::string_view kNextStepCli = "next-step-cli";

// What the owner asked for in "Use this vault on this computer" this frame.
struct NextStepsClicks {
  std::optional<agent_onboarding::ConnectHost> connect;  // Claude Code or Codex
  bool cli_flipped = false;
  bool skip = false;
};
// The section with `sentence` under its title.
NextStepsClicks next_steps_panel(std::string_view sentence);

// What "Setup checks" shows, worked out by the overview each frame.
struct SetupFacts {
  bool cli_installed = false;
  bool app_available = false;  // the owner socket server runs
  bool unlocked = false;
  bool cli_connected = false;  // a command-line session is live
};
void connection_progress(const SetupFacts& facts);

// "Use the CLI"; true when "Install CLI tools" was clicked.
bool cli_guidance();

}  // namespace tovrel::desktop::ui::agents
