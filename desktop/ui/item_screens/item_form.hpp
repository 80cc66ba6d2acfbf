// The item form: every field of one credential draft laid out for its kind, the body of
// the add and edit sheets. It edits in place the draft and the secret form that the app
// keeps for the sheet and never touches the vault; checks and saving are the sheets'.
// Secret text is typed only into the form's slot inputs; a plain detail value that turns
// out to be a one-time password set-up key moves into its slot in the same frame.
//
// GUI thread only, once per frame.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/ui_state.hpp"
#include "owner/model/item_draft.hpp"
#include "owner/store_session/item_views.hpp"

namespace tovrel::desktop::ui::items {

// The five kinds in their fixed order: name, text above the add form, name hint.
struct KindText {
  std::string_view name;
  std::string_view required;
  std::string_view name_hint;
};
const KindText& form_kind(vault::CredentialKind kind);
std::size_t kind_index(vault::CredentialKind kind);
vault::CredentialKind kind_at(std::size_t index);

// The secret rows of `kind`; "Key passphrase" reads "Optional" where the others read "Required".
void secret_rows(kit::Section& section, std::string_view prefix, vault::CredentialKind kind,
                 owner::owner_store::SecretForm& form, std::string_view placeholder);

// The custom detail table without the detail at `skip`; `remove` takes the index of a
// detail whose remove button was clicked. Built for positions 0 to 9 only.
void detail_rows(kit::Section& section, std::string_view prefix, std::vector<owner::model::DetailDraft>& details,
                 owner::owner_store::SecretForm& form, std::optional<std::size_t> skip,
                 std::optional<std::size_t>& remove);

// Switches a detail between hidden (its value in `slot`) and plain (its value in the
// draft); a stored value is dropped when the detail turns plain. Both inputs of the
// detail are forgotten by the toolkit so that neither keeps the moved text.
void set_hidden(std::string_view prefix, std::size_t index, owner::model::DetailDraft& detail, SecretText& slot,
                bool hidden);

// Removes detail `index` and its slot; the typed values of later details move with them.
void remove_detail(std::string_view prefix, owner::model::ItemDraft& draft, owner::owner_store::SecretForm& form,
                   std::size_t index);

// The form for `draft` under `prefix` ("add" or "edit").
void item_form(UiState& ui, owner::model::ItemDraft& draft, owner::owner_store::SecretForm& form,
               std::string_view prefix, bool editing, bool passkey_only);

}  // namespace tovrel::desktop::ui::items
