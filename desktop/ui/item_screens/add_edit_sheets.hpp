// The add and edit sheets of a credential, their openers and their close guard: the add
// sheet asks for the kind, then shows the item form with a folder choice; the edit sheet
// shows the form of the selected credential and saves against the revision it loaded;
// the discard alert protects typed input when either closes or the add sheet changes
// kind. Every way out wipes the typed secrets (`close_sheet`, or the form's own clear).
//
// GUI thread only; every owner-session call runs within the frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "owner/store_session/item_views.hpp"

namespace tovrel::desktop::ui::items {


// An empty API key draft in the add form, the folder of the current place when it is
// live, the typed secrets wiped, and the kind chooser open.
void open_add(AppHost& app);
// The add form as `open_add` starts it, with `kind` already chosen.
void open_add_kind(AppHost& app, vault::CredentialKind kind);
// The edit form of `details` (with one empty detail when `add_detail` and room is left).
void open_edit(AppHost& app, const owner::owner_store::OwnerDetails& details, bool add_detail);

// The open sheet's drawing and actions; true when the owner dismissed it (Escape).
bool add_sheet(AppHost& app, bool kind_chosen);
bool edit_sheet(AppHost& app);

// One kind card `width` points wide.
kit::Response kind_card(vault::CredentialKind kind, float width);
// Back to the kind chooser with an empty form; the folder choice stays.
void change_kind(AppHost& app);
// Anything typed into the add form (the kind and the folder do not count).
bool new_form_dirty(AppHost& app);
// The open sheet's close request: the discard alert when typed input would be lost.
void request_close_form(AppHost& app);
// Drawn by the shell while the discard alert is open.
void discard_changes_alert(AppHost& app);

// The note of an edit whose save finds nothing changed.
inline constexpr std::string_view kNoChanges = "There are no changes to save.";

}  // namespace tovrel::desktop::ui::items
