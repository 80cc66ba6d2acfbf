// The notices about credentials that agents may not use until the owner has looked at
// them: the review notice and the conflict notice of the credentials overview, and on a
// credential's page the conflict detail and the review card of a restored item. Each
// frame reads the review list, the conflict copies and the settings again; a failed read
// shows nothing (or "None" in a setting line).
//
// Thread-safety: GUI thread only, inside a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "owner/store_session/item_views.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::items {

// The credentials waiting for review after a restore, each a button that selects it.
void review_notice(AppHost& app);
// The count of archived conflict copies with a button that lists them; nothing for 0.
void conflict_notice(AppHost& app, std::uint64_t count);
// Where the current version of a conflict copy is, or which conflict copies a current
// version has; nothing when the vault holds no conflict copies.
void conflict_detail(AppHost& app, const owner::owner_store::OwnerDetails& details);
// The agent settings of a restored item and the button that confirms them (through the
// owner check); nothing when the item needs no review.
void review_card(AppHost& app, const owner::owner_store::OwnerDetails& details);

// The card's setting lines, "None…" for what the item does not have.
std::string declaration_line(const std::optional<vault::agents::Declaration>& declaration,
                             std::string_view provider_label);
std::string variable_line(const std::optional<vault::agents::EnvBinding>& binding);
std::string connector_line(const std::optional<vault::agents::Destination>& connector);

}  // namespace tovrel::desktop::ui::items
