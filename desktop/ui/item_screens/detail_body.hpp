// Everything under a credential's page header, in a fixed order: its notices, the field
// rows, the passkey, the folder row, the agent groups, the history block, the footer with
// the item's times and origin, and a pending passkey removal. Most groups are drawn by
// their own modules; this one decides where each goes, when, and what it is given.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vault/items_store/item_times.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::items {

// "credential-import-{}": the import details of the footer are shown.
std::string import_key(std::uint64_t item);

void draw_detail_body(AppHost& app);
// The folder row: the credential's folder, opening the move sheet on a click.
void place_group(AppHost& app, std::uint64_t item);

// The footer's words for the item's times and origin, joined by " · "; empty for none.
// The times of every credential as the footer shows them, read once per vault change rather
// than each frame; none when the vault cannot be read.
const std::map<std::int64_t, vault::ItemTimes>* kept_item_times(AppHost& app);
std::string footer_text(bool imported, bool from_1password, std::optional<std::int64_t> added,
                        std::optional<std::int64_t> changed, std::uint64_t now);

}  // namespace tovrel::desktop::ui::items
