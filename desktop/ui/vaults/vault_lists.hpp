// The vault lists outside the settings page: the sidebar's vault switcher, the unlock
// page's vault picker, the welcome page's list of vaults and the start screen's notices,
// and the short form of a vault file's folder. Every file test answers from the last known
// state (see file_states), so a hung volume never stops a frame.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::vaults {

// The vault colour palette, opaque RGB.
inline constexpr std::uint32_t kPalette[6] = {0x007AFF, 0x34AA5A, 0xFF9500, 0x5856D6, 0xFF3B30, 0x30B0C7};
// The palette index of a vault name: h = h * 31 + byte over its UTF-8 bytes, mod 6.
std::size_t color_index(std::string_view name);
// A vault's path as valid UTF-8, for showing.
std::string display(const std::filesystem::path& p);

// "iCloud Drive › Vaults", "Home", "On this computer", ... for the folder of a vault file. Pure.
std::string short_location(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home,
                           const std::filesystem::path& data_dir);

// The start page that "Use a vault from Tovrel Connect…" asks for: the start screen begins
// its open-a-synced-vault screen there, with Tovrel Connect as the source.
inline constexpr std::uint8_t kConnectStartPage = 5;

// Shows start page `page` as a fresh page: no name typed on another page or for the last
// vault, the focus in its first field.
void open_start_page(AppHost& app, std::uint8_t page);

// What the switcher's menu picked in one frame.
struct SwitcherPick {
  enum class Kind : std::uint8_t { None, SwitchTo, Start, Connect };
  Kind kind = Kind::None;
  std::string id;
  std::uint8_t page = 0;
};
// Applies a pick (the lock row wins over any pick of the same frame).
void apply_switcher(AppHost& app, const SwitcherPick& pick, bool lock);

void sidebar_switcher(AppHost& app);
void unlock_picker(AppHost& app);
void welcome_list(AppHost& app);
void start_notices(AppHost& app);
void list_note(AppHost& app);

}  // namespace tovrel::desktop::ui::vaults
