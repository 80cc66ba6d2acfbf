// The programs of the app tree that the build made, as the end-to-end tests start them.
#pragma once

#include <filesystem>
#include <string>

namespace tovrel::testing {

// The main program, the folder of the app tree's programs beside it, and two of those.
inline const std::filesystem::path kTovrel = std::filesystem::path(TOVREL_BIN_DIR) / "tovrel";
inline const std::filesystem::path kAppMacOs = std::filesystem::path(TOVREL_APP_MACOS_DIR);
inline const std::filesystem::path kBrowserHost = kAppMacOs / "tovrel-browser-host";
inline const std::filesystem::path kHook = kAppMacOs / "tovrel-hook";
// The origin of the system's own browser extension.
inline const std::string kExtensionOrigin = std::string("chrome-extension://") + TOVREL_EXTENSION_ID + "/";

}  // namespace tovrel::testing
