// The secret-field routines of the window. The fields themselves are the kit's
// (`kit::secure_input`: a fixed buffer of the common secret type, masked, never grown);
// here are the routines that take their text out, forget their toolkit state, and close a
// sheet (`close_sheet`), which zeroizes the strings the sheet held and forgets their fields.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <string_view>

#include "common/secret.hpp"
#include "desktop/ui/sheet.hpp"

namespace tovrel::desktop::ui {

class AppHost;

// Purges the toolkit's remembered state of the field (its edit buffers and undo history);
// nothing when the toolkit holds none.
void forget_secret_field(std::string_view name);
// The fifteen fields of a credential form ("add" or "edit"): token, password, private,
// phrase, custom, then detail-0 to detail-9.
void forget_secret_form(std::string_view form);

// Takes the text out of a field buffer: the copy is returned and the buffer, still its
// full capacity, is wiped to zeros.
SecretText take_secret(SecretBytes& field);
// Wipes a field buffer, keeping its capacity.
void wipe_secret(SecretBytes& field);

// The owner asked the open sheet to save in this frame (Ctrl+S, Ctrl+Return or the
// sheet's Return); false without touching the input while an owner check runs.
bool save_pressed(AppHost& app);

// Closes the open sheet and wipes the secrets it held; safe when none is open.
void close_sheet(AppHost& app);
// Opens `sheet` in place of any open one, which is closed (and wiped) first.
void open_sheet(AppHost& app, Sheet sheet);

}  // namespace tovrel::desktop::ui
