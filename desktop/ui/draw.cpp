#include "desktop/ui/draw.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/shell/shell.hpp"
#include "desktop/ui/sidebar/sidebar.hpp"
#include "desktop/ui/start/start.hpp"

namespace tovrel::desktop::ui {
namespace {

using namespace std::chrono_literals;

constexpr double kToastShown = 4.5;
constexpr double kToastFade = 0.35;

bool key(ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), false); }
bool letter(char c) { return ImGui::IsKeyPressed(static_cast<int>(c), false); }

// Marks a key press as handled so that no widget acts on it too.
void consume(int key_index) {
  ImGuiIO& io = ImGui::GetIO();
  if (key_index >= 0 && key_index < IM_ARRAYSIZE(io.KeysDown)) {
    io.KeysDownDuration[key_index] = 1.0f;  // held: no longer a fresh press this frame
  }
}

bool ctrl_only(const ImGuiIO& io) { return io.KeyCtrl && !io.KeyShift && !io.KeyAlt; }

bool unlocked(AppHost& app) { return app.session().vault_path().has_value() && !app.session().is_locked(); }

void lock_reset(AppHost& app) {
  UiState& ui = app.ui_state();
  ui.selected_agent.reset();
  invalidate_notifications(app);
  ui.folder_moves.clear();
  ui.multi_selection.clear();
  ui.sheet.reset();
  if (std::holds_alternative<Settings>(app.place())) app.place() = CredentialList{};
  app.forget_import();
  app.reset_duplicates();
}

void go_back(AppHost& app) {
  if (std::holds_alternative<CredentialList>(app.place()) || std::holds_alternative<SharedVaultPlace>(app.place())) {
    app.selected_item().reset();
  }
  if (std::holds_alternative<Agents>(app.place())) app.ui_state().selected_agent.reset();
}

void shortcuts(AppHost& app) {
  const ImGuiIO& io = ImGui::GetIO();
  UiState& ui = app.ui_state();
  if (!app.owner_check_running() && ctrl_only(io) && letter('L')) {
    consume('L');
    app.lock_vault();
    return;
  }
  if (ui.sheet || app.delete_requested() || app.fresh_token_shown() || app.owner_check_running() ||
      app.learning_review_open()) {
    return;
  }
  const float width = ImGui::GetMainViewport()->WorkSize.x;
  if (io.KeyCtrl && io.KeyAlt && letter('S')) {
    consume('S');
    if (width < shell::kWideWindow) {
      ui.sidebar_float_open = !ui.sidebar_float_open;
    } else {
      ui.sidebar_float_open = false;
      ui.sidebar_hidden = !ui.sidebar_hidden;
      ui.save_prefs();
    }
    return;
  }
  if (!ctrl_only(io) && !(io.KeyCtrl && io.KeyShift && !io.KeyAlt)) return;
  const bool shift = io.KeyShift;
  const Place places[] = {CredentialList{}, Overview{}, Decisions{}, Agents{}, Logs{}};
  if (!shift) {
    for (int i = 0; i < 5; ++i) {
      if (letter(static_cast<char>('1' + i))) {
        consume('1' + i);
        sidebar::navigate(app, places[i]);
        return;
      }
    }
    if (ImGui::IsKeyPressed(',', false)) {
      consume(',');
      app.place() = Settings{};
      ui.sidebar_float_open = false;
      return;
    }
    if (ImGui::IsKeyPressed('[', false)) {
      consume('[');
      go_back(app);
      return;
    }
  }
  const bool list_place =
      std::holds_alternative<CredentialList>(app.place()) || std::holds_alternative<SharedVaultPlace>(app.place());
  if (shift && letter('H')) {
    consume('H');  // showing values arrives with the credential screens
    return;
  }
  const bool text_focus = io.WantTextInput;
  if (!shift && letter('Z') && std::holds_alternative<CredentialList>(app.place()) && !text_focus) {
    consume('Z');
    if (!ui.folder_moves.empty()) ui.folder_moves.pop_back();
    return;
  }
  if (!shift && letter('N')) {
    consume('N');
    if (!list_place) app.place() = CredentialList{};
    ui.sheet = sheets::NewCredential{};
    return;
  }
  if (!shift && letter('F')) {
    consume('F');
    if (!list_place) app.place() = CredentialList{};
    ui.focus_search = true;
  }
}

void sheet_frame(AppHost& app) {
  UiState& ui = app.ui_state();
  if (!ui.sheet) return;
  // The sheets of the later screens draw here; until then an open sheet shows its frame
  // and closes on Escape or Cancel, wiping what it held.
  const Sheet copy = *ui.sheet;
  bool close = false;
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(view->WorkPos.x + view->WorkSize.x * 0.5f, view->WorkPos.y + 80), ImGuiCond_Always,
                          ImVec2(0.5f, 0));
  ImGui::SetNextWindowSize(ImVec2(460, 0));
  ImGui::OpenPopup("tovrel-sheet");
  if (ImGui::BeginPopupModal("tovrel-sheet", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextUnformatted("This sheet is not in this build yet.");
    if (ImGui::Button("Cancel") || key(ImGuiKey_Escape)) close = true;
    ImGui::EndPopup();
  }
  (void)copy;
  if (close && !app.owner_check_running()) close_sheet(app);
}

void toast(AppHost& app) {
  UiState& ui = app.ui_state();
  const StatusLine status = app.status();
  if (status.text.empty() || ui.toast_dismissed == status.counter) return;
  const double now = app.now_seconds();
  if (!ui.toast_clock || ui.toast_clock->first != status.counter) ui.toast_clock = std::pair(status.counter, now);
  const double t = now - ui.toast_clock->second;
  float alpha = 1.0f;
  if (status.kind != StatusKind::Error) {
    if (t >= kToastShown + kToastFade) {
      ui.toast_dismissed = status.counter;
      return;
    }
    if (t < kToastShown) {
      app.repaint_after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kToastShown - t)));
    } else {
      alpha = static_cast<float>(1.0 - (t - kToastShown) / kToastFade);
      app.repaint_after(16ms);
    }
  }
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(view->WorkPos.x + view->WorkSize.x * 0.5f, view->WorkPos.y + view->WorkSize.y - 24),
                          ImGuiCond_Always, ImVec2(0.5f, 1));
  ImGui::SetNextWindowBgAlpha(alpha);
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, alpha);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
  const ImVec4 tone = status.kind == StatusKind::Error ? ImVec4(0.85f, 0.2f, 0.2f, 1)
                      : status.kind == StatusKind::Ok  ? ImVec4(0.13f, 0.6f, 0.3f, 1)
                                                       : ImVec4(0, 0.48f, 1, 1);
  ImGui::Begin("tovrel-toast", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 480);
  ImGui::TextColored(tone, "%s", status.text.c_str());
  ImGui::PopTextWrapPos();
  bool end = false;
  if (status.kind == StatusKind::Error) {
    ImGui::SameLine();
    end = ImGui::SmallButton("\u00D7##toast-close");
    const bool modal = ImGui::GetTopMostPopupModal() != nullptr || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    if (!modal && key(ImGuiKey_Escape)) end = true;
  }
  ImGui::End();
  ImGui::PopStyleVar(2);
  if (end) ui.toast_dismissed = status.counter;
}

}  // namespace

void invalidate_notifications(AppHost& app) {
  app.ui_state().pending_activation.reset();
  app.ui_state().decisions.reset();
}

void poll_notifications(AppHost& app) {
  UiState& ui = app.ui_state();
  const auto epoch = app.session().epoch();
  if (ui.seen_epoch && (!epoch || *epoch != *ui.seen_epoch)) invalidate_notifications(app);
  ui.seen_epoch = epoch;
  if (app.has_notification_center()) {
    if (auto activation = app.take_notification_activation()) ui.pending_activation = std::move(*activation);
  }
}

void draw(AppHost& app) {
  UiState& ui = app.ui_state();
  poll_notifications(app);
  app.poll_owner_flows();
  app.poll_sync();
  if (auto path = app.take_sync_vault_path()) ui.sync_vault_hint = std::move(*path);
  if (ui.sync_vault_hint) {
    const auto open = app.open_vault_path();
    if (!open || *open != *ui.sync_vault_hint) ui.sync_vault_hint.reset();
  }
  if (ui.close_sheet_after && !app.owner_check_running()) {
    const auto mark = *std::exchange(ui.close_sheet_after, std::nullopt);
    const StatusLine status = app.status();
    // Every drop of a sheet wipes what it held.
    if (status.counter > mark && status.kind == StatusKind::Ok) close_sheet(app);
  }
  if (!unlocked(app)) {
    lock_reset(app);
    start::draw(app);
  } else {
    std::vector<broker::approvals::PendingRun> waiting;
    if (app.broker_running()) waiting = app.waiting_runs();
    if (!waiting.empty() || !app.has_notification_center()) app.repaint_after(1s);
    const bool fresh = std::any_of(waiting.begin(), waiting.end(),
                                   [&](const auto& r) { return !ui.announced_runs.contains(r.id); });
    if (!waiting.empty() && fresh) app.request_attention();
    ui.announced_runs.clear();
    for (const auto& r : waiting) ui.announced_runs.insert(r.id);
    if (ui.pending_activation) ui.pending_activation.reset();  // routed by the Decisions screen once it is built
    shortcuts(app);
    shell::draw(app, waiting);
    sheet_frame(app);
  }
  toast(app);
}

MenuFocus menu_focus() {
  const ImGuiIO& io = ImGui::GetIO();
  MenuFocus f;
  if (io.WantTextInput) f.focused = ImGui::GetActiveID();
  f.text_editing = io.WantTextInput;
  f.popup_open = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
  return f;
}

native_menu::Context native_menu_context(AppHost& app, const MenuFocus& focus) {
  native_menu::Context c;
  c.owner_check = app.owner_check_running() ? std::optional<std::uint64_t>(1) : std::nullopt;
  c.place = app.place();
  const UiState& ui = app.ui_state();
  if (!ui.multi_selection.empty()) {
    for (auto id : ui.multi_selection) c.selected_ids.push_back(static_cast<std::uint64_t>(id));
  } else if (app.selected_item()) {
    if (auto id = sidebar::parse_id(*app.selected_item())) c.selected_ids.push_back(*id);
  }
  c.search = app.search_text();
  c.undo_moves = ui.folder_moves;
  if (auto path = app.session().vault_path()) c.vault_path = path->string();
  c.selected = app.selected_item();
  c.sheet = ui.sheet;
  c.focused = focus.focused;
  c.epoch = app.session().epoch();
  c.text_editing = focus.text_editing;
  c.list_focused = focus.list_focused &&
                   (std::holds_alternative<CredentialList>(c.place) || std::holds_alternative<SharedVaultPlace>(c.place));
  c.modal_busy = app.owner_check_running() || app.fresh_token_shown() || app.learning_review_open();
  c.overlay_open = c.modal_busy || ui.sheet.has_value() || app.delete_requested() || focus.popup_open;
  c.secret_field_focused = focus.secret_field_focused;
  c.folder_exists = false;  // the folder tree arrives with the folder screens
  c.selection_exists = false;
  return c;
}

bool fresh_user_input() {
  const ImGuiIO& io = ImGui::GetIO();
  for (bool clicked : io.MouseClicked) {
    if (clicked) return true;
  }
  return key(ImGuiKey_Escape) || key(ImGuiKey_Tab);
}

void native_menu_command(AppHost& app, native_menu::Command command, bool text_editing) {
  using native_menu::Command;
  UiState& ui = app.ui_state();
  ImGuiIO& io = ImGui::GetIO();
  const auto sc = native_menu::shortcut(command);
  if (sc.key && io.KeyCtrl && io.KeyShift == sc.shift) consume(sc.key);  // the menu already acted on the key
  const auto* list = std::get_if<CredentialList>(&app.place());
  switch (command) {
    case Command::NewCredential:
      if (!list && !std::holds_alternative<SharedVaultPlace>(app.place())) app.place() = CredentialList{};
      ui.sheet = sheets::NewCredential{};
      break;
    case Command::NewFolder:
      ui.folder_name.clear();
      ui.sheet = sheets::NewFolder{};
      break;
    case Command::MoveToFolder: break;  // the move sheet arrives with the folder screens
    case Command::RenameFolder:
      if (list && list->folder) ui.sheet = sheets::RenameFolder{*list->folder};
      break;
    case Command::MoveFolder:
      if (list && list->folder) ui.sheet = sheets::MoveFolder{*list->folder};
      break;
    case Command::DeleteFolder:
      if (list && list->folder) ui.sheet = sheets::DeleteFolder{*list->folder};
      break;
    case Command::Undo:
      // With a field focused, ImGui undoes from the held keys itself.
      if (!text_editing && !ui.folder_moves.empty()) ui.folder_moves.pop_back();
      break;
    case Command::Redo:
    case Command::Cut:
    case Command::Copy:
    case Command::SelectAll:
      // ImGui reads these from the held keys of the focused field.
      break;
    case Command::Paste:
      if (auto text = app.clipboard_text(); !text || text->empty()) {
        app.set_err("Text could not be pasted from the clipboard.");
      }
      break;
  }
}

}  // namespace tovrel::desktop::ui
