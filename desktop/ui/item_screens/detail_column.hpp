// The credentials place's right-hand column: the selected credential's toolbar (Edit and
// the "More actions" menu), its page header and body, or the vault overview when nothing
// usable is selected, or the reason the details are hidden. Nothing is cached between
// frames.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "owner/store_session/item_views.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::items {

// What the toolbar's menu asked for this frame.
struct MenuFlags {
  bool edit = false, move = false, add_detail = false, toggle_history = false, archive = false, remove = false;
};

// "credential-history-{}": the history block is shown while this key is expanded.
std::string history_key(std::uint64_t item);

// `banners` draws the window's banners at the top of the overview.
void detail_column(AppHost& app, const std::function<void()>& banners = {});
void detail_toolbar(const owner::owner_store::OwnerDetails& details, bool history_shown, MenuFlags& flags);
void draw_detail_header(AppHost& app);
// The selected credential's id, or none for no (or an unreadable) selection.
std::optional<std::uint64_t> selected_id(AppHost& app);

}  // namespace tovrel::desktop::ui::items
