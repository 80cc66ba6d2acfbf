// The frames that every place's columns are drawn in: the toolbar strips of the list and
// detail columns and of a wide page, the scrolling bodies under them, a padded inset and a
// short centred note. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::columns {

// The controls closure draws kit buttons from right to left.
void list_toolbar(std::string_view title, std::string_view subtitle, const std::function<void()>& controls);
void wide_toolbar(std::string_view title, std::string_view subtitle, const std::function<void()>& controls);
void detail_toolbar(const std::function<void()>& controls);

// The id salt names the scroll state: a text, or `kit::id_of(text, key)` for one per record.
void detail_body(kit::WidgetId salt, const std::function<void()>& content);
void detail_body(std::string_view salt, const std::function<void()>& content);
void wide_body(kit::WidgetId salt, const std::function<void()>& content);
void wide_body(std::string_view salt, const std::function<void()>& content);
void wide_inset(const std::function<void()>& content);
void list_note(std::string_view text);

// What the list column's title needs of the app's current place; the window fills it from
// the app (the folder name from the open vault's folder tree, the shared vault's sidebar
// row).
struct PlaceFacts {
  enum class Kind : std::uint8_t { Credentials, SharedVault, Overview, Decisions, Agents, Logs, Settings };
  Kind kind = Kind::Credentials;
  std::optional<std::string> folder;  // credentials in a folder: its uuid
  std::string shared_vault;           // a shared vault: its id
  // The folder's name, or none when the tree cannot be read or has no such folder.
  std::function<std::optional<std::string>(std::string_view uuid)> folder_name;
  // The name of the shared vault's sidebar row, or none when it has no row.
  std::function<std::optional<std::string>(std::string_view id)> shared_vault_name;
};
std::string place_title(const PlaceFacts& place);

}  // namespace tovrel::desktop::ui::columns
