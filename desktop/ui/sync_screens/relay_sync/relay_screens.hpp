// The relay setup sheet of a listed vault (turning relay sync on with a new relay copy, with
// or without a team code, through the owner's node, through the account's Tovrel Connect
// store, or by joining another computer's copy, whose passphrase it asks for when it differs) and the relay open screen (pasting another computer's link to bring its vault to this computer), with the
// view of a join in progress that both draw.
//
// Thread-safety: GUI thread only, inside a frame; every slow step is the app's task.
#pragma once

#include <string>

#include "desktop/ui/sync_screens/relay_sync/relay_host.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}  // namespace tovrel::desktop::ui

namespace tovrel::desktop::ui::sync::relay {

// Opens the relay setup sheet for the listed vault `vault_id`, in place of any open sheet.
void open_relay_setup(AppHost& app, const std::string& vault_id);
// Draws the open setup sheet; closes it on Cancel or Escape.
void setup_sheet(AppHost& app, const std::string& vault_id);
// Draws the relay open screen on the start page "Use a vault from another computer".
void open_screen(AppHost& app);
// Draws what a join screen shows of the join.
void join_progress(const JoinView& view);
// The rows of a downloaded copy: the vault's passphrase and its name on this computer, with the
// footnote; true when Return was pressed in the passphrase.
bool ready_fields(AppHost& app);

}  // namespace tovrel::desktop::ui::sync::relay
