// Connecting the browser extension: the supported Chromium browsers and where each keeps
// its data, where the host program and the unpacked extension lie in the app tree, and
// writing, checking and removing a browser's native-messaging manifest, which is how the
// browser finds tovrel-browser-host. Also opens the extension's store page in a browser.
// No state; safe on any thread (the file steps of two connects of one browser race as
// files do).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace tovrel::browser::install {

namespace fs = std::filesystem;

struct Browser {
  std::string_view key;        // the command line's short name
  std::string_view name;       // shown to the owner
  std::string_view folder;     // the data folder below ".config" in the home folder
  std::string_view bundle_id;  // the application's identifier on the original system
  std::string_view program;    // the command that starts it here
  std::string_view snap;       // its snap's name ("" when there is none)
  std::string_view flatpak;    // its Flatpak application id ("" when there is none)
};

// The seven supported browsers, in the order the settings list them.
std::span<const Browser> browsers();
// The row whose key is exactly `key` (case-sensitive).
const Browser* find(std::string_view key);

inline constexpr std::string_view kHostName = "com.ostrun.tovrel";

struct Install {
  fs::path contents;  // the app tree's "Contents" folder

  fs::path host() const;
  fs::path extension_dir() const;
  // Whether `contents` is the installed app tree's, compared component by component.
  bool is_installed_app() const;
};

// The installed app tree's "Contents" folder.
fs::path installed_contents();

// The running program's folder with links resolved, or nothing.
std::optional<fs::path> program_dir();
// The "Contents" folder of the app tree that `program_folder` (…/X.app/Contents/MacOS)
// lies in, or nothing.
std::optional<fs::path> bundle_contents(const fs::path& program_folder);

enum class UnsupportedKind { Snap, Flatpak, NoPackage };
struct Unsupported {
  UnsupportedKind kind;
  // The sentence for the owner.
  static std::string explain(UnsupportedKind kind, const Browser& browser);
};

struct NoBrowser {};
struct NotConnected {};
struct Connected {};
struct OtherHost {
  std::string path;  // empty when the manifest is not JSON or names no text path
};
using InstallState = std::variant<NoBrowser, NotConnected, Connected, OtherHost, Unsupported>;

fs::path manifest_path(const fs::path& home, const Browser& browser);
// The manifest text: two-space indented JSON, keys in alphabetical order, one line feed.
std::string manifest(const fs::path& host);
InstallState state(const fs::path& home, const Browser& browser, const fs::path& host);
// Writes the manifest (through "<name>.tmp", synced, renamed); gives its path.
Result<fs::path> connect(const fs::path& home, const Browser& browser, const fs::path& host);
// Whether a manifest was there to remove.
Result<bool> disconnect(const fs::path& home, const Browser& browser);
// Starts the browser on the extension's store page.
Status open_store_page(const Browser& browser);

}  // namespace tovrel::browser::install
