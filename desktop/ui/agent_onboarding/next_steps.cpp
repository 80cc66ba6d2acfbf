/*
 * Draws the panels that lead an owner from a synced vault to a connected host or command line.
 * Each call draws one frame and keeps no state: clicks are gathered in a local value by the
 * section callbacks and returned, while the checklist is drawn purely from the facts passed in.
 * The caller therefore has to act on a returned click in the same frame, since the next call
 * starts from an empty answer.
 */
#include "desktop/ui/agent_onboarding/next_steps.hpp"

#include <array>

#include <fmt/format.h>
#include <imgui.h>

#include "desktop/ui/agent_onboarding/host_texts.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::agents {
namespace {

using agent_onboarding::said;

bool secondary(std::string_view label) {
  return kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Small)
      .clicked;
}

// One checklist row: its label, "Checked" or "To check", and the hint while it is not met.
void check_row(kit::Section& s, std::string_view label, bool met, std::string_view hint, bool hint_always = false) {
  s.row([&] {
    const std::string_view word = met ? "Checked" : "To check";
    const kit::Response l = kit::label(kit::text(label, kit::Type::Body).color(kit::colour::text));
    // The visible label and its state are two separate texts, so the description joins them, for
    // example "Vault unlocked, To check". The state is then available without relying on the
    // colour.
    kit::describe(l, kit::Role::Label, fmt::format("{}, {}", label, word));
    ImGui::SameLine(0, 8);
    kit::label(kit::text(word, kit::Type::Callout).color(met ? kGreen : kit::colour::secondary));
    // A met row drops its hint unless hint_always is set, which keeps the hint whatever the value
    // of met.
    if (!met || hint_always) said(hint, kit::colour::secondary);
  });
}

}  // namespace

NextStepsClicks next_steps_panel(std::string_view sentence) {
  // Captured by reference below, so the callbacks must have run before this is returned. Without a
  // click, connect stays empty and both flags stay false.
  NextStepsClicks out;
  kit::label(kit::text("Use this vault on this computer", kit::Type::Emphasis).color(kit::colour::text));
  said(sentence, kit::colour::secondary);
  kit::space(2);
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    s.row([&] { said("Agents stay on this computer. Connect them here before an agent can use a credential.", kit::colour::text); });
    s.row([&] {
      if (secondary("Claude Code")) out.connect = agent_onboarding::ConnectHost::ClaudeCode;
      ImGui::SameLine(0, 8);
      if (secondary("Codex")) out.connect = agent_onboarding::ConnectHost::Codex;
      ImGui::SameLine(0, 8);
      // This reports a click, not whether the steps are open; the caller holds that state and
      // flips it.
      out.cli_flipped = secondary("CLI");
      ImGui::SameLine(0, 8);
      out.skip = kit::button_named(std::nullopt, "Skip", std::nullopt, kit::ButtonRole::Link, 0, kit::ButtonSize::Small)
                     .clicked;
    });
    s.row([&] { said("You can do these steps later in Agents or Settings > Agents > Command line.", kit::colour::secondary); });
  });
  return out;
}

void connection_progress(const SetupFacts& facts) {
  kit::space(12);
  kit::section("Setup checks", std::nullopt, [&](kit::Section& s) {
    check_row(s, "CLI tools installed", facts.cli_installed, "Check in Settings > Agents > Command line");
    check_row(s, "App available to CLI", facts.app_available, "Check the owner socket in Settings");
    check_row(s, "Vault unlocked", facts.unlocked, "Unlock the vault");
    check_row(s, "CLI connected", facts.cli_connected, "Run tovrel login, then tovrel status");
    // Nothing here can see a request succeed, so the last check never turns to "Checked".
    check_row(s, "First successful request", false,
              "Check the result of a test request and its entry in Decisions", true);
    s.row([&] {
      said("CLI links do not set PATH. Host settings do not prove a connection or a successful request.",
           kit::colour::secondary);
    });
  });
}

bool cli_guidance() {
  // Set inside the row callback and returned after the section; it is true only for the frame of
  // the click. The commands below are text to copy, and drawing them starts nothing.
  bool install = false;
  kit::space(12);
  kit::section("Use the CLI", std::nullopt, [&](kit::Section& s) {
    s.row([&] {
      said("Install the CLI tools. Then run these commands in Terminal.", kit::colour::text);
      install = secondary("Install CLI tools");
      (void)kit::code_block("export PATH=\"$HOME/.local/bin:$PATH\"\neval \"$(tovrel login)\"\ntovrel status\ntovrel doctor",
                            4);
      said("Confirm the login in Tovrel. Keep the window open and the vault unlocked.", kit::colour::secondary);
      said("The PATH command applies to this Terminal session. Add it to ~/.zshrc for new sessions.",
           kit::colour::secondary);
      said("CLI login is separate from an agent token. It does not give an agent access to credentials.",
           kit::colour::secondary);
    });
  });
  return install;
}

}  // namespace tovrel::desktop::ui::agents
