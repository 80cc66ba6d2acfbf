#include "desktop/ui/secret_fields.hpp"

#include <imgui_internal.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/app_host.hpp"

namespace tovrel::desktop::ui {
namespace {

template <class T>
void wipe_vector(ImVector<T>& v) {
  if (v.Data && v.Capacity > 0) wipe(v.Data, static_cast<std::size_t>(v.Capacity) * sizeof(T));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += text::decode_utf8(text, i).length;
    ++n;
  }
  return n;
}

struct LimitData {
  std::size_t max_chars;
};

int limit_chars(ImGuiInputTextCallbackData* data) {
  const auto* limit = static_cast<const LimitData*>(data->UserData);
  const std::string_view text(data->Buf, static_cast<std::size_t>(data->BufTextLen));
  if (char_count(text) <= limit->max_chars) return 0;
  // Cut back to the limit at a character boundary.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit->max_chars && pos < text.size(); ++n) pos += text::decode_utf8(text, pos).length;
  data->DeleteChars(static_cast<int>(pos), data->BufTextLen - static_cast<int>(pos));
  return 0;
}

}  // namespace

ImGuiID secret_field_id(std::string_view name) {
  const ImGuiID prefix = ImHashStr("tovrel-secret-field");
  return ImHashData(name.data(), name.size(), prefix);
}

void wipe_edit_state(ImGuiID id) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g || id == 0) return;
  ImGuiInputTextState& s = g->InputTextState;
  if (s.ID != id) return;
  wipe_vector(s.TextW);
  wipe_vector(s.TextA);
  wipe_vector(s.InitialTextA);
  // The undo store holds copies of removed text.
  wipe(&s.Stb.undostate, sizeof s.Stb.undostate);
  s.Stb.undostate.undo_point = 0;
  s.Stb.undostate.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
  s.Stb.undostate.undo_char_point = 0;
  s.Stb.undostate.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
  s.CurLenA = 0;
  s.CurLenW = 0;
}

void forget_secret_field(std::string_view name) { wipe_edit_state(secret_field_id(name)); }

void forget_secret_form(std::string_view form) {
  for (std::string_view part : {"token", "password", "private", "phrase", "custom"}) {
    forget_secret_field(fmt::format("{}-{}", form, part));
  }
  for (int i = 0; i < 10; ++i) forget_secret_field(fmt::format("{}-detail-{}", form, i));
}

void presize(SecretBytes& text, std::size_t capacity) {
  if (text.capacity() >= capacity) return;
  text.reserve(capacity);  // the old allocation is wiped before it is freed
}

FieldResponse secure_input(std::string_view name, SecretBytes& text, std::size_t capacity, std::string_view hint,
                           bool request_focus) {
  presize(text, capacity);
  const ImGuiID id = secret_field_id(name);
  if (text.size() >= text.capacity()) text.resize(text.capacity() - 1);
  const std::size_t length = text.size();
  text.resize(text.capacity());  // within the capacity: no new allocation; the tail is zero
  LimitData limit{capacity / 4};
  ImGui::PushID(static_cast<int>(id));
  if (request_focus) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(-FLT_MIN);
  const std::string label = fmt::format("##{}", name);
  const std::string hint_text(hint);
  char* buffer = reinterpret_cast<char*>(text.data());
  buffer[length] = '\0';
  FieldResponse r;
  r.changed = ImGui::InputTextWithHint(label.c_str(), hint_text.c_str(), buffer, text.capacity(),
                                       ImGuiInputTextFlags_Password | ImGuiInputTextFlags_CallbackAlways |
                                           ImGuiInputTextFlags_NoUndoRedo,
                                       limit_chars, &limit);
  const ImGuiID item = ImGui::GetItemID();
  r.has_focus = ImGui::IsItemActive();
  r.gained_focus = ImGui::IsItemActivated();
  r.lost_focus = ImGui::IsItemDeactivated();
  if (r.lost_focus) wipe_edit_state(item);
  ImGui::PopID();
  text.resize(::strnlen(buffer, text.capacity() - 1));  // shrinking wipes the tail
  return r;
}

bool save_pressed(AppHost& app) {
  if (app.owner_check_running()) return false;
  const ImGuiIO& io = ImGui::GetIO();
  const bool ctrl_s = io.KeyCtrl && ImGui::IsKeyPressed('S', false);
  const bool ctrl_return = io.KeyCtrl && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
  return ctrl_s || ctrl_return;
}

void close_sheet(AppHost& app) {
  UiState& ui = app.ui_state();
  ui.discard_pending = false;
  ui.discard_then_change_kind = false;
  app.file_picker().drop();
  std::optional<Sheet> taken = std::exchange(ui.sheet, std::nullopt);
  if (!taken) return;
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, sheets::AddItem>) {
          app.clear_add_form();
          forget_secret_form("add");
        } else if constexpr (std::is_same_v<T, sheets::EditItem>) {
          app.clear_edit_form();
          forget_secret_form("edit");
        } else if constexpr (std::is_same_v<T, sheets::ChangePassphrase>) {
          app.wipe_change_passphrase();
          forget_secret_field("passphrase-current");
          forget_secret_field("passphrase-new");
          forget_secret_field("passphrase-repeat");
        } else if constexpr (std::is_same_v<T, sheets::Restore>) {
          app.start().restore_passphrase.resize(0);  // wiped, the buffer kept
          forget_secret_field("vault-passphrase");
        } else if constexpr (std::is_same_v<T, sheets::Import>) {
          app.forget_import();
        } else if constexpr (std::is_same_v<T, sheets::Duplicates>) {
          app.reset_duplicates();
          app.forget_import();
        } else if constexpr (std::is_same_v<T, sheets::BrainHosting>) {
          app.drop_hosting_draft();
          forget_secret_field("brain-host-token");
        }
      },
      *taken);
}

}  // namespace tovrel::desktop::ui
