// The words the sync screens show for a vault that syncs through a relay or through Tovrel
// Connect: the status sentence, the short status tag, and the sync error that a problem's
// text stands for. Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/sync_worker/status.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "sync/relay_client/head_view.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::desktop::ui::sync::relay {

// The status sentence; `receipt`: the device that last confirmed this computer's change, `hosted`:
// the vault syncs through Tovrel Connect, `now_unix`: for the relative times.
std::string words_of(const sync_worker::UiStatus& status, const std::optional<::tovrel::sync::relay::Receipt>& receipt,
                     bool hosted, std::int64_t now_unix);
// The short tag of the status and its tone.
std::pair<std::string, kit::Tone> tag_of(const sync_worker::UiStatus& status, bool hosted);
// The sentence of an account state.
std::string connect_words(const sync_worker::AccountState& state);
// The sync error whose text a problem carries, compared byte for byte with the texts of the
// refusals the screens tell apart; none for any other text.
std::optional<::tovrel::sync::SyncError> problem(std::string_view text);

}  // namespace tovrel::desktop::ui::sync::relay
