// What the credential forms keep between frames beside the app's two drafts: the typed
// secrets of the add and edit forms (wiped buffers, aligned with the drafts by slot), the
// add sheet's folder, the revision the edit saves against, the focus requests, and the
// last one-time password hint of each form, so that a set-up key is read only when its
// text changes. Held once in `UiState`; GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/secret.hpp"
#include "desktop/ui/otp/otp_form_field_state.hpp"
#include "owner/store_session/declarations.hpp"
#include "owner/store_session/item_views.hpp"

namespace tovrel::desktop::ui::items {

struct ItemForms {
  owner::owner_store::SecretForm add_secrets;
  owner::owner_store::SecretForm edit_secrets;
  std::optional<std::string> add_folder;  // folder identifier
  std::int64_t selected_revision = 0;     // of the selected credential as last loaded
  bool focus_name = false;
  bool focus_website = false;
  otp::OtpHintCache add_hint;
  otp::OtpHintCache edit_hint;
  // The agent-access sheets' forms, filled when one of them opens.
  owner::owner_store::DeclarationForm declaration;
  std::string env_name;        // empty: automatic
  std::string env_field;       // the chosen secret field
  bool env_placeholder = false;
  std::string env_hosts;
  std::string connector_url;

  owner::owner_store::SecretForm& secrets(bool editing) { return editing ? edit_secrets : add_secrets; }
  otp::OtpHintCache& hint(std::string_view prefix) { return prefix == "edit" ? edit_hint : add_hint; }
  // Wipes every typed secret of the form.
  void clear_add() {
    add_secrets.clear();
    add_hint.clear();
  }
  void clear_edit() {
    edit_secrets.clear();
    edit_hint.clear();
  }
};

}  // namespace tovrel::desktop::ui::items
