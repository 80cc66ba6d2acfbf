// The rows of the "Browser extension" group as pure functions: a browser's row from its
// install state, and the words for the last request of the extension.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/install.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::browser_settings {

enum class BrowserAction : std::uint8_t { Connect, Disconnect, GetExtension };

struct RowView {
  std::string status;
  kit::Tone tone = kit::Tone::Neutral;
  std::optional<std::string> detail;
  std::vector<BrowserAction> actions;
};

// None for a browser that is not on this computer.
std::optional<RowView> row_view(const browser::install::Browser& browser, const browser::install::InstallState& state,
                                bool manifest_exists);
// "No request yet", "Last request just now", "… {} min ago" or "… {} h ago".
std::string last_seen_text(std::optional<std::uint64_t> seconds_ago);

}  // namespace tovrel::desktop::ui::browser_settings
