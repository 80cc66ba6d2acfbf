// The start screen: what the window shows while no vault is unlocked. The welcome page
// (no vault file held), the unlock page (a locked vault held), and the pages that create a
// vault, open a vault file and restore a backup; `start_page` of the app picks the page.
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::start {

// The whole start area, filling the window.
void draw(AppHost& app);

// The page actions, also run by the pages' buttons and Return.
void create_vault(AppHost& app);
void unlock_vault(AppHost& app);
void restore_now(AppHost& app);

// Creates the file's folder (and missing parents) with mode 0700 when it does not exist.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& file);

// Consumes one Return press without modifiers of this frame.
bool enter_pressed();

}  // namespace tovrel::desktop::ui::start
