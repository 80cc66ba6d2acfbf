/*
 * Draws the detail column: the overview when nothing is selected, a message when the item cannot
 * be shown, otherwise the toolbar, header and body of one credential. detail_column runs each
 * frame and first lets expired secret values go, so they are gone before anything is drawn. The
 * toolbar only sets flags, which act then carries out before the body is drawn. Header and body
 * each read the details again, so they reflect what act may have changed.
 */
#include "desktop/ui/item_screens/detail_column.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/columns/columns.hpp"
#include "desktop/ui/folders/moves.hpp"
#include "desktop/ui/item_screens/add_edit_sheets.hpp"
#include "desktop/ui/item_screens/detail_body.hpp"
#include "desktop/ui/item_screens/item_sheets.hpp"
#include "desktop/ui/item_screens/list_model.hpp"
#include "desktop/ui/item_screens/looks.hpp"
#include "desktop/ui/item_screens/overview.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/secret_fields.hpp"

namespace tovrel::desktop::ui::items {
namespace {

// Messages use the wider column, while the credential page is held to the reading width and
// centred in whatever space is left.
constexpr float kColumnWidth = 640;
constexpr float kReadingWidth = 584;
constexpr float kTile = 56;
constexpr std::size_t kMaxDetails = owner::owner_store::kMaxDetails;

// Rounds to 1/32 of a pixel, so 10.51 becomes 10.5.
float snap(float v) { return std::round(v * 32) / 32; }

void empty_toolbar() { columns::detail_toolbar([] {}); }

void message_column(std::string_view message, ImU32 colour) {
  kit::column_with_bottom_space([&] { kit::paragraph(message, kit::Type::Caption, colour); }, kColumnWidth, 36);
}

// Carries out one menu choice per frame; if several flags were set, the first in this order wins.
// Deleting and archiving are not done here: one raises a request flag and the other opens a sheet.
void act(AppHost& app, const owner::owner_store::OwnerDetails& d, const MenuFlags& f, bool history_shown) {
  const auto id = static_cast<std::uint64_t>(d.id);
  if (f.edit) return open_edit(app, d, false);
  if (f.move) return folders::open_move(app, id);
  if (f.add_detail) return open_edit(app, d, true);
  if (f.toggle_history) return app.ui_state().set_expanded(history_key(id), !history_shown);
  if (f.archive) return open_sheet(app, sheets::ArchiveItem{});
  if (f.remove) app.delete_requested() = true;
}

// Draws nothing for an environment that is not declared, such as a guessed one. draw_detail_header
// reserves the tag line by testing for the same two states, so a new state with a badge must be
// added in both places.
void env_badge(const EnvState& env) {
  using State = EnvState::State;
  if (env.state == State::DeclaredProduction) {
    kit::cap("Production", true);
  } else if (env.state == State::Declared) {
    switch (env.environment) {
      case vault::agents::Environment::Local: kit::cap("Local", false); break;
      case vault::agents::Environment::Development: kit::cap("Development", false); break;
      case vault::agents::Environment::Staging: kit::cap("Staging", false); break;
      case vault::agents::Environment::Production: kit::cap("Production", true); break;
    }
  }
}

}  // namespace

std::string history_key(std::uint64_t item) { return fmt::format("credential-history-{}", item); }

// An id that does not parse is treated the same as no selection, so callers need only one test.
std::optional<std::uint64_t> selected_id(AppHost& app) {
  const auto& s = app.selected_item();
  return s ? parse_item_id(*s) : std::nullopt;
}

// Fills the flags and changes nothing else. They belong to the caller and are only ever set to
// true here, so they must come in cleared.
void detail_toolbar(const owner::owner_store::OwnerDetails& d, bool history_shown, MenuFlags& flags) {
  columns::detail_toolbar([&] {
    const kit::Response more = kit::toolbar_button(kit::Icon::More, "", "More actions for this credential");
    if (more.hovered) kit::set_tooltip("%s", "More actions for this credential");
    if (more.clicked) ImGui::OpenPopup("credential-more-actions");
    if (kit::toolbar_button(std::nullopt, "Edit", "Edit").clicked) flags.edit = true;
    // Lines up the right edge of the menu with the button at its minimum width of 200: a button
    // ending at 900 puts the menu at 700. The position and the size limits apply to the next
    // window, so both must come directly before BeginPopup.
    ImGui::SetNextWindowPos(ImVec2(more.rect.Max.x - 200, more.rect.Max.y + 2));
    ImGui::SetNextWindowSizeConstraints(ImVec2(200, 0), ImVec2(FLT_MAX, FLT_MAX));
    if (ImGui::BeginPopup("credential-more-actions", ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize)) {
      bool chosen = false;
      auto entry = [&](std::string_view label, bool& flag) {
        if (kit::menu_item(label, false).clicked) {
          flag = true;
          chosen = true;
        }
      };
      entry("Move to Folder\u2026", flags.move);
      // The entry disappears once the item holds the maximum number of details.
      if (d.details.size() < kMaxDetails) entry("Add Custom Detail\u2026", flags.add_detail);
      entry(history_shown ? "Hide History" : "Show History", flags.toggle_history);
      ImGui::Separator();
      if (!d.archived) entry("Archive\u2026", flags.archive);
      entry("Delete\u2026", flags.remove);
      ImGui::EndPopup();
      // Keyboard users get the focus back on the button that opened the menu, since the chosen
      // entry vanishes with it.
      if (chosen && kit::keyboard_mode()) kit::request_focus(more.id);
    }
  });
}

void draw_detail_header(AppHost& app) {
  const auto id = selected_id(app);
  if (!id) return;
  auto d = app.session().details(static_cast<std::int64_t>(*id));
  if (!d || d->hidden) return;
  const Looks looks = Looks::of(app.session(), *id, d->kind, d->service, d->name);
  const kit::Styled title = kit::text(d->name, kit::Type::Title).sized(20).color(kit::colour::text);
  const std::string kind_line = looks.provider ? fmt::format("{} \u00B7 {}", *looks.provider, looks.kind_label) : looks.kind_label;
  const kit::Styled kind = kit::text(kind_line, kit::Type::Body).color(kit::colour::secondary);
  const bool env_named = looks.env.state == EnvState::State::Declared || looks.env.state == EnvState::State::DeclaredProduction;
  const bool tags = env_named || d->archived;
  // The floor of 40 keeps the wrap width positive in a very narrow column.
  const float text_w = std::max(kit::available_width() - kTile - 14, 40.0f);
  const kit::Galley title_g = kit::galley(title);
  // The title may wrap, so its height is measured at the real text width before anything is
  // placed.
  const float title_h =
      title_g.font->CalcTextSizeA(title.size, FLT_MAX, text_w, d->name.data(), d->name.data() + d->name.size()).y;
  const float block = title_h + 2 + kit::galley(kind).height() + (tags ? 24 : 0);
  kit::space(6);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // The shorter of tile and text is centred against the taller. A text block of 44 beside the tile
  // of 56 moves down by 6; with tags it is 68 high, and the tile moves down by 6 instead.
  const float tile_dy = block > kTile ? snap((block - kTile) / 2) : 0;
  const ImRect tile(ImVec2(p.x, p.y + tile_dy), ImVec2(p.x + kTile, p.y + tile_dy + kTile));
  if (ImGui::IsRectVisible(tile.Min, tile.Max)) kit::paint_tile(tile, looks.tile);
  const float text_dy = kTile > block ? snap((kTile - block) / 2) : 0;
  const ImRect used = kit::in_rect(ImRect(ImVec2(p.x + kTile + 14, p.y + text_dy), ImVec2(p.x + kTile + 14 + text_w, p.y + text_dy + block)), [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 2));
    kit::label_wrapped(title);
    kit::label_wrapped(kind);
    if (tags) {
      kit::space(5);
      const ImVec2 q = ImGui::GetCursorScreenPos();
      kit::begin_line(20, false, 6, q.x, q.x + kit::available_width());
      env_badge(looks.env);
      if (d->archived) kit::cap("Archived", false);
      kit::end_line();
    }
    ImGui::PopStyleVar();
  });
  // The text can come out taller than estimated, as the kind line may wrap too, so the cursor goes
  // below whichever ends lower, the tile or the space really used.
  ImGui::SetCursorScreenPos(ImVec2(p.x, std::max(p.y + kTile, used.Max.y)));
  kit::space(22);
}

void detail_column(AppHost& app, const std::function<void()>& banners) {
  // Shown values leave memory as soon as their 30 seconds are over, and the page redraws then.
  auto& session = app.session();
  session.expire_reveals_at(session.now());
  session.code_seeds().expire_at(session.now());
  if (const auto next = session.next_reveal_expiry()) app.repaint_after(*next);
  const auto id = selected_id(app);
  if (!id) {
    // A passkey removal still pending belongs to the item that was open, so it is dropped along
    // with the page.
    forget_removal();
    empty_toolbar();
    return overview(app, banners);
  }
  auto d = app.session().details(static_cast<std::int64_t>(*id));
  // Only an item that no longer exists clears the selection. Other errors keep it and show their
  // message, so the page returns by itself once a read succeeds.
  if (!d && d.error().code == "not_found") {
    app.selected_item().reset();
    forget_removal();
    empty_toolbar();
    return overview(app, banners);
  }
  if (!d) {
    empty_toolbar();
    return message_column(d.error().message, kit::colour::error);
  }
  if (d->hidden) {
    empty_toolbar();
    return message_column(d->notice, kit::colour::secondary);
  }
  const std::string key = history_key(*id);
  // Read before act runs, so the menu's wording and the toggle work from the same state. The body
  // looks the flag up again and so shows or hides the history in this same frame.
  const bool history_shown = app.ui_state().is_expanded(key);
  MenuFlags flags;
  detail_toolbar(*d, history_shown, flags);
  act(app, *d, flags, history_shown);
  columns::detail_body(kit::id_of("credential", *id), [&] {
    const float avail = kit::available_width();
    if (avail > kReadingWidth) {
      const ImVec2 p = ImGui::GetCursorScreenPos();
      // With 700 available the page starts 58 to the right.
      ImGui::SetCursorScreenPos(ImVec2(p.x + snap((avail - kReadingWidth) / 2), p.y));
    }
    kit::with_width(std::min(avail, kReadingWidth), [&] {
      // With no vertical spacing between items, the gaps on the page come from explicit space
      // calls; a block that wants its own spacing, like the history, pushes it itself.
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
      // The update and sync banners of a detail page draw here.
      draw_detail_header(app);
      draw_detail_body(app);
      ImGui::PopStyleVar();
    });
  });
}

}  // namespace tovrel::desktop::ui::items
