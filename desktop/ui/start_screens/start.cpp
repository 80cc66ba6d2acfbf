/*
 * Draws the start window with the kit widgets and carries out what its pages submit. draw places a
 * fixed-width column and calls screen, which picks a page from start_page and from whether the
 * session holds a vault path; the sync screens draw the pages beyond the first four. Each row
 * helper tells whether Return was pressed in its field, and a page passes that on as the focus of
 * the next row or as its submit flag. The actions run after the last widget and take the
 * passphrases out of the buffers in app.start() into local copies.
 */
#include "desktop/ui/start_screens/start.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/files/path_field.hpp"
#include "desktop/ui/focus/focus.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/sync_screens/open_screen.hpp"
#include "desktop/ui/sync_screens/relay_sync/relay_host.hpp"
#include "desktop/ui/sync_screens/screens_host.hpp"
#include "desktop/ui/sync_screens/section.hpp"
#include "desktop/ui/vaults/vault_lists.hpp"

namespace tovrel::desktop::ui::start {
namespace fs = std::filesystem;
namespace {

using kit::ButtonRole;
using kit::ButtonSize;
using kit::Type;

constexpr float kPageWidth = 400;
constexpr float kLabelColumn = 148;

// Rounds to steps of 1/32, so that computed positions stay on a fixed grid.
float round32(float x) { return std::round(x * 32) / 32; }

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

void label(std::string_view str, Type type, ImU32 colour) { kit::label_wrapped(kit::text(str, type).color(colour)); }

// Moves right by half of the free space, then draws `content` in a group, so that further lines
// start at the same offset: 64 wide in 400 starts 168 further in. Content wider than the space
// starts at the left edge.
void centered(const std::function<void(float)>& content, float width) {
  const float avail = kit::available_width();
  kit::hspace(std::max(0.0f, round32((avail - width) * 0.5f)));
  ImGui::BeginGroup();
  content(width);
  ImGui::EndGroup();
}

// Centres text that fits on one line by its measured width. Text as wide as the space or wider is
// wrapped from the left edge instead.
void centered_label(std::string_view str, Type type, ImU32 colour) {
  const kit::Styled styled = kit::text(str, type).color(colour);
  const float w = kit::galley(styled).width();
  if (w >= kit::available_width()) {
    kit::label_wrapped(styled);
    return;
  }
  centered([&](float) { kit::label(styled); }, w);
}

// Return pressed while the field held focus: the field lets go and Return is taken.
bool returned(bool focused_before) { return focused_before && kit::consume_key(kit::Key::Enter, kit::no_mods); }

// One labelled row: the label in a 148-point column, then the field in the rest.
void row(std::string_view name, const std::function<void()>& field) {
  // The start is kept because drawing the label moves the cursor; both the label and the field are
  // placed from it. The label sits 6 lower to line up with the text inside the field.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + 6));
  kit::label(kit::text(name, Type::Body));
  ImGui::SetCursorScreenPos(ImVec2(start.x + kLabelColumn, start.y));
  // The available width is asked for only now, with the cursor already past the label column.
  kit::with_width(kit::available_width(), field);
  kit::space(6);
}

// `row` returns nothing, so the callback hands its result out through `submitted`. A null `claim`
// means that the field takes no part in the page's first focus.
bool text_row(std::string_view name, std::string_view id, std::string& value, std::string_view hint,
              bool* claim = nullptr) {
  bool submitted = false;
  row(name, [&] {
    // Focus is read before the field draws, because the field lets go of it when Return is
    // pressed; read afterwards, it would miss the very press that submits.
    const bool before = kit::has_focus(kit::text_field_id(id));
    const kit::Response r = kit::text_input(value, id, hint);
    if (claim) kit::claim_start_focus(*claim, r);
    submitted = returned(before);
  });
  return submitted;
}

files::Waker waker_of(AppHost& app) {
  // The callback keeps a reference to `app`, so the waker must not outlive it.
  return files::Waker{app.any_thread_waker(), [&app](std::chrono::nanoseconds d) { app.repaint_after(d); }};
}

// Works like text_row, with a file panel whose type `kind` selects. The focus test uses
// text_field_id(id), so it relies on path_input giving its text field that same id.
bool path_row(AppHost& app, std::string_view name, std::string_view id, std::string& value, std::string_view hint,
              files::PanelKind kind, bool* claim = nullptr) {
  bool submitted = false;
  row(name, [&] {
    const bool before = kit::has_focus(kit::text_field_id(id));
    const kit::Response r = files::path_input(waker_of(app), app.file_picker(), value, id, hint, kind);
    if (claim) kit::claim_start_focus(*claim, r);
    submitted = returned(before);
  });
  return submitted;
}

bool secret_row(std::string_view name, std::string_view field_name, SecretBytes& buffer, std::string_view hint,
                bool focus = false) {
  bool submitted = false;
  row(name, [&] {
    const bool before = kit::has_focus(kit::secret_field_id(field_name));
    const kit::Response r = kit::secure_input(buffer, field_name, hint);
    // Asked for after the draw, because the id comes from the response. Callers pass a `focus`
    // that holds for a single frame, such as Return in the row above, or that ends once something
    // has focus.
    if (focus) kit::request_focus(r.id);
    submitted = returned(before);
  });
  return submitted;
}

bool wide_button(std::string_view text, bool primary) {
  return kit::wide_button(text, primary ? ButtonRole::Primary : ButtonRole::Secondary, kit::available_width()).clicked;
}

bool link(std::string_view text) {
  return kit::button_named(std::nullopt, text, std::nullopt, ButtonRole::Link, 0, ButtonSize::Small).clicked;
}

// `|=` only ever adds a click, so the caller must start the flag at false.
void centered_link(std::string_view text, bool& clicked) {
  const float w = kit::button_width(text, ButtonRole::Link);
  centered([&](float) { clicked |= link(text); }, w);
}

void mark(bool logo) {
  centered(
      [&](float) {
        const ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(64, 64));
        ImDrawList* d = ImGui::GetWindowDrawList();
        const ImRect r(p, ImVec2(p.x + 64, p.y + 64));
        // The shadow goes first and 2 lower, so that the tile or the logo covers all but its lower
        // edge.
        d->AddRectFilled(ImVec2(p.x, p.y + 2), ImVec2(p.x + 64, p.y + 66), kit::premul(0, 0, 0, 0x16), 16);
        if (logo) {
          kit::paint_app_logo(d, r);
        } else {
          d->AddRectFilled(r.Min, r.Max, kit::colour::accent, 16);
          // An inset of 17 on each side leaves the icon 30 of the tile's 64.
          kit::paint_icon(d, ImRect(r.Min.x + 17, r.Min.y + 17, r.Max.x - 17, r.Max.y - 17), kit::Icon::Key,
                          kit::colour::white);
        }
      },
      64);
}

void title(std::string_view head, std::string_view sub) {
  centered_label(head, Type::LargeTitle, kit::colour::text);
  kit::space(4);
  centered_label(sub, Type::Body, kit::colour::secondary);
  kit::space(24);
}

bool back_link(AppHost& app) {
  if (!kit::back_link("Back")) return false;
  wipe_secret(app.relay_host().joining().link);  // a link pasted on the page to another computer
  // The field's own state goes together with the wiped buffer.
  forget_secret_field("sync-relay-link");
  app.start().vault_name_input.clear();
  // screen reads the page number on the next frame, so the current page still draws to its end;
  // page_header therefore ignores the result.
  app.start().start_page = 0;
  app.start().focus_first_field = false;
  // draw passes this focus state to focus::page_start before the widgets of the next frame.
  app.ui_state().focus.page_start = true;
  return true;
}

void page_header(AppHost& app, std::string_view head, std::string_view intro) {
  back_link(app);
  kit::space(8);
  label(head, Type::Title, kit::colour::text);
  kit::paragraph(intro, Type::Callout, kit::colour::secondary);
  kit::space(14);
}

void welcome(AppHost& app) {
  mark(false);
  kit::space(14);
  title("Welcome to Tovrel",
        "Credentials for you and your agents. Each vault is one encrypted file on this computer. Agents use the secrets "
        "through Tovrel and never see the values.");
  vaults::start_notices(app);
  vaults::welcome_list(app);
  if (wide_button("Create my first vault", true)) vaults::open_start_page(app, 1);
  if (app.sync_screens().sync_screens_on()) {
    kit::space(8);
    // start_link draws the link itself, so its width is measured here from kStartLink; the link is
    // centred only as long as both use the same text.
    centered([&](float) { sync::start_link(app); }, kit::button_width(sync::kStartLink, ButtonRole::Link));
  }
  kit::space(10);
  bool open = false, restore = false;
  centered_link("Open a local vault file\u2026", open);
  kit::space(10);
  centered_link("Restore from a backup\u2026", restore);
  if (open) vaults::open_start_page(app, 2);
  if (restore) vaults::open_start_page(app, 3);
}

void create_page(AppHost& app) {
  const bool empty = app.vault_rows().empty();
  page_header(app, empty ? "Create your vault" : "Create a new vault",
              "Each vault has its own passphrase, agents, and rules. Choose a passphrase that you can remember. Tovrel "
              "cannot recover a lost passphrase, and the data is then gone.");
  auto& f = app.start();
  // Return walks down the form within one frame: the result of each row is the focus argument of
  // the next, and the result of the last row is the submit flag.
  bool to_passphrase = text_row("Name", "vault-create-name", f.vault_name_input, empty ? "Personal" : "For example Work",
                                &f.focus_first_field);
  const bool to_repeat = secret_row("Passphrase", "vault-passphrase", f.passphrase_input, "Required", to_passphrase);
  bool submit = secret_row("Repeat", "vault-passphrase-repeat", f.passphrase_repeat_input, "Type it again", to_repeat);
  kit::paragraph("12 or more characters. A sentence of several words is strong and easy to remember.", Type::Caption,
                 kit::colour::secondary);
  kit::space(6);
  bool open = app.ui_state().is_expanded("start-location");
  // The old state is kept so that the setting is stored only when the user has toggled it. The
  // section below already follows the new value on this frame.
  const bool was = open;
  kit::disclosure(open, "Location");
  if (open != was) app.ui_state().set_expanded("start-location", open);
  if (open) {
    kit::space(4);
    std::string name = trimmed(f.vault_name_input);
    // The fallback name serves the hint only; create_vault resolves the real target for itself.
    if (name.empty()) name = empty ? "Personal" : "vault";
    const std::string hint = text::to_valid_utf8(app.new_vault_path(name).string());
    path_row(app, "File", "vault-create-path", f.create_location_input, hint, files::PanelKind::SaveNewVault);
    kit::paragraph("Leave the field empty to use the Tovrel data folder.", Type::Caption, kit::colour::secondary);
  } else {
    kit::space(14);
  }
  sync::create_option(app);
  if (wide_button("Create vault", true)) submit = true;
  if (submit) create_vault(app);
}

void open_page_body(AppHost& app) {
  page_header(app, "Open a vault",
              "Type the location of an Tovrel vault file. Tovrel adds it to your vaults. You unlock it on the next screen.");
  auto& f = app.start();
  // The default vault.db is filled in only while no vault is listed and the field is blank, so a
  // typed path is never replaced.
  if (app.vault_rows().empty() && trimmed(f.open_path_input).empty()) {
    f.open_path_input = (app.data_dir() / "vault.db").string();
  }
  const std::string path = trimmed(f.open_path_input);
  const std::string hint = path.empty() ? "From the file name" : app.name_from_path(path);
  bool submit = path_row(app, "File", "vault-open-path", f.open_path_input, "~/Documents/work.db",
                         files::PanelKind::PickVault, &f.focus_first_field);
  // `|=` draws the Name row even when the File row has already submitted; `||` would skip it for
  // that frame.
  submit |= text_row("Name", "vault-open-name", f.vault_name_input, hint);
  kit::paragraph("A file in your vaults opens as it is. A new file gets the name.", Type::Caption, kit::colour::secondary);
  kit::space(14);
  if (wide_button("Open", true)) submit = true;
  if (submit) app.open_vault_file(std::string(f.open_path_input));
}

// The stored answer belongs to one path. After another vault is picked, checked_path differs from
// the session's path, and the answer is not used. An unset `enabled` counts as off.
bool touch_id_ready(AppHost& app) {
  const TouchIdView t = app.touch_id();
  return !t.check_running && app.session().vault_path() == t.checked_path && t.enabled.value_or(false);
}

void touch_id_block(AppHost& app) {
  const TouchIdView t = app.touch_id();
  if (t.check_running) {
    kit::space(8);
    kit::paragraph("Tovrel is checking the Touch ID unlock setting.", Type::Caption, kit::colour::secondary);
    return;
  }
  if (!t.enabled.value_or(false)) return;
  kit::space(8);
  if (t.unlock_running) ImGui::BeginDisabled();
  const bool clicked = wide_button(t.unlock_running ? "Waiting for Touch ID\u2026" : "Unlock with Touch ID", true);
  if (t.unlock_running) ImGui::EndDisabled();
  // The running state is tested again next to the click, so a second unlock cannot start, whatever
  // the button reports while disabled.
  if (clicked && !t.unlock_running) app.start_touch_id_unlock();
  if (t.note) {
    kit::space(6);
    kit::paragraph(*t.note, Type::Caption, kit::colour::warning);
  }
}

void unlock_page(AppHost& app) {
  mark(true);
  kit::space(14);
  const auto path = app.session().vault_path();
  const std::string path_line = path ? text::to_valid_utf8(path->string()) : std::string();
  const auto name = app.current_vault_name();
  std::string subtitle = "Type your passphrase to unlock the vault.";
  if (name) {
    subtitle = touch_id_ready(app) ? fmt::format("Use Touch ID or type the passphrase of \u201c{}\u201d.", *name)
                                   : fmt::format("Type the passphrase of \u201c{}\u201d to unlock it.", *name);
  }
  title("Tovrel is locked", subtitle);
  vaults::start_notices(app);
  vaults::unlock_picker(app);
  sync::unlock_notices(app);
  const TouchIdView t = app.touch_id();
  // Opens the Touch ID prompt without a click, but only in a focused window that is not minimized,
  // with no other check or unlock running. The mark is set before the start, so later frames do
  // not open it again.
  if (app.window_focused() && !app.window_minimized() && !t.unlock_running && !app.owner_check_running() &&
      touch_id_ready(app) && !t.auto_started) {
    app.set_touch_id_auto_started();
    app.start_touch_id_unlock();
  }
  // Both calls below use this one value, so the block draws once per frame: above the passphrase
  // when ready, otherwise below Unlock, which is then the primary button.
  const bool ready = touch_id_ready(app);
  if (ready) touch_id_block(app);
  // The field takes the focus only while no widget has it, so it does not pull the owner away from
  // another control.
  const bool grab = !kit::focused() && !app.owner_check_running();
  bool submit = secret_row("Passphrase", "vault-passphrase", app.start().passphrase_input, "Required", grab);
  kit::space(8);
  if (wide_button("Unlock", !ready)) submit = true;
  if (!ready) touch_id_block(app);
  kit::space(14);
  centered_label(path_line, Type::Caption, kit::colour::secondary);
  kit::space(2);
  // The three links are centred by an assumed width of 300: with 400 available they start 50
  // further in.
  kit::hspace(round32(std::max(0.0f, (kit::available_width() - 300) * 0.5f)));
  int page = 0;
  if (link("New vault\u2026")) page = 1;
  ImGui::SameLine();
  if (link("Open vault file\u2026")) page = 2;
  ImGui::SameLine();
  if (link("Restore\u2026")) page = 3;
  // Zero means that no link was clicked, so one call serves all three links.
  if (page) vaults::open_start_page(app, static_cast<std::uint8_t>(page));
  if (submit) unlock_vault(app);
}

// The page and restore_now both take the default name from here, so the name in the hint is the
// one that Restore uses.
std::string restore_default_name(AppHost& app) {
  const std::string dest = trimmed(app.start().restore_dest_input);
  return dest.empty() ? std::string("Restored") : app.name_from_path(dest);
}

void restore_page(AppHost& app) {
  page_header(app, "Restore from a backup",
              "Tovrel copies the backup to a new vault file and opens it locked. Agents are revoked, and each credential "
              "waits for your review before agents can use it.");
  auto& f = app.start();
  const std::string default_name = restore_default_name(app);
  // These values stay when the target cannot be resolved: the default name as the hint, and no
  // file hint.
  std::string name_hint = default_name, file_hint;
  if (auto target = app.new_vault_target(f.restore_dest_input, default_name)) {
    name_hint = target->first;
    file_hint = text::to_valid_utf8(target->second.string());
  }
  path_row(app, "Backup file", "vault-restore-source", f.restore_source_input, "~/Backups/tovrel.backup",
           files::PanelKind::PickBackup, &f.focus_first_field);
  text_row("Name", "vault-restore-name", f.vault_name_input, name_hint);
  path_row(app, "New vault file", "vault-restore-dest", f.restore_dest_input, file_hint, files::PanelKind::SaveNewVault);
  bool submit = secret_row("Passphrase", "vault-passphrase", f.passphrase_input, "Passphrase of the backup");
  kit::paragraph("The passphrase is the one of the backup. The restored vault is a new vault in your list. Leave the "
                 "file empty for the default folder.",
                 Type::Caption, kit::colour::secondary);
  kit::space(14);
  if (wide_button("Restore", true)) submit = true;
  if (submit) restore_now(app);
}

void screen(AppHost& app) {
  // Chooses between the two forms of page 0: unlock when the session holds a path, welcome when it
  // holds none.
  const bool held = app.session().vault_path().has_value();
  switch (app.start().start_page) {
    case 0:
      if (held) unlock_page(app);
      else welcome(app);
      break;
    case 1: create_page(app); break;
    case 2: open_page_body(app); break;
    case 3: restore_page(app); break;
    case vaults::kConnectStartPage:
      sync::begin_open(app);
      // Set after begin_open, so that nothing begin_open does to the source can replace it.
      app.sync_screens().sync_ui().open_source = sync::OpenSource::Connect;
      sync::open_screen(app);
      break;
    default: sync::open_screen(app); break;
  }
}

}  // namespace

bool enter_pressed() {
  // The key is used up by the first caller that sees it, so one press cannot submit twice in a
  // frame. The keypad key is tried only when the main one was not pressed.
  return kit::consume_key(kit::Key::Enter, kit::no_mods) || kit::consume_key(kit::Key::KeypadEnter, kit::no_mods);
}

std::expected<void, std::string> ensure_private_folder(const fs::path& file) {
  const fs::path parent = file.parent_path();
  std::error_code ec;
  // A file name without a parent needs no folder, and an existing folder keeps its permissions.
  // The error_code overload does not throw; a failed look-up falls through to the creation, which
  // reports its own error.
  if (parent.empty() || fs::is_directory(parent, ec)) return {};
  if (auto made = tovrel::files::ensure_private_dir(parent); !made) {
    return std::unexpected(fmt::format("Tovrel cannot create the folder {}: {}", parent.string(), made.error().message));
  }
  return {};
}

void create_vault(AppHost& app) {
  auto& f = app.start();
  const bool empty = app.vault_rows().empty();
  // "Personal" is the default for the first vault only. Later vaults have none, so a blank name
  // can fail here, and the branch below asks for the focus on the name field.
  auto target = app.new_vault_target(f.create_location_input,
                                     empty ? std::optional<std::string_view>("Personal") : std::nullopt);
  if (!target) {
    app.set_err(target.error());
    if (!empty && trimmed(f.vault_name_input).empty()) {
      f.focus_first_field = true;
      app.repaint();
    }
    return;
  }
  const auto [name, path] = *target;
  // Both buffers are emptied before the comparison, so after a mismatch the owner types both
  // again.
  SecretText passphrase = take_secret(f.passphrase_input);
  SecretText repeat = take_secret(f.passphrase_repeat_input);
  forget_secret_field("vault-passphrase");
  forget_secret_field("vault-passphrase-repeat");
  if (!passphrase.equals(repeat.view())) {
    app.set_err("The two passphrases are different. Type the same passphrase two times.");
    return;  // both copies are wiped as they go
  }
  repeat.clear();
  // create_file needs the folder in place, so a folder that cannot be made stops the work before
  // any file exists.
  if (auto folder = ensure_private_folder(path); !folder) {
    app.set_err(folder.error());
    return;
  }
  if (!app.apply(app.session().create_file(path.string(), passphrase.view()), "The vault is created.")) return;
  // The result is held back while the state moves to the new vault. A failed unlock still leaves a
  // created file, which therefore has to be listed and shown on page 0 before the failure is
  // reported.
  auto unlocked = app.session().unlock_checked(passphrase.view(), false, 0, 2);
  passphrase.clear();
  app.reset_vault_state();
  app.end_waiting_runs();
  app.list_open_vault(name);
  f.start_page = 0;
  // The next vault made here starts on an empty page.
  f.vault_name_input.clear();
  f.create_location_input.clear();
  app.place() = CredentialList{};
  const bool opened = unlocked.has_value();
  // The sync step runs only on a vault that has really opened.
  const sync::AfterCreate after = opened ? sync::after_create(app) : sync::AfterCreate{};
  std::string message = "Your vault is ready. Add your first credential, then make a backup in Settings.";
  // The note is joined on without a separator, so it has to bring its own leading space.
  if (after.note && !after.failed) message += *after.note;
  (void)app.apply(unlocked, message);
  // Set after apply, so that the failure is not replaced by the message that the vault is ready.
  if (after.failed && after.note) app.set_err(*after.note);
}

void unlock_vault(AppHost& app) {
  SecretText passphrase = take_secret(app.start().passphrase_input);
  forget_secret_field("vault-passphrase");
  auto result = app.session().unlock_checked(passphrase.view(), false, 0, 2);
  passphrase.clear();
  std::string message = "The vault is unlocked.";
  // Only a successful unlock drops the Touch ID unlock and changes the place; a failed one leaves
  // the owner on this page with an empty field.
  if (result) {
    app.drop_touch_id_unlock();
    app.place() = CredentialList{};
    if (auto note = app.sync_after_unlock()) message = fmt::format("The vault is unlocked. {}", *note);
  }
  (void)app.apply(result, message);
}

void restore_now(AppHost& app) {
  auto& f = app.start();
  const std::string source = trimmed(f.restore_source_input);
  const std::string default_name = restore_default_name(app);
  auto target = app.new_vault_target(f.restore_dest_input, default_name);
  if (!target) {
    app.set_err(target.error());
    return;
  }
  const auto [name, path] = *target;
  if (auto folder = ensure_private_folder(path); !folder) {
    app.set_err(folder.error());
    return;
  }
  // Taken only once the target and the folder are settled, so an error in either leaves the
  // passphrase typed.
  SecretText passphrase = take_secret(f.passphrase_input);
  forget_secret_field("vault-passphrase");
  auto result = app.restore_backup(source, path, passphrase.view());
  passphrase.clear();
  // The open vault's state is reset only after the restore has succeeded. A failed restore leaves
  // the page and its paths in place for another try.
  if (!app.apply(result, "The backup is restored. Unlock the vault, then review each credential.")) return;
  app.reset_vault_state();
  app.end_waiting_runs();
  app.stop_companion();
  app.list_open_vault(name);
  f.start_page = 0;
  app.place() = CredentialList{};
}

namespace {

// Where the start page stands: the page shown, the height it was placed in, the space above
// it and how many frames it has stood there.
struct Placement {
  // No real page has this value, because the page keys built in draw start at 0.
  float page = -1;
  float window_height = 0;
  float top_space = 0;
  // Zero on the frame that places the page anew; it goes up by one on each frame after that.
  int frames = 0;
};
// The frame of a new page is placed by the last page's height (and thrown away when that
// differs); the next is placed by its own, and from then on the page stays.
constexpr int kFramesToCentre = 1;

}  // namespace

void draw(AppHost& app) {
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(view->WorkPos);
  ImGui::SetNextWindowSize(view->WorkSize);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(kit::colour::panel));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  // Without padding, the first cursor position is the window's own corner, from which the drag
  // strip is measured.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("tovrel-start", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav);
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  kit::window_drag_region(ImRect(top_left, ImVec2(top_left.x + view->WorkSize.x, top_left.y + 38)));
  ImGui::SetCursorScreenPos(ImVec2(top_left.x, top_left.y + 38));
  // ImGui's own keyboard navigation is off here and in the outer window; the kit calls before
  // EndChild follow the focus and scroll this child instead.
  ImGui::BeginChild("tovrel-start-scroll", ImVec2(0, 0), false, ImGuiWindowFlags_NoNav);
  focus::page_start(app.ui_state().focus);
  const kit::WidgetId height_id = kit::id_of("tovrel-start-height");
  // The height is known only after a page has drawn, so placing uses the one kept from the frame
  // before; 420 stands in on the first frame.
  const float last_height = kit::memory_get<float>(height_id).value_or(420);
  // Which page this frame starts on; a page seen first is placed by another page's height.
  const kit::WidgetId page_id = kit::id_of("tovrel-start-page");
  // Makes one key from the page number and from whether a vault is held. Welcome is 0 and unlock
  // is 1, so going from one to the other counts as a new page although start_page stays 0.
  const float page = static_cast<float>(app.start().start_page * 2 + (app.session().vault_path() ? 1 : 0));
  const auto placed = kit::memory_get<Placement>(page_id);
  const bool new_page = !placed || placed->page != page;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // A page is centred by its own height once it has drawn, and then keeps its place while it
  // stays and the window keeps its height: a line that comes or goes (a check that ends, a
  // notice, another vault picked) grows or shrinks it at its foot and never moves a widget
  // from under the owner's pointer between its press and its release.
  Placement place{page, avail.y, round32(std::max((avail.y - last_height) * 0.5f, 62.0f)), 0};
  // A new page starts with frames 0. On its second frame the stored count is 0, below
  // kFramesToCentre, so the page is placed by its own height and the count becomes 1. From the
  // third frame the stored top_space is carried over. A changed window height starts this again
  // from 0.
  if (!new_page && placed->window_height == avail.y) {
    place.frames = placed->frames + 1;
    if (placed->frames >= kFramesToCentre) place.top_space = placed->top_space;
  }
  kit::memory_set<Placement>(page_id, place);
  kit::space(place.top_space);
  // The margin is at least 24: 900 available gives 250, while 430 would give 15 and gets 24.
  const float margin = round32(std::max((avail.x - kPageWidth) * 0.5f, 24.0f));
  kit::hspace(margin);
  const float top = ImGui::GetCursorScreenPos().y;
  ImGui::BeginGroup();
  kit::with_width(kPageWidth, [&] { screen(app); });
  ImGui::EndGroup();
  // Taken from the drawn group, so the space below the page is not part of the height.
  const float height = ImGui::GetItemRectMax().y - top;
  kit::memory_set<float>(height_id, height);
  // A page that just appeared was placed by the last page's height: it is placed again before
  // anything of it shows, so it never moves under the owner's pointer. (Within a page the
  // frame stays: input it took must not be taken twice.)
  if (new_page && std::abs(height - last_height) > 0.5f) {
    kit::request_discard("A new start page was centred by another page's height");
  }
  kit::space(32);
  // Follows the focus once the page's widgets have drawn, and before EndChild, while the scrolling
  // child is still the current window.
  kit::follow_focus();
  kit::keyboard_scroll();
  ImGui::EndChild();
  ImGui::End();
  // Three style variables and one colour were pushed above; the counts must stay equal.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
}

}  // namespace tovrel::desktop::ui::start
