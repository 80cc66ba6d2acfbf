// The kit's input widgets: text fields over ImGui's text edit (keyed by the caller's id
// string alone, so other code can forget a field by that string), the secret field, the
// search field, a read-only code block, word chips, the disclosure row, the switch and the
// toolbar icon toggle.
//
// ImGui keeps the text of the field being edited in one shared state (its edit buffers and
// undo store). The kit wipes that state when a field or code block stops being edited, when
// another field starts, and in the forget routines.
//
// GUI thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

// The widget id of the text field named by `id`.
WidgetId text_field_id(std::string_view id);
// The widget id of the secret field of `name` (the id ("tovrel-secret-field", name)).
WidgetId secret_field_id(std::string_view name);

Response text_input(std::string& text, std::string_view id, std::string_view hint);
Response mono_input(std::string& text, std::string_view id, std::string_view hint);
Response text_area(std::string& text, std::string_view id, std::string_view hint, unsigned rows);
Response search_field(std::string& text, std::string_view id, std::string_view hint);
// With `secret` the block reports no value and wipes its copy of the text before returning.
Response code_block(std::string_view text, unsigned rows, bool secret = false);
// Shell commands, one a line, in a code block as wide as the space left: a line longer than
// that continues on the next ("\\" at the break, between words outside quotes), so the shell
// still reads the same command and no part of it hides past the block's edge.
Response command_block(std::string_view commands);
// The lines of `commands` broken as `command_block` breaks them for `columns` characters.
std::string wrap_commands(std::string_view commands, std::size_t columns);
void word_chips(std::string_view text);
Response disclosure(bool& open, std::string_view label);
Response toggle(bool& on, std::string_view label);
Response plain_icon_toggle(Icon icon, std::string_view label, bool on);

// Secret fields: the buffer is fixed at `capacity` bytes (zero-filled) and never resized;
// at most capacity / 4 characters are taken, so any UTF-8 text fits. Masked, no undo.
inline constexpr std::size_t secret_field_capacity = 1024;
// Makes `buffer` a field buffer of `capacity` bytes; an existing buffer of that size is kept.
void presize(SecretBytes& buffer, std::size_t capacity = secret_field_capacity);
// The text held by a field buffer.
std::string_view secret_field_text(const SecretBytes& buffer);
Response secure_input(SecretBytes& buffer, std::string_view name, std::string_view hint);
// A multi-line secret field over a field buffer, under the same id as `secure_input` of
// `name`: at most `max_chars` characters, 12-pt monospace. With `masked` the edit draws no
// glyph of its text (ImGui masks single lines only), so a paste is never shown in clear.
Response secret_area(SecretBytes& buffer, std::string_view name, std::string_view hint, ImVec2 size,
                     std::size_t max_chars, bool masked);

// Ends editing of the field named by `id` and wipes ImGui's edit state when it is that
// field's; the forget routines of closing sheets call these.
void forget_text_field(std::string_view id);
void forget_secret_field(std::string_view name);
// Wipes ImGui's edit state whatever field it belongs to (ends any editing first).
void wipe_text_state();

}  // namespace tovrel::desktop::ui::kit
