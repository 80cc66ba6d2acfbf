/*
 * Draws the detail column for the time when no credential is selected, rebuilding it from session
 * reads in each frame. The entry point opens the column body and hands over to the content
 * routine, which returns early for a shared vault. For the owner's own vault it goes from top to
 * bottom: next steps, first-steps guide, review and conflict notices, then at most one empty
 * state. Clicks are acted on at once through the app host, so a sheet or a marker changed here is
 * state that later frames pick up.
 */
#include "desktop/ui/item_screens/overview.hpp"

#include <imgui.h>

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"
#include "desktop/ui/agent_onboarding/next_steps.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/first_steps/first_steps.hpp"
#include "desktop/ui/item_screens/add_edit_sheets.hpp"
#include "desktop/ui/item_screens/notices.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/tiles.hpp"
#include "desktop/ui/secret_fields.hpp"

namespace tovrel::desktop::ui::items {
namespace {

// What a click in the first-steps guide opens, replacing any open sheet.
void run_first_step(AppHost& app, first_steps::Action action) {
  using first_steps::Action;
  switch (action) {
    case Action::AddLogin: open_add_kind(app, vault::CredentialKind::Login); break;
    case Action::Import: open_sheet(app, sheets::Import{}); break;
    case Action::Paste: open_sheet(app, sheets::NewCredential{}); break;
    case Action::ConnectAgent: agent_onboarding::open(app); break;
    case Action::None: break;
  }
}

// Centres an empty state in the column's height.
void move_to_middle() {
  // Half the free height less 89. With 500 left this moves down by 250 - 89 = 161; with 178 or
  // less the result is not positive and the empty state stays where it is.
  const float down = ImGui::GetContentRegionAvail().y / 2 - 89;
  // The negated comparison also catches NaN, and the second test stops infinity, so only a finite
  // positive distance reaches the spacing call.
  if (!(down > 0) || !std::isfinite(down)) return;
  // Rounds to a multiple of 1/32: 161.03 becomes 161.03125.
  kit::space(std::round(down * 32) / 32);
}

// Both counts start at zero and stay there when their read fails.
struct VaultFacts {
  std::uint64_t items = 0;
  std::uint64_t archived_conflicts = 0;
};

// Every read that fails counts as empty, so a locked vault reads as one without items.
VaultFacts read_facts(AppHost& app) {
  auto& session = app.session();
  VaultFacts f;
  auto all = session.search("");
  if (all) f.items = all->size();
  // A conflict copy counts only if its id is also among the archived ones. With archived ids 2 and
  // 5 and copies 5 and 9, the count is 1. A failed archive read leaves the set empty, so the count
  // is 0 as well.
  std::set<std::int64_t> archived;
  if (auto read = session.archived()) {
    for (const auto& [id, _] : *read) archived.insert(id);
  }
  if (auto copies = session.conflict_copies()) {
    for (const auto& [id, _] : *copies) {
      if (archived.contains(id)) ++f.archived_conflicts;
    }
  }
  return f;
}

// The active credentials (not archived), or none when a read fails.
std::optional<std::uint64_t> active_count(AppHost& app) {
  auto& session = app.session();
  auto all = session.search("");
  auto archived = session.archived();
  // Unlike the facts above, a failed read here must not look like zero: the sentence built from
  // this value has its own wording for an unknown count.
  if (!all || !archived) return std::nullopt;
  std::set<std::int64_t> gone;
  for (const auto& [id, _] : *archived) gone.insert(id);
  std::uint64_t n = 0;
  // Counts the search results whose id is not archived: results 1, 2 and 3 with 2 archived give 2.
  for (const auto& item : *all) n += gone.contains(item.id) ? 0 : 1;
  return n;
}

agents::SetupFacts setup_facts(AppHost& app) {
  agents::SetupFacts f;
  const auto folders = app.cli_folders();
  // If the folders cannot be determined, the tools count as not installed, and the place is not
  // looked up.
  f.cli_installed = folders && cli_tools::place(*folders) == cli_tools::Place::Installed;
  f.app_available = app.owner_socket_running();
  f.unlocked = !app.session().is_locked();
  f.cli_connected = app.prune_cli_sessions() > 0;  // drops the expired sessions first
  return f;
}

// The next steps for a vault that has just come to this computer, while the app keeps its marker.
void next_steps(AppHost& app) {
  UiState& ui = app.ui_state();
  // The panel only reports clicks; all effects on the app and its window state happen below.
  const auto clicks = agents::next_steps_panel(vault_status_sentence(active_count(app)));
  bool cli_open = ui.is_expanded(agents::kNextStepCli);
  if (clicks.cli_flipped) cli_open = !cli_open;
  // Written back in each frame, so a flip takes effect in this same frame and the next one starts
  // from it.
  ui.set_expanded(agents::kNextStepCli, cli_open);
  if (cli_open) {
    agents::connection_progress(setup_facts(app));
    if (agents::cli_guidance()) {
      const auto folders = app.cli_folders();
      // Not a conditional expression: g++ 12 destroys the error of such a temporary twice.
      std::expected<void, std::string> done = std::unexpected(std::string());
      if (folders) {
        done = cli_tools::install(*folders);
      } else {
        // The folder error takes the same path to the status line as a failed installation.
        done = std::unexpected(folders.error());
      }
      if (done) app.set_ok("CLI tools are installed in ~/.local/bin. Run the Terminal commands to check the connection.");
      else app.set_err(done.error());
    }
  }
  // Connecting and skipping both clear the marker, which ends the panel from the next frame on.
  // Connecting wins if both are reported.
  if (clicks.connect) {
    const bool codex = *clicks.connect == agent_onboarding::ConnectHost::Codex;
    agent_onboarding::connect(app, *clicks.connect, codex ? "Codex" : "Claude Code");
    ui.sync_vault_hint.reset();
  } else if (clicks.skip) {
    ui.sync_vault_hint.reset();
  }
  kit::space(16);
}

void content(AppHost& app, bool shared, const std::function<void()>& banners) {
  if (banners) banners();
  if (shared) {
    move_to_middle();
    kit::empty_state(kit::Icon::People, "No items yet", "Use Share on a credential to add it to this shared vault.",
                     std::nullopt);
    return;
  }
  // The session is asked for its lock state in the frame itself, so locking hides the panel but
  // leaves the marker set for a later unlock.
  if (app.ui_state().sync_vault_hint && !app.session().is_locked()) next_steps(app);
  const VaultFacts facts = read_facts(app);
  const auto first_step = first_steps::draw(app);
  // An empty result means the guide was not drawn. Drawn without a chosen step, it still has a
  // value, which is why the flag is kept apart from the action.
  const bool first_steps_drawn = first_step.has_value();
  if (first_step) run_first_step(app, *first_step);
  review_notice(app);
  conflict_notice(app, facts.archived_conflicts);
  if (facts.items > 0) {
    move_to_middle();
    kit::empty_state(kit::Icon::Key, "No credential selected", "Select a credential in the list.", std::nullopt);
    return;
  }
  // The guide takes the place of the invitation below, so an empty vault does not offer two ways
  // to start at once.
  if (first_steps_drawn) return;
  const bool add = kit::empty_state(kit::Icon::Key, "No credentials yet",
                                    "Paste an API key, a .env file, or a database URL. Agents use a credential through "
                                    "Tovrel and never see its value.",
                                    std::string_view("Add credential"));
  if (add) open_sheet(app, sheets::NewCredential{});
}

}  // namespace

std::string vault_status_sentence(std::optional<std::uint64_t> active) {
  // The three cases are unknown, exactly one, and the plural, which also serves 0: "0 active
  // credentials are available".
  if (!active) return "The vault is open. Check Credentials for the available items.";
  if (*active == 1) return "The vault is open. 1 active credential is available on this computer.";
  return fmt::format("The vault is open. {} active credentials are available on this computer.", *active);
}

void overview(AppHost& app, const std::function<void()>& banners) {
  // The flag also goes into the id of the column body, so the shared and the own overview do not
  // share one widget id.
  const bool shared = std::holds_alternative<SharedVaultPlace>(app.place());
  columns::detail_body(kit::id_of("credentials-overview", shared ? 1 : 0), [&] { content(app, shared, banners); });
}

}  // namespace tovrel::desktop::ui::items
