#include "desktop/ui/new_credential/paste_sheet.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/folders/folder_tree.hpp"
#include "desktop/ui/item_screens/add_edit_sheets.hpp"
#include "desktop/ui/item_screens/field_rows.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/new_credential/controls.hpp"
#include "desktop/ui/new_credential/examples.hpp"
#include "desktop/ui/new_credential/paste_field.hpp"
#include "desktop/ui/secret_fields.hpp"

namespace tovrel::desktop::ui::new_credential {
namespace {

using vault::detect::Detected;

constexpr float kSheetWidth = 476;
constexpr ImU32 kWarning = kit::rgb(0xA65200);

kit::WidgetId choices_id() { return kit::id_of("tovrel-new-credential"); }

SecretBytes& pasted(AppHost& app) { return app.ui_state().item_forms.add_secrets.custom_value.bytes(); }

std::string_view trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

bool in_tree(const folders::FolderTree& tree, const std::optional<std::string>& folder) {
  return folder && tree.find(*folder) != nullptr;
}

Choices fresh(AppHost& app, const folders::FolderTree& tree) {
  Choices c;
  c.place = app.place();
  if (const auto* list = std::get_if<CredentialList>(&app.place()); list && in_tree(tree, list->folder)) c.folder = list->folder;
  return c;
}

// A paragraph that assistive technology reads as a label.
struct Clicks {
  bool login = false, other = false, add = false, cancel = false;
};

void header(Clicks& clicks) {
  kit::label(kit::text("New Credential", kit::Type::Emphasis).sized(13).weighted(700).color(kit::colour::text));
  kit::space(8);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  kit::begin_line(28, false, 8, at.x, at.x + kit::available_width());
  clicks.login = push_button("Login").clicked;
  kit::label(kit::text("Paste", kit::Type::Body).sized(13).color(kit::colour::text));
  clicks.other = push_button("Other\u2026").clicked;
  kit::end_line();
  kit::space(6);
  kit::described_paragraph("Paste a key, a .env file, a database URL, or an otpauth:// link.", kit::Type::Plain, kit::colour::secondary);
}

void body(AppHost& app, std::span<const Detected> found, Choices& choices, const folders::FolderTree& tree,
          bool has_text, Clicks& clicks) {
  kit::sheet_body([&] {
    kit::space(4);
    paste_field(pasted(app), found);
    kit::space(8);
    if (examples(pasted(app))) clicks.other = true;
    if (choices.folder && !in_tree(tree, choices.folder)) {
      kit::described_paragraph("The selected folder is gone. Choose another folder before adding.", kit::Type::PlainSmall, kWarning);
    }
    if (has_text || !found.empty()) {
      if (!found.empty()) {
        kit::space(12);
        rows(found, choices.rows);
        kit::space(12);
        kit::described_paragraph("Everything else is set automatically.", kit::Type::Plain, kit::colour::secondary);
      } else {
        kit::space(10);
        kit::described_paragraph(
            "Tovrel found no credential in the text. Paste a secret, a KEY=value line, a .env file, a URL with a "
            "password, or an otpauth:// link.",
            kit::Type::PlainSmall, kWarning);
      }
    }
  });
}

void footer(AppHost& app, Choices& choices, const folders::FolderTree& tree, std::size_t chosen, Clicks& clicks) {
  (void)app;
  kit::space(18);
  const std::vector<FolderChoice> folder_choices = tree.choices();
  const std::string label = choices.folder && !in_tree(tree, choices.folder) ? "Missing Folder" : tree.path_label(choices.folder);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = kit::available_width();
  kit::begin_line(28, false, 8, at.x, at.x + width);
  kit::label(kit::text("Folder", kit::Type::Plain).color(kit::colour::secondary));
  folder_menu(choices.folder, folder_choices, label, fmt::format("Folder, {}", label));
  kit::end_line();
  ImGui::SetCursorScreenPos(at);
  kit::begin_line(28, true, 8, at.x, at.x + width);
  const std::string add = chosen >= 2 ? fmt::format("Add {}", chosen) : std::string("Add");
  if (chosen == 0) ImGui::BeginDisabled();
  const kit::Response a = kit::button_named(std::nullopt, add, std::nullopt, kit::ButtonRole::Primary, 0,
                                            kit::ButtonSize::Regular);
  if (chosen == 0) ImGui::EndDisabled();
  // After a paste the keyboard's next Return adds what it found, not the kind choice that
  // the sheet would give the focus to first.
  if (chosen > 0 && pasted_just_now() && !kit::has_focus(a.id)) kit::request_focus(a.id);
  if (a.hovered) kit::set_tooltip("Ctrl+S");
  clicks.add = a.clicked && chosen > 0;
  clicks.cancel = push_button("Cancel").clicked;
  kit::end_line();
}

Detected clone(const Detected& from) {
  Detected d;
  d.line = from.line;
  d.title = from.title;
  d.hosts = from.hosts;
  for (const auto& f : from.fields) d.fields.push_back(f.clone());
  d.provider = from.provider;
  d.variable = from.variable;
  d.variable_field = from.variable_field;
  d.sources = from.sources;
  d.risk = from.risk;
  d.scope = from.scope;
  d.reversibility = from.reversibility;
  d.environment = from.environment;
  d.kind = from.kind;
  d.short_lived = from.short_lived;
  return d;
}

void add_chosen(AppHost& app, std::span<const Detected> found) {
  const auto choices = Choices::load();
  if (!choices) return;
  std::vector<Detected> kept;
  for (std::size_t i = 0; i < found.size() && i < choices->rows.size(); ++i) {
    const Row& row = choices->rows[i];
    if (!row.chosen) continue;
    Detected d = clone(found[i]);
    if (const std::string_view t = trimmed(row.title); !t.empty()) d.title = std::string(t);
    kept.push_back(std::move(d));
  }
  if (kept.empty()) return;
  const std::optional<std::string> folder = choices->folder;
  auto added = app.session().add_detected_items(kept, folder);
  if (!added) {
    app.set_err(added.error().message);
    return;
  }
  auto lines = app.session().added_credentials(*added);
  forget(app);
  close_sheet(app);
  if (!added->empty()) items::reveal_saved(app, static_cast<std::uint64_t>(added->front().id), folder);
  const auto tree = folders::FolderTree::load_or_empty(app.session());
  const std::string where = tree.in_folder(folder);
  if (lines && lines->size() == 1) {
    app.set_ok(fmt::format("Added {}{}.", lines->front().line(), where));
  } else {
    app.set_ok(fmt::format("Added {} credentials{}.", added->size(), where));
  }
}

void switch_to_add(AppHost& app, bool login) {
  const std::optional<std::string> folder = app.ui_state().item_forms.add_folder;
  forget(app);
  items::open_add(app);
  items::ItemForms& forms = app.ui_state().item_forms;
  forms.add_folder = folder;
  if (login) {
    app.add_draft().category = vault::CredentialKind::Login;
    app.ui_state().sheet = sheets::AddItem{true};
    forms.focus_name = true;
  }
}

}  // namespace

std::optional<Choices> Choices::load() { return kit::memory_get<Choices>(choices_id()); }

void Choices::store() const { kit::memory_set(choices_id(), *this); }

void Choices::remove() { kit::memory_remove(choices_id()); }

std::string row_key(const Detected& d) {
  return fmt::format("{}|{}|{}", d.line.value_or(0), d.variable.value_or(""), d.title);
}

void Choices::follow(std::span<const Detected> found) {
  std::vector<Row> next;
  next.reserve(found.size());
  for (const auto& d : found) {
    const std::string key = row_key(d);
    auto old = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.key == key; });
    next.push_back(old != rows.end() ? *old : Row{key, d.title, true});
  }
  rows = std::move(next);
}

bool sheet(AppHost& app) {
  const auto tree = folders::FolderTree::load_or_empty(app.session());
  auto loaded = Choices::load();
  Choices choices = loaded && loaded->place == app.place() ? std::move(*loaded) : fresh(app, tree);
  reserve_paste(pasted(app));
  const std::string_view text = kit::secret_field_text(pasted(app));
  const std::span<const Detected> found = app.ui_state().paste.found(text);
  choices.follow(found);
  const std::size_t chosen =
      static_cast<std::size_t>(std::count_if(choices.rows.begin(), choices.rows.end(), [](const Row& r) { return r.chosen; }));
  const bool has_text = !trimmed(text).empty();
  Clicks clicks;
  const bool escaped = kit::sheet("new-credential", kSheetWidth, [&] {
    header(clicks);
    body(app, found, choices, tree, has_text, clicks);
    footer(app, choices, tree, chosen, clicks);
  });
  app.ui_state().item_forms.add_folder = choices.folder;
  choices.store();
  // The rows drawn this frame may have changed their ticks: count again for the shortcuts.
  const std::size_t chosen_now =
      static_cast<std::size_t>(std::count_if(choices.rows.begin(), choices.rows.end(), [](const Row& r) { return r.chosen; }));
  if (chosen_now > 0 && !clicks.add && !app.owner_check_running()) {
    const bool s = kit::shortcut(kit::ctrl_mod, kit::Key::S);
    const bool ret = !s && kit::shortcut(kit::ctrl_mod, kit::Key::Enter);
    const bool enter = !s && !ret && kit::take_sheet_enter();
    clicks.add = s || ret || enter;
  }
  if (clicks.add) {
    add_chosen(app, found);
  } else if (clicks.login || clicks.other) {
    switch_to_add(app, clicks.login);
  } else if (clicks.cancel) {
    forget(app);
    close_sheet(app);
  }
  if (escaped) forget(app);
  return escaped;
}

void forget(AppHost& app) {
  zeroize_paste(pasted(app));
  forget_secret_field(kPasteField);
  app.ui_state().paste.clear();
  Choices::remove();
}

}  // namespace tovrel::desktop::ui::new_credential
