/*
 * Draws the add and edit sheets once per frame and carries out what was pressed in them. The
 * drawing code records a press as an `Act`, and the sheet function acts on it after drawing, so a
 * sheet is not swapped halfway through its own frame. The drafts, the typed secrets and the
 * discard flags are held by the app and shared by the openers, the sheets and the alert. An opener
 * fills them first; a close request then either closes the sheet or raises the flag that
 * `discard_changes_alert` answers.
 */
#include "desktop/ui/item_screens/add_edit_sheets.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "desktop/ui/folders/folder_tree.hpp"
#include "desktop/ui/item_screens/detail_column.hpp"
#include "desktop/ui/item_screens/item_form.hpp"
#include "desktop/ui/item_screens/list_column.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/otp/otp_form_field.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "owner/store_session/passkeys.hpp"

namespace tovrel::desktop::ui::items {
namespace {

using owner::model::ItemDraft;
using vault::CredentialKind;

// What the chooser and the form show for one kind: title and description go on the card, `header`
// heads the form once the kind is chosen, and the colour fills the icon tile in both places.
struct KindCard {
  std::string_view title;
  std::string_view description;
  ImU32 colour;
  std::string_view header;
};
// Indexed by `kind_index` and walked with `kind_at`, so the order here must match theirs; a
// swapped row would show one kind and create another.
constexpr std::array<KindCard, 5> kCards{{
    {"API key", "A token for an HTTP API", IM_COL32(255, 149, 0, 255), "New API key"},
    {"Login", "A username and a password", IM_COL32(0, 122, 255, 255), "New login"},
    {"SSH key", "A private key for SSH or Git", IM_COL32(75, 79, 88, 255), "New SSH key"},
    {"Database", "Host, database, user, password", IM_COL32(51, 103, 145, 255), "New database login"},
    {"Custom", "Any other secret value", IM_COL32(142, 142, 147, 255), "New custom secret"},
}};
// Same index as `kCards`; a new kind needs its entry at the same position in both arrays.
constexpr std::array<kit::Icon, 5> kKindIcons{kit::Icon::Key, kit::Icon::Person, kit::Icon::Terminal,
                                              kit::Icon::Database, kit::Icon::Asterisk};

// The one action taken from a frame; None means that nothing was pressed and the sheet stays as it
// is.
enum class Act { None, Choose, Close, ChangeKind, Save };

// Sets flags and nothing else: the sheet stays open with its input beneath the alert.
// `change_kind` records what Discard should lead to, the kind chooser or a closed sheet.
void raise_discard(AppHost& app, bool change_kind) {
  app.ui_state().discard_pending = true;
  app.ui_state().discard_then_change_kind = change_kind;
  app.repaint();
}

// The tooltip names the shortcut, but the key itself is handled by `save_pressed` in each sheet.
bool save_button(std::string_view label) {
  const kit::Response r = kit::button_named(std::nullopt, label, std::nullopt, kit::ButtonRole::Primary, 0,
                                            kit::ButtonSize::Regular);
  if (r.hovered) kit::set_tooltip("Ctrl+S");
  return r.clicked;
}

bool cancel_button() {
  return kit::button_named(std::nullopt, "Cancel", std::nullopt, kit::ButtonRole::Secondary, 0, kit::ButtonSize::Regular)
      .clicked;
}

// Selects the credential just added and shows it in its folder's place.
void show_added(AppHost& app, std::int64_t id, const std::optional<std::string>& folder) {
  app.place() = CredentialList{folder};
  select_alone(app, static_cast<std::uint64_t>(id));
}

// The pick is stored in `add_folder` at once, while `current` was worked out before the menu was
// drawn, so the new folder's name appears from the next frame.
void folder_row(AppHost& app, const folders::FolderTree& tree, std::string_view current) {
  std::optional<std::string>& chosen = app.ui_state().item_forms.add_folder;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  kit::begin_line(28, false, 8, p.x, p.x + kit::available_width());
  kit::label(kit::text("Folder", kit::Type::Body).color(kit::colour::text));
  kit::Response button;
  if (kit::begin_menu(kit::id_of("add-folder"), current, 240, &button)) {
    for (const auto& [id, label] : tree.choices()) {
      if (kit::menu_item(label, chosen == id).clicked) chosen = id;
    }
    kit::end_menu();
  }
  kit::end_line();
  // The accessible label is set after the menu because the button's id is known only once
  // `begin_menu` has filled `button`; it joins the caption and the value, as in "Folder, Work ›
  // Keys".
  if (kit::AccessNode* n = kit::access_node(button.id)) n->label = fmt::format("Folder, {}", current);
}

}  // namespace

// The folder is cleared and then set again only when the current place is a list whose folder
// still exists, so an earlier choice or a removed folder is not carried into the new form.
void open_add(AppHost& app) {
  open_sheet(app, sheets::AddItem{false});  // the field names the kind-chosen flag
  app.add_draft() = ItemDraft{};
  ItemForms& forms = app.ui_state().item_forms;
  forms.add_folder.reset();
  const auto* list = std::get_if<CredentialList>(&app.place());
  if (list && list->folder && folders::FolderTree::load_or_empty(app.session()).find(*list->folder)) {
    forms.add_folder = *list->folder;
  }
  forms.clear_add();
}

void open_add_kind(AppHost& app, vault::CredentialKind kind) {
  open_add(app);
  app.add_draft().category = kind;
  // Replaces the chooser state that `open_add` has just set, so the first frame already shows the
  // form.
  app.ui_state().sheet = sheets::AddItem{true};
  app.ui_state().item_forms.focus_name = true;
}

// Remembers the revision that the draft was made from. `edit_sheet` saves against it, so a change
// made elsewhere in the meantime is refused instead of overwritten.
void open_edit(AppHost& app, const owner::owner_store::OwnerDetails& details, bool add_detail) {
  open_sheet(app, sheets::EditItem{});
  ItemDraft& draft = app.edit_draft();
  draft = details.to_draft();
  // With the details already at the limit, the form opens without the extra row.
  if (add_detail && draft.details.size() < owner::owner_store::kMaxDetails) draft.details.emplace_back();
  ItemForms& forms = app.ui_state().item_forms;
  forms.selected_revision = details.revision;
  forms.clear_edit();
  forms.focus_website = false;
}

// The label and the scroll on focus come before the visibility check, so a card that is scrolled
// out of view can still be found by its label and brought into view by the keyboard.
kit::Response kind_card(CredentialKind kind, float width) {
  const std::size_t k = kind_index(kind);
  const KindCard& card = kCards[k];
  kit::Response r = kit::allocate(ImVec2(width, 58), kit::Sense::Click);
  kit::describe_joined(r, kit::Role::Button, card.title, ": ", card.description);
  if (r.gained_focus) kit::scroll_to(r.rect);
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 fill = r.pressed ? IM_COL32(222, 222, 227, 255) : r.hovered ? IM_COL32(240, 240, 243, 255) : kit::colour::white;
  dl->AddRectFilled(r.rect.Min, r.rect.Max, fill, 10);
  dl->AddRect(r.rect.Min, r.rect.Max, IM_COL32(228, 228, 233, 255), 10, 0, 1);
  const float cy = r.rect.GetCenter().y;
  // A tile of 28 by 28 points, inset 12 from the left edge and centred on the card's height.
  const ImRect tile(r.rect.Min.x + 12, cy - 14, r.rect.Min.x + 40, cy + 14);
  dl->AddRectFilled(tile.Min, tile.Max, card.colour, 28 * 0.26f);
  ImRect inner = tile;
  // A negative expand shrinks the rectangle: 28 * 0.21 = 5.88 points go from each side, which
  // leaves about 16.2 for the icon.
  inner.Expand(-28 * 0.21f);
  kit::paint_icon(dl, inner, kKindIcons[k], kit::colour::white);
  const kit::Galley title = kit::galley(kit::text(card.title, kit::Type::Body).weighted(560));
  const kit::Galley desc = kit::galley(kit::text(card.description, kit::Type::Caption));
  const float tx = tile.Max.x + 10;
  // Centres the two lines as one block: with heights of 18 and 14, the title starts 16 points
  // above the middle.
  const float top = cy - (title.height() + desc.height()) / 2;
  title.paint(dl, ImVec2(tx, top), kit::colour::text);
  desc.paint(dl, ImVec2(tx, top + title.height()), kit::colour::secondary);
  if (r.has_focus) kit::focus_ring_outside(r.rect, 10);
  return r;
}

// A new text field of the draft must join this list, or closing would drop what was typed there
// without asking. The test is for emptiness, so a single space counts as input.
bool new_form_dirty(AppHost& app) {
  const ItemDraft& d = app.add_draft();
  for (const std::string* s : {&d.name, &d.service, &d.project, &d.notes, &d.username, &d.website, &d.host,
                               &d.database_name, &d.field_name, &d.public_label}) {
    if (!s->empty()) return true;
  }
  // A detail row counts even while it is blank, because adding it was already a choice of the
  // owner.
  return !d.details.empty() || !app.ui_state().item_forms.add_secrets.is_blank();
}

// The typed secrets go before the chooser returns, so nothing typed for one kind reaches the form
// of the next. The "add" key must match the one given to `item_form` in `add_sheet`.
void change_kind(AppHost& app) {
  ItemForms& forms = app.ui_state().item_forms;
  forms.clear_add();
  forget_secret_form("add");
  app.add_draft() = ItemDraft{};
  app.ui_state().sheet = sheets::AddItem{false};
}

// An add sheet is compared with an empty form, an edit sheet with what the vault holds. The
// chooser stage and other kinds of sheet close without a question.
void request_close_form(AppHost& app) {
  UiState& ui = app.ui_state();
  if (!ui.sheet) return;
  if (const auto* add = std::get_if<sheets::AddItem>(&*ui.sheet)) {
    if (add->ask_before_discard && new_form_dirty(app)) return raise_discard(app, false);
  } else if (std::holds_alternative<sheets::EditItem>(*ui.sheet)) {
    // With nothing selected there is no stored credential to compare with, so the sheet closes.
    if (const auto id = selected_id(app)) {
      const auto same = app.session().is_unchanged(static_cast<std::int64_t>(*id), app.edit_draft(),
                                                   ui.item_forms.edit_secrets);
      // Without an answer the input is kept: the alert asks.
      if (!same || !*same) return raise_discard(app, false);
    }
  }
  close_sheet(app);
}

void discard_changes_alert(AppHost& app) {
  UiState& ui = app.ui_state();
  bool keep = false, discard = false;
  const bool dismissed = kit::sheet("discard-item-changes", 380, [&] {
    kit::sheet_title("Discard changes?", std::string_view("The changes are not saved. Discard removes the text that you typed."));
    kit::space(4);
    kit::sheet_buttons({}, [&] {
      keep = kit::alert_default_button("Keep editing").clicked;
      discard = kit::button_named(std::nullopt, "Discard", std::nullopt, kit::ButtonRole::Danger, 0,
                                  kit::ButtonSize::Regular)
                    .clicked;
    });
  });
  // No answer yet: the flags stay as they are and the alert remains open.
  if (!keep && !discard && !dismissed) return;
  // Read before the flags are cleared, since the choice between the two ways out depends on it.
  const bool then_change_kind = ui.discard_then_change_kind;
  ui.discard_pending = false;
  ui.discard_then_change_kind = false;
  // Escape counts as "Keep editing": the alert goes and the input stays.
  if (!discard) return;
  if (then_change_kind) {
    change_kind(app);
  } else {
    close_sheet(app);
  }
}

// Escape is only reported through the return value; Cancel is handled here through
// `request_close_form`.
bool add_sheet(AppHost& app, bool kind_chosen) {
  UiState& ui = app.ui_state();
  ItemForms& forms = ui.item_forms;
  ItemDraft& draft = app.add_draft();
  Act act = Act::None;
  std::size_t chosen = 0;
  const bool dismissed = kit::sheet("add-item", 500, [&] {
    if (!kind_chosen) {
      kit::sheet_title("Add a credential", std::string_view("What kind of secret is it?"));
      const float w = (kit::available_width() - 8) / 2;
      for (std::size_t k = 0; k < kCards.size(); ++k) {
        // Two cards to a row: odd indexes join the card before them, later even ones start a row.
        // Five cards make three rows, with the last card alone.
        if (k % 2 == 1) ImGui::SameLine(0, 8);
        else if (k > 0) kit::space(8);
        if (kind_card(kind_at(k), w).clicked) {
          act = Act::Choose;
          chosen = k;
        }
      }
      kit::space(10 + 4);
      kit::sheet_buttons({}, [&] {
        if (cancel_button()) act = Act::Close;
      });
      // Leaves the drawing callback only; the action is still carried out below.
      return;
    }
    const KindCard& card = kCards[kind_index(draft.category)];
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = kit::available_width();
    kit::begin_line(28, false, 8, p.x, p.x + w);
    const kit::Response tile = kit::allocate(ImVec2(22, 22), kit::Sense::Hover);
    if (tile.visible) {
      kit::paint_tile(tile.rect, kit::Tile{std::nullopt, kKindIcons[kind_index(draft.category)], card.colour, false});
    }
    kit::label(kit::text(card.header, kit::Type::Heading).color(kit::colour::text));
    kit::end_line();
    // Back to the start of the header line, so that "Change kind" shares the row with the tile and
    // the title.
    ImGui::SetCursorScreenPos(p);
    kit::begin_line(28, true, 8, p.x, p.x + w);
    if (kit::button_named(std::nullopt, "Change kind", std::nullopt, kit::ButtonRole::Link, 0, kit::ButtonSize::Small)
            .clicked) {
      act = Act::ChangeKind;
    }
    kit::end_line();
    kit::space(12);
    kit::sheet_body([&] { item_form(ui, draft, forms.add_secrets, "add", false, false); });
    // Loaded again in each frame, so a folder removed while the form is open is noticed and named
    // as missing.
    const auto tree = folders::FolderTree::load_or_empty(app.session());
    std::string current = tree.path_label(std::nullopt);
    if (forms.add_folder) {
      const bool live = tree.find(*forms.add_folder) != nullptr;
      current = live ? tree.path_label(*forms.add_folder) : "Missing Folder";
      if (!live) {
        kit::paragraph("The selected folder is gone. Choose another folder before adding.", kit::Type::Caption,
                       kit::colour::warning);
      }
    }
    folder_row(app, tree, current);
    kit::space(4);
    kit::sheet_buttons({}, [&] {
      if (save_button("Add")) act = Act::Save;
      if (cancel_button()) act = Act::Close;
    });
  });
  // A button pressed in the same frame wins over the shortcut, and the shortcut does nothing in
  // the chooser or while the discard alert is up.
  if (kind_chosen && !ui.discard_pending && act == Act::None && save_pressed(app)) act = Act::Save;

  switch (act) {
    case Act::None: break;
    case Act::Choose:
      // The rest of the draft is already empty here, because both `open_add` and `change_kind`
      // reset it before showing the chooser.
      draft.category = kind_at(chosen);
      forms.clear_add();
      ui.sheet = sheets::AddItem{true};
      forms.focus_name = true;
      break;
    case Act::Close: request_close_form(app); break;
    case Act::ChangeKind:
      // A dirty form waits for the alert, which calls `change_kind` itself after Discard.
      if (new_form_dirty(app)) {
        raise_discard(app, true);
      } else {
        change_kind(app);
      }
      break;
    case Act::Save: {
      const ItemDraft copy = draft;
      // A one-time password that cannot be read stops the save before the vault is asked; the
      // sheet and its input stay.
      if (auto bad = otp::check_form(copy, forms.add_secrets)) {
        app.set_err(*bad);
        break;
      }
      // Copied so that the selection and the status text below name the folder that was saved
      // into, whatever happens to the form.
      const std::optional<std::string> folder = forms.add_folder;
      auto added = app.session().add_in_folder(draft, forms.add_secrets, folder);
      if (!added) {
        app.set_err(added.error().message);
        break;
      }
      // Reached only after the vault has accepted the item; a failed save leaves the form filled
      // for another try.
      forms.clear_add();
      forget_secret_form("add");
      draft = ItemDraft{};
      close_sheet(app);
      show_added(app, added->id, folder);
      const auto tree = folders::FolderTree::load_or_empty(app.session());
      // The name comes from the result, as the draft has been emptied by now.
      app.set_ok(fmt::format("Added {}{}.", added->name,
                             folder ? tree.in_folder(*folder) : tree.in_folder(std::nullopt)));
      break;
    }
  }
  return dismissed;
}

bool edit_sheet(AppHost& app) {
  UiState& ui = app.ui_state();
  ItemForms& forms = ui.item_forms;
  const auto id = selected_id(app);
  if (!id) {
    // Through the close routine, so that what was typed is wiped with the sheet.
    close_sheet(app);
    return false;
  }
  const auto item = static_cast<std::int64_t>(*id);
  ItemDraft& draft = app.edit_draft();
  bool passkey_only = false;
  // The form is told when a login has a passkey but no password. A failed lookup or a login
  // without a passkey leaves the flag false.
  if (draft.category == CredentialKind::Login) {
    const auto passkey = app.session().passkey_item(item);
    passkey_only = passkey && *passkey && !(*passkey)->has_password;
  }
  Act act = Act::None;
  const bool dismissed = kit::sheet("edit-item", 500, [&] {
    kit::sheet_title("Edit credential", form_kind(draft.category).name);
    kit::sheet_body([&] { item_form(ui, draft, forms.edit_secrets, "edit", true, passkey_only); });
    kit::space(4);
    kit::sheet_buttons({}, [&] {
      if (save_button("Save")) act = Act::Save;
      if (cancel_button()) act = Act::Close;
    });
  });
  if (!ui.discard_pending && act == Act::None && save_pressed(app)) act = Act::Save;
  if (act == Act::Close) {
    request_close_form(app);
  } else if (act == Act::Save) {
    const ItemDraft copy = draft;
    if (auto bad = otp::check_form(copy, forms.edit_secrets)) {
      app.set_err(*bad);
      return dismissed;
    }
    // When the comparison itself fails, the save goes on to `update` instead of claiming that
    // nothing changed.
    const auto same = app.session().is_unchanged(item, draft, forms.edit_secrets);
    if (same && *same) {
      close_sheet(app);
      app.set_note(kNoChanges);
      return dismissed;
    }
    // A revision that is no longer current comes back as an error, and the sheet stays open with
    // what was typed.
    auto updated = app.session().update(item, static_cast<std::uint64_t>(forms.selected_revision), draft,
                                        forms.edit_secrets);
    if (!updated) {
      app.set_err(updated.error().message);
      return dismissed;
    }
    forms.clear_edit();
    forget_secret_form("edit");
    // The saved item has a new revision; keeping the old one would make later work on it look out
    // of date.
    forms.selected_revision = updated->revision;
    app.delete_requested() = false;
    // Read again after the save; if that fails, an empty form replaces the one from before the
    // edit.
    auto form = app.session().declaration_form(item);
    forms.declaration = form ? std::move(*form) : owner::owner_store::DeclarationForm{};
    close_sheet(app);
    app.set_ok("The credential is updated.");
  }
  return dismissed;
}

}  // namespace tovrel::desktop::ui::items
