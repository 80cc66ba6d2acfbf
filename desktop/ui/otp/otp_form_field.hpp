// The one-time password field of the item form and the rules that keep set-up keys out of
// plain custom details. A login's one-time password is an ordinary custom detail of the
// draft (hidden, named by a one-time password label) whose typed value sits in the
// matching detail slot of the secret form; the field creates, edits and removes that
// detail. Also the form slots' secure input, shared by every secret row of the form.
//
// GUI thread only, once per frame while an add or edit sheet is open.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "desktop/ui/otp/otp_form_field_state.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "owner/model/item_draft.hpp"
#include "owner/store_session/item_views.hpp"

namespace tovrel::desktop::ui::otp {

// Every secret slot of a form takes this much text; the buffer is grown to it before the
// first keystroke so that typing never moves the text.
inline constexpr std::size_t kSlotCapacity = 262144;

// A masked input over one form slot under the secret-field name `id`. Between frames the
// slot holds exactly its text; while drawn it is the kit's fixed field buffer.
kit::Response slot_input(SecretText& slot, std::string_view id, std::string_view hint);
// Grows the slot to the field capacity without leaving a copy of its text behind.
void presize_slot(SecretText& slot);

// Position of the draft's one-time password detail (the first hidden detail whose name is
// a one-time password label), or the number of details when there is none.
std::size_t otp_index(const owner::model::ItemDraft& draft);

// Draws the field for a login (nothing for other kinds) and keeps the draft in step with
// the slot. The setting is read only when the slot's text changed since `cache` was made.
void form_row(kit::Section& section, std::string_view prefix, owner::model::ItemDraft& draft,
              owner::owner_store::SecretForm& form, OtpHintCache& cache);

// Moves a set-up key out of the plain detail `index` into its slot; true when it did. The
// toolkit's memory of both the secret input and the plain value input is purged.
bool hide_setup_key(std::string_view prefix, std::size_t index, owner::model::DetailDraft& detail, SecretText& slot);
// `hide_setup_key` over the first ten details; true when any key moved.
bool protect_form(std::string_view prefix, owner::model::ItemDraft& draft, owner::owner_store::SecretForm& form);

// The error text of the first typed one-time password that cannot be read, else none.
std::optional<std::string> check_form(const owner::model::ItemDraft& draft, const owner::owner_store::SecretForm& form);

// Wipes a plain text in place, then empties it.
void wipe_text(std::string& text);

}  // namespace tovrel::desktop::ui::otp
