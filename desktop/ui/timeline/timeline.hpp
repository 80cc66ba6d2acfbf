// The two timelines of one credential in its history group: what happened to it
// ("History") and what agents asked to do with it ("Agent requests"). Each stored event
// becomes one short sentence with an optional second line and a coloured dot; long
// timelines fold to their five newest rows. Reads only. GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/ui/kit/theme.hpp"
#include "owner/store_session/item_views.hpp"
#include "vault/items_store/history.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::timeline {

// Rows a folded timeline shows.
inline constexpr std::size_t kFoldedRows = 5;

struct EventText {
  std::string sentence;
  std::optional<std::string> detail;
  kit::Tone tone = kit::Tone::Neutral;
  friend bool operator==(const EventText&, const EventText&) = default;
};

EventText event_text(const vault::ItemEvent& event);
// The sentence of an `edited` event from its detail.
std::string edit_text(std::string_view detail);

void change_timeline(AppHost& app, std::int64_t item);
void access_timeline(AppHost& app, std::span<const owner::owner_store::AgentActivityRow> rows, std::string_view key,
                     std::string_view title, std::string_view empty_text, bool name_items);

}  // namespace tovrel::desktop::ui::timeline
