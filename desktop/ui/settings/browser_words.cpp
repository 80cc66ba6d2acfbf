/*
 * Turns the connection state of a browser, and the age of its last request, into the status, tone
 * and buttons of a settings row. It draws and changes nothing; the caller runs the chosen action.
 */
#include "desktop/ui/settings/browser_words.hpp"

#include <fmt/format.h>

namespace tovrel::desktop::ui::browser_settings {
namespace in = browser::install;

std::optional<RowView> row_view(const in::Browser& b, const in::InstallState& state, bool manifest_exists) {
  return std::visit(
      [&](const auto& s) -> std::optional<RowView> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, in::NoBrowser>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, in::NotConnected>) {
          return RowView{"Not connected", kit::Tone::Neutral, std::nullopt, {BrowserAction::Connect}};
        } else if constexpr (std::is_same_v<T, in::Connected>) {
          return RowView{"Connected", kit::Tone::Info, std::nullopt,
                         {BrowserAction::Disconnect, BrowserAction::GetExtension}};
        } else if constexpr (std::is_same_v<T, in::OtherHost>) {
          return RowView{"Connected to another Tovrel", kit::Tone::Warn, std::nullopt, {BrowserAction::Connect}};
        } else {
          // Unsupported is what remains. The explanation is always shown, but a button appears
          // only if a manifest is there to remove.
          RowView r{"Not supported", kit::Tone::Warn, in::Unsupported::explain(s.kind, b), {}};
          if (manifest_exists) r.actions.push_back(BrowserAction::Disconnect);
          return r;
        }
      },
      state);
}

std::string last_seen_text(std::optional<std::uint64_t> ago) {
  if (!ago) return "No request yet";
  if (*ago < 60) return "Last request just now";
  // Division rounds down: 119 seconds reads "1 min ago" and 7'199 reads "1 h ago".
  if (*ago < 3600) return fmt::format("Last request {} min ago", *ago / 60);
  return fmt::format("Last request {} h ago", *ago / 3600);
}

}  // namespace tovrel::desktop::ui::browser_settings
