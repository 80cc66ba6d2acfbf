/*
 * Draws the start window and carries out what its pages submit. draw sets up the window and a
 * fixed-width column, and screen picks the page: start_page 0 is the unlock or the welcome page,
 * and 1, 2 and 3 create, open and restore. The pages bind their fields to the strings and secret
 * buffers of app.start(), collect a submit flag from Return or the main button, and act on it
 * after their last widget. Create, unlock and restore first take the passphrase out of its shared
 * buffer into a local copy.
 */
#include "desktop/ui/start/start.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/vaults/vault_lists.hpp"

namespace tovrel::desktop::ui::start {
namespace fs = std::filesystem;
namespace {

// Width of the page column; draw derives the side margins from it.
constexpr float kPageWidth = 400;
const ImVec4 kPrimary(0x1D / 255.0f, 0x1D / 255.0f, 0x1F / 255.0f, 1);
const ImVec4 kSecondary(0x6A / 255.0f, 0x6A / 255.0f, 0x70 / 255.0f, 1);

// Rounds to the nearest 1/32, which keeps computed offsets on a fixed grid: 10.02 * 32 is 320.64,
// which rounds to 321 and gives 10.03125.
float round32(float x) { return std::round(x * 32) / 32; }

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

// Moves the text out of the field, which keeps its buffer and is left empty.
SecretText take_out(SecretBytes& field) {
  // The copy has to come first, because resize(0) ends the text that view() shows.
  SecretText copy(field.view());
  field.resize(0);
  return copy;
}

// The std::string supplies the terminating zero that ImHashStr reads up to when it gets no length;
// a string_view need not have one.
ImGuiID field_id(std::string_view id) { return ImHashStr(std::string(id).c_str()); }

// A plain text field bound to a string; true when Return was pressed in it.
bool text_field(std::string_view id, std::string& value, std::string_view hint, bool focus) {
  // ImGui edits a fixed buffer in place, so the value passes through this one on each frame. At
  // most 4095 bytes are copied, which leaves room for the terminator, and the value is written
  // back only on a frame in which the user edited the text.
  char buffer[4096];
  const std::size_t n = std::min(value.size(), sizeof buffer - 1);
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  ImGui::PushID(static_cast<int>(field_id(id)));
  // Applies to the next widget, so it has to stand before the input.
  if (focus) ImGui::SetKeyboardFocusHere();
  // A tiny negative width makes the field reach the right edge of the content region.
  ImGui::SetNextItemWidth(-FLT_MIN);
  const std::string hint_text(hint);
  if (ImGui::InputTextWithHint(fmt::format("##{}", id).c_str(), hint_text.c_str(), buffer, sizeof buffer)) {
    value.assign(buffer);
  }
  // InputTextWithHint reports edits here, not Return. Return ends the editing, so a submit is a
  // field that stopped being active on the frame of the key press. Tab or a click elsewhere also
  // deactivates the field, but then enter_pressed is false.
  const bool submitted = ImGui::IsItemDeactivated() && enter_pressed();
  ImGui::PopID();
  return submitted;
}

// Text that wraps at the right edge of the free space. The wrap position is counted from the
// window's left edge, so the cursor's x is added to the available width.
void label(std::string_view text, ImVec4 color) {
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Text that fits is moved right by half of the free space: 100 wide in 400 starts 150 further in.
// Text that does not fit goes to label, which wraps it from the left edge.
void centered_text(std::string_view text, ImVec4 color) {
  const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  const float avail = ImGui::GetContentRegionAvail().x;
  if (w < avail) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - w) * 0.5f);
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
  } else {
    label(text, color);
  }
}

// A button over the whole available width. A primary one pushes three colours, and the pop below
// must keep the same count, or the colours would leak into later widgets.
bool wide_button(const char* text, bool primary, bool enabled = true) {
  if (primary) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0x7A / 255.0f, 1, 1));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0, 0x6A / 255.0f, 0xE0 / 255.0f, 1));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  }
  // Inside BeginDisabled the button does not report clicks, so callers need no check of their own
  // for a disabled button.
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(text, ImVec2(ImGui::GetContentRegionAvail().x, 32));
  if (!enabled) ImGui::EndDisabled();
  if (primary) ImGui::PopStyleColor(3);
  return clicked;
}

// Only the resting background is made transparent; the hovered and pressed colours stay those of
// the current style.
bool link_button(const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0x7A / 255.0f, 1, 1));
  const bool clicked = ImGui::SmallButton(text);
  ImGui::PopStyleColor(2);
  return clicked;
}

// Sets `clicked` on a click and otherwise leaves it alone, so the caller must start it at false.
// The width adds the horizontal frame padding on both sides, because SmallButton drops only the
// vertical padding.
void centered_link(const char* text, bool& clicked) {
  const float w = ImGui::CalcTextSize(text).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - w) * 0.5f));
  if (link_button(text)) clicked = true;
}

// Draws the 64 by 64 key tile in the middle of the line.
void mark(ImU32 fill) {
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - 64) * 0.5f));
  // The position is read before Dummy, which reserves the space and moves the cursor on. The
  // shapes go straight to the draw list and take up no layout space themselves.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(64, 64));
  ImDrawList* d = ImGui::GetWindowDrawList();
  // The shadow lies 2 lower than the tile and is drawn first, so that the tile covers all but its
  // lower edge.
  d->AddRectFilled(ImVec2(p.x, p.y + 2), ImVec2(p.x + 64, p.y + 66), IM_COL32(0, 0, 0, 0x16), 16);
  d->AddRectFilled(p, ImVec2(p.x + 64, p.y + 64), fill, 16);
  // A key: the bow as a ring, then the blade with two teeth.
  const ImU32 white = IM_COL32(255, 255, 255, 255);
  d->AddCircle(ImVec2(p.x + 26, p.y + 32), 8, white, 24, 3.5f);
  d->AddLine(ImVec2(p.x + 34, p.y + 32), ImVec2(p.x + 48, p.y + 32), white, 3.5f);
  d->AddLine(ImVec2(p.x + 44, p.y + 32), ImVec2(p.x + 44, p.y + 38), white, 3.5f);
  d->AddLine(ImVec2(p.x + 39, p.y + 32), ImVec2(p.x + 39, p.y + 37), white, 3.5f);
}

// The font scale belongs to the window and stays until it is set again, so it must return to 1
// before the subtitle. centered_text measures while the scale is on, so the larger head is still
// centred correctly.
void title(std::string_view head, std::string_view sub) {
  ImGui::SetWindowFontScale(1.6f);
  centered_text(head, kPrimary);
  ImGui::SetWindowFontScale(1.0f);
  ImGui::Dummy(ImVec2(0, 4));
  label(sub, kSecondary);
  ImGui::Dummy(ImVec2(0, 24));
}

// The name field is shared by the create, open and restore pages, so it is cleared here; otherwise
// a name typed on one page would turn up on the next. The focus request waits in the state until
// the page claims it.
void open_page(AppHost& app, std::uint8_t page) {
  app.start().vault_name_input.clear();
  app.start().start_page = page;
  app.start().focus_first_field = true;
}

// Takes the first-field request when no pointer button went down or up this frame.
bool claim_first_focus(AppHost& app) {
  auto& f = app.start().focus_first_field;
  if (!f) return false;
  // A request that meets a pointer press stays set, and a later frame takes it. The release needs
  // its own test, because on that frame the button no longer counts as down.
  if (ImGui::IsAnyMouseDown() || ImGui::GetIO().MouseReleased[0]) return false;
  f = false;
  return true;
}

// Returns to page 0 and withdraws a focus request that nobody has claimed. The new page number is
// read by screen on the next frame, so the current page still draws to its end, and page_header
// can ignore the result.
bool back_link(AppHost& app) {
  if (!link_button("\u2039 Back")) return false;
  app.start().vault_name_input.clear();
  app.start().start_page = 0;
  app.start().focus_first_field = false;
  return true;
}

void page_header(AppHost& app, std::string_view head, std::string_view intro) {
  back_link(app);
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::SetWindowFontScale(1.3f);
  label(head, kPrimary);
  ImGui::SetWindowFontScale(1.0f);
  label(intro, kSecondary);
  ImGui::Dummy(ImVec2(0, 14));
}

// Puts the label at the height of the framed field that follows, and starts that field at x 148,
// so that the fields of all rows line up.
void row_label(const char* text) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text);
  ImGui::SameLine(148);
}

void welcome(AppHost& app) {
  mark(IM_COL32(0, 0x7A, 0xFF, 0xFF));
  ImGui::Dummy(ImVec2(0, 14));
  title("Welcome to Tovrel",
        "Credentials for you and your agents. Each vault is one encrypted file on this Mac. Agents use the secrets "
        "through Tovrel and never see the values.");
  vaults::start_notices(app);
  vaults::welcome_list(app);
  if (wide_button("Create my first vault", true)) open_page(app, 1);
  if (app.sync_available()) {
    ImGui::Dummy(ImVec2(0, 8));
    if (wide_button("Use a vault from another Mac", false)) app.start().start_page = 4;
  }
  ImGui::Dummy(ImVec2(0, 10));
  // The links only set these flags, and the page changes after both are drawn.
  bool open = false, restore = false;
  centered_link("Open a local vault file\u2026", open);
  ImGui::Dummy(ImVec2(0, 10));
  centered_link("Restore from a backup\u2026", restore);
  if (open) open_page(app, 2);
  if (restore) open_page(app, 3);
}

void create_page(AppHost& app) {
  const bool empty = app.vault_rows().empty();
  page_header(app, empty ? "Create your vault" : "Create a new vault",
              "Each vault has its own passphrase, agents, and rules. Choose a passphrase that you can remember. Tovrel "
              "cannot recover a lost passphrase, and the data is then gone.");
  auto& f = app.start();
  // Each flag carries Return from one row to the next within the same frame: the row above sets
  // it, and the exchange below reads and clears it, so focus is requested once and not on each
  // frame.
  static bool focus_passphrase = false, focus_repeat = false;
  row_label("Name");
  if (text_field("vault-create-name", f.vault_name_input, empty ? "Personal" : "For example Work", claim_first_focus(app))) {
    focus_passphrase = true;
  }
  row_label("Passphrase");
  const bool fp = std::exchange(focus_passphrase, false);
  // The create, unlock and restore pages all use this field name with the same buffer. It must
  // match the name that the actions pass to forget_secret_field.
  auto pass = secure_input("vault-passphrase", f.passphrase_input, kPassphraseCapacity, "Required", fp);
  if (pass.lost_focus && enter_pressed()) focus_repeat = true;
  row_label("Repeat");
  const bool fr = std::exchange(focus_repeat, false);
  auto repeat = secure_input("vault-passphrase-repeat", f.passphrase_repeat_input, kPassphraseCapacity, "Type it again", fr);
  // Return submits only from this last field; in the two fields above it moves the focus one row
  // down.
  bool submit = repeat.lost_focus && enter_pressed();
  label("12 or more characters. A sentence of several words is strong and easy to remember.", kSecondary);
  ImGui::Dummy(ImVec2(0, 6));
  bool open = app.ui_state().is_expanded("start-location");
  if (ImGui::ArrowButton("##start-location", open ? ImGuiDir_Down : ImGuiDir_Right)) {
    // The local copy is flipped together with the stored state, so the section opens or closes on
    // this same frame.
    open = !open;
    app.ui_state().set_expanded("start-location", open);
  }
  ImGui::SameLine();
  ImGui::TextUnformatted("Location");
  if (open) {
    ImGui::Dummy(ImVec2(0, 4));
    std::string name = trimmed(f.vault_name_input);
    // This name serves the hint only. With other vaults listed and a blank name field, the hint
    // shows the path for "vault", while create_vault resolves the real target for itself.
    if (name.empty()) name = empty ? "Personal" : "vault";
    const std::string hint = text::to_valid_utf8(app.new_vault_path(name).string());
    row_label("File");
    text_field("vault-create-path", f.create_location_input, hint, false);
    label("Leave the field empty to use the Tovrel data folder.", kSecondary);
  } else {
    ImGui::Dummy(ImVec2(0, 14));
  }
  if (wide_button("Create vault", true)) submit = true;
  if (submit) create_vault(app);
}

void open_page_body(AppHost& app) {
  page_header(app, "Open a vault",
              "Type the location of an Tovrel vault file. Tovrel adds it to your vaults. You unlock it on the next screen.");
  auto& f = app.start();
  // A blank field is filled with vault.db in the data folder only while no vault is listed.
  if (app.vault_rows().empty() && trimmed(f.open_path_input).empty()) {
    f.open_path_input = (app.data_dir() / "vault.db").string();
  }
  const std::string path = trimmed(f.open_path_input);
  // The name hint follows the typed path: "/Volumes/Work/work.db" gives "work". It is worked out
  // before the field draws, so it shows the text as the last frame left it.
  const std::string hint = path.empty() ? "From the file name" : fs::path(path).stem().string();
  row_label("File");
  bool submit = text_field("vault-open-path", f.open_path_input, "/Volumes/Work/work.db", claim_first_focus(app));
  row_label("Name");
  // `|=` runs text_field even when submit is already true; with `||` the row would be missing from
  // the frame in which Return was pressed above.
  submit |= text_field("vault-open-name", f.vault_name_input, hint, false);
  label("A file in your vaults opens as it is. A new file gets the name.", kSecondary);
  ImGui::Dummy(ImVec2(0, 14));
  if (wide_button("Open", true)) submit = true;
  if (submit) app.open_vault_file(std::string(f.open_path_input));
}

// A finished check counts only for the path it was made for, so after a switch to another vault
// the old answer does not apply. An unset `enabled` counts as off.
bool touch_id_ready(AppHost& app) {
  const TouchIdView t = app.touch_id();
  return !t.check_running && app.session().vault_path() == t.checked_path && t.enabled.value_or(false);
}

// Shows one of three states: a caption while the check runs, nothing when Touch ID unlock is off
// or unknown, and otherwise the button with its note. The button is disabled while an unlock is
// running.
void touch_id_block(AppHost& app) {
  const TouchIdView t = app.touch_id();
  if (t.check_running) {
    ImGui::Dummy(ImVec2(0, 8));
    label("Tovrel is checking the Touch ID unlock setting.", kSecondary);
    return;
  }
  if (!t.enabled.value_or(false)) return;
  ImGui::Dummy(ImVec2(0, 8));
  if (wide_button(t.unlock_running ? "Waiting for Touch ID\u2026" : "Unlock with Touch ID", true, !t.unlock_running)) {
    app.start_touch_id_unlock();
  }
  if (t.note) {
    ImGui::Dummy(ImVec2(0, 6));
    label(*t.note, ImVec4(0xA6 / 255.0f, 0x52 / 255.0f, 0, 1));
  }
}

void unlock_page(AppHost& app) {
  mark(IM_COL32(0x1D, 0x1D, 0x1F, 0xFF));
  ImGui::Dummy(ImVec2(0, 14));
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
  const TouchIdView t = app.touch_id();
  if (app.window_focused() && !app.window_minimized() && !t.unlock_running && !app.owner_check_running() &&
      touch_id_ready(app) && !t.auto_started) {
    // The mark is set before the start, so the prompt opens by itself once and later frames leave
    // it to the button. The conditions above keep it from opening over another app, from a
    // minimized window, or during another owner check.
    app.set_touch_id_auto_started();
    app.start_touch_id_unlock();
  }
  // One value decides both places below, so the block draws once per frame: above the passphrase
  // when Touch ID is ready, below the Unlock button when it is not. Unlock is the primary button
  // only in the second case.
  const bool ready = touch_id_ready(app);
  if (ready) touch_id_block(app);
  row_label("Passphrase");
  const bool nothing_focused = ImGui::GetActiveID() == 0;
  // The passphrase field takes the focus whenever no widget is active, so the owner can type at
  // once. A running owner check holds this back.
  const bool grab = nothing_focused && !app.owner_check_running() && !ImGui::IsAnyItemActive();
  auto field = secure_input("vault-passphrase", app.start().passphrase_input, kPassphraseCapacity, "Required", grab);
  bool submit = field.lost_focus && enter_pressed();
  ImGui::Dummy(ImVec2(0, 8));
  if (wide_button("Unlock", !ready)) submit = true;
  if (!ready) touch_id_block(app);
  ImGui::Dummy(ImVec2(0, 14));
  centered_text(path_line, kSecondary);
  // The row of links is centred by an assumed width of 300, not a measured one: with 400 available
  // it starts 50 further in.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + round32(std::max(0.0f, (ImGui::GetContentRegionAvail().x - 300) * 0.5f)));
  // Zero means that no link was clicked; page 0 is not reachable from here.
  int page = 0;
  if (link_button("New vault\u2026")) page = 1;
  ImGui::SameLine();
  if (link_button("Open vault file\u2026")) page = 2;
  ImGui::SameLine();
  if (link_button("Restore\u2026")) page = 3;
  if (page) open_page(app, static_cast<std::uint8_t>(page));
  if (submit) unlock_vault(app);
}

// The name that Restore would use now, and its file (empty when it cannot be resolved).
std::pair<std::string, std::string> restore_hints(AppHost& app, std::string& default_name) {
  // Follows the same steps as restore_now, so that the hints show what Restore would do; a change
  // to one must be made in the other. A blank file field gives "Restored", and "/tmp/home.db"
  // gives "home".
  const std::string dest = trimmed(app.start().restore_dest_input);
  default_name = dest.empty() ? "Restored" : fs::path(dest).stem().string();
  auto target = app.new_vault_target(app.start().restore_dest_input, default_name);
  if (target) return {target->first, text::to_valid_utf8(target->second.string())};
  return {default_name, {}};
}

void restore_page(AppHost& app) {
  page_header(app, "Restore from a backup",
              "Tovrel copies the backup to a new vault file and opens it locked. Agents are revoked, and each credential "
              "waits for your review before agents can use it.");
  auto& f = app.start();
  std::string default_name;
  const auto [name_hint, file_hint] = restore_hints(app, default_name);
  row_label("Backup file");
  text_field("vault-restore-source", f.restore_source_input, "/Volumes/Backup/tovrel.backup", claim_first_focus(app));
  row_label("Name");
  text_field("vault-restore-name", f.vault_name_input, name_hint, false);
  row_label("New vault file");
  text_field("vault-restore-dest", f.restore_dest_input, file_hint, false);
  row_label("Passphrase");
  auto pass = secure_input("vault-passphrase", f.passphrase_input, kPassphraseCapacity, "Passphrase of the backup");
  bool submit = pass.lost_focus && enter_pressed();
  label("The passphrase is the one of the backup. The restored vault is a new vault in your list. Leave the file empty "
        "for the default folder. Touch ID unlock stays off for the restored file.",
        kSecondary);
  ImGui::Dummy(ImVec2(0, 14));
  if (wide_button("Restore", true)) submit = true;
  if (submit) restore_now(app);
}

void screen(AppHost& app) {
  // Page 0 asks for a passphrase as soon as either the session or the app knows a vault path; with
  // neither it is the welcome page.
  const bool held = app.session().vault_path().has_value() || app.open_vault_path().has_value();
  switch (app.start().start_page) {
    case 0:
      if (held) unlock_page(app);
      else welcome(app);
      break;
    case 1: create_page(app); break;
    case 2: open_page_body(app); break;
    case 3: restore_page(app); break;
    default:
      // Opening a vault from another Mac arrives with the sync screens.
      back_link(app);
      break;
  }
}

}  // namespace

// The `false` arguments turn off key repeat, so holding Return down does not submit again. The key
// press is not used up: several fields may ask in one frame, and each caller pairs the answer with
// its own field losing focus.
bool enter_pressed() {
  const ImGuiIO& io = ImGui::GetIO();
  if (io.KeyCtrl || io.KeyShift || io.KeyAlt || io.KeySuper) return false;
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

// A bare file name has no parent and needs no folder, and an existing folder is left as it is. The
// error_code overload does not throw; a failed look-up counts as "not a folder" and goes on to the
// creation, which then reports the error.
std::expected<void, std::string> ensure_private_folder(const fs::path& file) {
  const fs::path parent = file.parent_path();
  std::error_code ec;
  if (parent.empty() || fs::is_directory(parent, ec)) return {};
  if (auto made = tovrel::files::ensure_private_dir(parent); !made) {
    return std::unexpected(fmt::format("Tovrel cannot create the folder {}: {}", parent.string(), made.error().message));
  }
  return {};
}

void create_vault(AppHost& app) {
  auto& f = app.start();
  const bool empty = app.vault_rows().empty();
  // Only the first vault has a default name. Later ones pass none, so a blank name can come back
  // as an error, and the branch below then puts the cursor in the name field.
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
  // Both fields are emptied before the comparison, so passphrases that differ have to be typed
  // again from the start.
  SecretText passphrase = take_out(f.passphrase_input);
  SecretText repeat = take_out(f.passphrase_repeat_input);
  forget_secret_field("vault-passphrase");
  forget_secret_field("vault-passphrase-repeat");
  if (!passphrase.equals(repeat.view())) {
    app.set_err("The two passphrases are different. Type the same passphrase two times.");
    return;  // both copies are wiped as they go
  }
  repeat.clear();
  // The folder must exist before create_file writes into it.
  if (auto folder = ensure_private_folder(path); !folder) {
    app.set_err(folder.error());
    return;
  }
  // On failure the page and its state stay as they are, and apply gets the error to report.
  if (!app.apply(app.session().create_file(path.string(), passphrase.view()), "The vault is created.")) return;
  // Unlocks the new file while the passphrase is still at hand. The result is kept until the end:
  // if the unlock fails, the vault has still been created, so it is listed and page 0 becomes
  // current before the failure is reported.
  auto unlocked = app.session().unlock_checked(passphrase.view(), false, 0, 2);
  passphrase.clear();
  app.reset_vault_state();
  app.end_waiting_runs();
  app.list_open_vault(name);
  f.start_page = 0;
  app.place() = CredentialList{};
  (void)app.apply(unlocked, "Your vault is ready. Add your first credential, then make a backup in Settings.");
}

void unlock_vault(AppHost& app) {
  // The field is emptied before the attempt, so a wrong passphrase leaves a blank field.
  SecretText passphrase = take_out(app.start().passphrase_input);
  forget_secret_field("vault-passphrase");
  auto result = app.session().unlock_checked(passphrase.view(), false, 0, 2);
  passphrase.clear();
  std::string message = "The vault is unlocked.";
  // A failed unlock changes neither the place nor the Touch ID state. After a successful one, a
  // note from sync is added to the message.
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
  const std::string dest = trimmed(f.restore_dest_input);
  const std::string default_name = dest.empty() ? "Restored" : fs::path(dest).stem().string();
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
  // Taken only after the target and the folder are settled, so an error in either leaves the typed
  // passphrase in its field.
  SecretText passphrase = take_out(f.passphrase_input);
  forget_secret_field("vault-passphrase");
  auto result = app.restore_backup(source, path, passphrase.view());
  passphrase.clear();
  // Nothing of the current vault state is reset until the restore has succeeded; after a failure
  // the page stays with its paths filled in.
  if (!app.apply(result, "The backup is restored. Unlock the vault, then review each credential.")) return;
  app.reset_vault_state();
  app.end_waiting_runs();
  app.stop_companion();
  app.list_open_vault(name);
  f.start_page = 0;
  app.place() = CredentialList{};
}

void draw(AppHost& app) {
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(view->WorkPos);
  ImGui::SetNextWindowSize(view->WorkSize);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0xFA / 255.0f, 0xFA / 255.0f, 0xFB / 255.0f, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("tovrel-start", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::Dummy(ImVec2(0, 38 - ImGui::GetStyle().WindowPadding.y));  // the window-drag strip
  const ImGuiID height_id = ImHashStr("tovrel-start-height");
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const float last_height = storage->GetFloat(height_id, 420);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // Half of the height left over by the stored value, which is 420 on the first frame, but at
  // least 62: with 800 available the first frame leaves 190 above the page.
  ImGui::Dummy(ImVec2(0, round32(std::max((avail.y - last_height) * 0.5f, 62.0f))));
  // The side margin does not go below 24: 1000 available gives 300, while 420 would give 10 and
  // gets 24.
  const float margin = round32(std::max((avail.x - kPageWidth) * 0.5f, 24.0f));
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + margin);
  const float top = ImGui::GetCursorPosY();
  ImGui::BeginGroup();
  ImGui::PushItemWidth(kPageWidth);
  ImGui::BeginChild("tovrel-start-page", ImVec2(kPageWidth, 0), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar);
  screen(app);
  ImGui::EndChild();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  storage->SetFloat(height_id, ImGui::GetCursorPosY() - top);
  ImGui::Dummy(ImVec2(0, 32));
  ImGui::End();
  // The counts must match the two style variables and the one colour pushed above.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
}

}  // namespace tovrel::desktop::ui::start
