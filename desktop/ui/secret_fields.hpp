// Secret text fields and the wiping that goes with them. A secret field edits a fixed
// buffer of the common secret type that never grows while typing; its text is masked, and
// the toolkit's own copies of it (the edit state's text buffers and its undo history) are
// wiped when the field lets go of focus and whenever a forget routine names it. Closing a
// sheet (`close_sheet`) zeroizes the strings the sheet held and forgets their fields.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::desktop::ui {

class AppHost;

// The toolkit id of the secret field `name`: ("tovrel-secret-field", name).
ImGuiID secret_field_id(std::string_view name);

// Purges the toolkit's remembered state of the field (its undo history and text copies);
// nothing when the toolkit holds none.
void forget_secret_field(std::string_view name);
// The fifteen fields of a credential form ("add" or "edit"): token, password, private,
// phrase, custom, then detail-0 to detail-9.
void forget_secret_form(std::string_view form);

// Makes sure the buffer can hold `capacity` bytes without growing; the old allocation is
// wiped before it is freed.
void presize(SecretBytes& text, std::size_t capacity);

struct FieldResponse {
  bool changed = false;
  bool lost_focus = false;
  bool has_focus = false;
  bool gained_focus = false;
};

// A masked one-line field bound to `text` under the id of `name`, at most capacity / 4
// characters, filling the row; `hint` is shown while it is empty.
FieldResponse secure_input(std::string_view name, SecretBytes& text, std::size_t capacity, std::string_view hint,
                           bool request_focus = false);

// The owner asked the open sheet to save in this frame (Ctrl+S, Ctrl+Return or the
// sheet's Return); false without touching the input while an owner check runs.
bool save_pressed(AppHost& app);

// Closes the open sheet and wipes the secrets it held; safe when none is open.
void close_sheet(AppHost& app);

// Wipes the toolkit's edit state when it belongs to `id` (any field, secret or not).
void wipe_edit_state(ImGuiID id);

}  // namespace tovrel::desktop::ui
