// The credentials list column: the toolbar, then the rows of the credentials that the
// current place, search text and filter show, grouped under pinned headers, with the
// look-alike hints, the empty notes and the mouse and keyboard selection. Everything is
// rebuilt from the owner session every frame; only the duplicate sets are cached.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/ui/item_screens/list_model.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::items {

// One frame of the column, drawn into the current area.
void list_column(AppHost& app);
// One row; its accessible name says "production" for a production credential.
kit::Response credential_row(const ListedItem& item, bool selected);
// The stored value of a plain (non-secret) field, or none when the field is missing or
// secret, the read fails or no vault is open.
std::optional<std::string> plain_field(AppHost& app, std::uint64_t item, std::string_view field);
// Makes the credential the selected one: closes any sheet and the delete alert, and leaves
// a folder place that does not show it.
void select_item(AppHost& app, std::uint64_t item);
// The same for a credential chosen outside the list (one just added, one a notice names):
// it becomes the one selected row, and rows picked in the list before are let go.
void select_alone(AppHost& app, std::uint64_t item);
// The title of the current place for its column's toolbar.
std::string place_title(AppHost& app);

}  // namespace tovrel::desktop::ui::items
