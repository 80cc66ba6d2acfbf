// The texts that tell the owner how to start and check an agent host after its settings
// are saved: the launch command under the sandbox launcher, the notes shown after a
// successful setup, and the quoting every path in those commands goes through.
//
// Thread-safety: the text functions are pure apart from reading the running program's
// path; `after_setup_notes` draws, GUI thread only.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"

namespace tovrel::desktop::ui::agents {

// The text as one POSIX shell word: always single-quoted, each "'" written as '\''.
std::string shell_word(std::string_view text);
// The running program's path (links not resolved), or "tovrel".
std::string cli_path();

}  // namespace tovrel::desktop::ui::agents

namespace tovrel::desktop::ui::agent_onboarding {

// The launcher beside the running program (links resolved), or the app tree's own one.
std::string sandbox_launcher();
// The command that starts the host under `launcher`, already quoted as one word.
std::string launch_command_with(bool codex, std::string_view quoted_launcher);
// The command that starts the host under the sandbox launcher.
std::string launch_command(bool codex);
// A wrapped paragraph in `colour`, listed in the accessibility list under its text.
void said(std::string_view text, ImU32 colour);
// The notes shown once a host's settings were saved; Other draws nothing.
void after_setup_notes(ConnectHost host);

}  // namespace tovrel::desktop::ui::agent_onboarding
