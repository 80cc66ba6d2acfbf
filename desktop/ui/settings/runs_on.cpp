/*
 * Draws the rows that show and change where the bouncer brain runs. The stored host is read from
 * the vault under its lock and copied out, and an absent host means this computer. The copy picks
 * the menu's label, ticks and note, while a problem reported by the app adds its own warning
 * below. A click is only returned as a choice; `apply` acts on it later, raising an owner request
 * for this computer or opening the server sheet.
 */
#include "desktop/ui/settings/runs_on.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings/hosting_sheet.hpp"
#include "owner/flows/owner_request.hpp"
#include "vault/learning_store/bouncer_host.hpp"

namespace tovrel::desktop::ui::brain_hosting_ui {
namespace {

using kit::Type;
namespace bh = vault::bouncer_host;

// `problem_note` compares this text byte for byte with the end of a problem, so a changed wording
// elsewhere would no longer be stripped.
constexpr std::string_view kRunsHere = "The bouncer brain runs on this computer.";

std::string_view current_label(const std::optional<bh::BouncerHost>& host) {
  if (!host) return "This computer";
  return host->kind == bh::HostKind::Connect ? "Tovrel Connect" : "My Server";
}

}  // namespace

std::string host_of(std::string_view address) {
  if (address.starts_with("https://")) address.remove_prefix(8);
  return std::string(address.substr(0, address.find('/')));
}

std::optional<std::string> problem_note(std::string_view problem) {
  // Trimming before and inside the loop lets the suffix match despite trailing spaces, and
  // repeated closing sentences all go. The same sentence at the start or in the middle stays.
  std::string_view t = text::trim_white_space(problem);
  while (t.ends_with(kRunsHere)) t = text::trim_white_space(t.substr(0, t.size() - kRunsHere.size()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<RunsOn> runs_on_rows(AppHost& app, settings::rows::Group& g) {
  std::optional<bh::BouncerHost> host;
  {
    const auto& slot = app.session().slot();
    // Held while the vault pointer is in use. `host` is a copy, so the menu below is drawn after
    // the lock is released.
    std::lock_guard lock(slot->mutex);
    vault::Vault* v = slot->usable();
    // Without a usable vault no row is drawn at all, unlike a failed load, which leaves a warning
    // row.
    if (!v) return std::nullopt;
    auto stored = v->bouncer_host(false);
    if (!stored) {
      g.tone_row(fmt::format("The host of the bouncer brain did not load ({}).", stored.error().to_string()),
                 kit::Tone::Warn);
      return std::nullopt;
    }
    host = *stored;
  }
  std::optional<kit::Styled> note;
  if (host && host->kind == bh::HostKind::OwnServer) {
    note = kit::text(fmt::format("{} \u00b7 The bouncer gate still decides on this computer.", host_of(host->url)), Type::Callout)
               .color(kit::colour::secondary);
  } else if (host) {
    note = kit::text("Tovrel Connect \u00b7 chosen on another version", Type::Callout).color(kit::colour::secondary);
  }
  std::optional<RunsOn> choice;
  g.line_note("Runs on", std::nullopt, note, [&] {
    kit::help_button("Where the bouncer brain runs",
                     "This computer: nothing leaves this computer.\nMy Server: your server answers over https with a token. "
                     "Free.\nTovrel Connect: Tovrel runs it for you. Comes with Connect.\nThe bouncer gate on this computer "
                     "decides every run. No answer means Tovrel asks you.");
    if (kit::begin_menu(kit::id_of("brain-runs-on"), current_label(host), 160)) {
      // Picking this computer again while it is already in force gives no choice, so no owner
      // request is raised. "My Server" does give one each time, which reopens its sheet.
      if (kit::menu_item("This computer", !host).clicked && host) choice = RunsOn::ThisMac;
      if (kit::menu_item("My Server\u2026", host && host->kind == bh::HostKind::OwnServer).clicked) {
        choice = RunsOn::MyServer;
      }
      ImGui::Separator();
      ImGui::BeginDisabled();
      kit::menu_item("Tovrel Connect", host && host->kind == bh::HostKind::Connect);
      ImGui::EndDisabled();
      // ImGui reports a disabled item as not hovered unless this flag is passed, so the tooltip
      // would never appear without it.
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        kit::set_tooltip("Tovrel Connect hosting comes with the Connect sign-in.");
      }
      kit::end_menu();
    }
  });
  if (auto problem = app.host_problem()) {
    g.tone_row("The chosen host cannot be used, so the bouncer brain runs on this computer.", kit::Tone::Warn);
    if (auto text = problem_note(*problem)) g.note_row(*text);
  }
  return choice;
}

void apply(AppHost& app, RunsOn choice) {
  if (choice == RunsOn::ThisMac) {
    app.prepare_owner(owner_check::req::ChangeBouncerHost{"hosting", std::nullopt, std::nullopt, 0, 0}, true);
    return;
  }
  open_server_sheet(app);
}

}  // namespace tovrel::desktop::ui::brain_hosting_ui
