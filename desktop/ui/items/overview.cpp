/*
 * Fills the credentials column when there is no single credential to show. The current place
 * decides between two forms, and the chosen one is drawn inside the column's body after the
 * caller's banners. A shared vault gets one fixed empty state; in other places the session is read
 * again on each draw, and the item count picks the empty state that follows the first-steps panel
 * and the notices. Nothing is kept here between frames.
 */
#include "desktop/ui/items/overview.hpp"

#include <imgui.h>

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/first_steps/first_steps.hpp"
#include "desktop/ui/items/notices.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/tiles.hpp"
#include "desktop/ui/secret_fields.hpp"

namespace tovrel::desktop::ui::items {
namespace {

// Centres an empty state in the column's height.
void move_to_middle() {
  const float down = ImGui::GetContentRegionAvail().y / 2 - 89;
  // Written as a negation so that NaN returns here too, along with a column that is too short: 170
  // high gives 85 - 89 = -4.
  if (!(down > 0) || !std::isfinite(down)) return;
  // Snaps the gap to 1/32 of a point: a column 300.3 high gives 61.15, which becomes 1957 / 32 =
  // 61.15625.
  kit::space(std::round(down * 32) / 32);
}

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
  // The archived ids are gathered first so that each conflict copy needs one lookup. If either
  // read fails, the count stays 0.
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

void content(AppHost& app, bool shared, const std::function<void()>& banners) {
  if (banners) banners();
  if (shared) {
    move_to_middle();
    kit::empty_state(kit::Icon::People, "No items yet", "Use Share on a credential to add it to this shared vault.",
                     std::nullopt);
    return;
  }
  // The next-steps panel for the newly opened vault (its sentence is
  // `vault_status_sentence`) draws here once the agent screens provide it.
  const VaultFacts facts = read_facts(app);
  // Called before the notices so that the panel sits above them; its result matters only once the
  // vault turns out to be empty.
  const bool first_steps_drawn = first_steps::draw(app);
  review_notice(app);
  conflict_notice(app, facts.archived_conflicts);
  if (facts.items > 0) {
    move_to_middle();
    kit::empty_state(kit::Icon::Key, "No credential selected", "Select a credential in the list.", std::nullopt);
    return;
  }
  // The panel already fills an empty vault, so the second empty state would only repeat the
  // invitation.
  if (first_steps_drawn) return;
  const bool add = kit::empty_state(kit::Icon::Key, "No credentials yet",
                                    "Paste an API key, a .env file, or a database URL. Agents use a credential through "
                                    "Tovrel and never see its value.",
                                    std::string_view("Add credential"));
  if (add) open_sheet(app, sheets::NewCredential{});
}

}  // namespace

// An unknown count is not the same as a known 0, which reads "0 active credentials are available";
// only 1 takes the singular.
std::string vault_status_sentence(std::optional<std::uint64_t> active) {
  if (!active) return "The vault is open. Check Credentials for the available items.";
  if (*active == 1) return "The vault is open. 1 active credential is available on this Mac.";
  return fmt::format("The vault is open. {} active credentials are available on this Mac.", *active);
}

void overview(AppHost& app, const std::function<void()>& banners) {
  const bool shared = std::holds_alternative<SharedVaultPlace>(app.place());
  // The lambda captures locals by reference, so it must run before this call returns. The two
  // forms use different ids, 1 and 0.
  columns::detail_body(kit::id_of("credentials-overview", shared ? 1 : 0), [&] { content(app, shared, banners); });
}

}  // namespace tovrel::desktop::ui::items
